/*
 * Writes session files with chosen ages into a temporary agent folder and checks the tasks that
 * the reader and the snapshot source make of them. The clock given to both stands still at the
 * instant from which the file ages are counted, so limits on age come out the same however slow
 * the machine is. The reader is asked for a list of tasks, for the recent files or for the file of
 * one session. The snapshot source is polled several times over one folder, because what it
 * remembers between polls is part of what is checked.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/pi/PiSessionFixture.hpp"
#include "connectors/pi/PiSessionReader.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::pi {
namespace {

using namespace std::chrono_literals;
using harness::headerLine;
using harness::messageLine;
using harness::PiFolder;

// Whole seconds, so that written modification times compare exactly.
const WallTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

PiSessionReader reader(const PiFolder &folder) {
  return PiSessionReader(PiPaths{folder.agentDirectory()}, VirtualClock::at(now));
}

// The order is kept, as the tests compare the order of the list as well as its members.
std::vector<std::string> ids(const std::vector<TaskRecord> &tasks) {
  std::vector<std::string> out;
  for (const auto &task : tasks) {
    out.push_back(task.id);
  }
  return out;
}

TEST(PiSessionReader, WorksOutEachSessionsStatus) {
  const std::string stop = R"(,"stopReason":"stop")";
  // A finished answer decides the status by its stop reason. For an open turn age decides: changed
  // 60 seconds ago it is running, after 300 seconds interrupted, after two days idle. The fourth
  // case has a message 30 seconds old in a file unchanged for 600 seconds and is interrupted, so a
  // recent message time does not make a session running.
  const struct {
    const char *name;
    std::vector<std::string> lines; // after the header
    Duration modifiedAgo;
    TaskStatus expected;
  } cases[] = {
      {"user prompt, file changed a minute ago",
       {messageLine("a", {}, "user", R"("q")")},
       60s,
       TaskStatus::running},
      {"user prompt, unchanged for 5 minutes",
       {messageLine("a", {}, "user", R"("q")")},
       300s,
       TaskStatus::interrupted},
      {"user prompt, unchanged for two days",
       {messageLine("a", {}, "user", R"("q")")},
       48h,
       TaskStatus::idle},
      {"recent activity inside, file modified 10 minutes ago",
       {messageLine("a", {}, "user", R"("q")",
                    R"(,"timestamp":)" +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           (now - 30s).time_since_epoch())
                                           .count()))},
       600s,
       TaskStatus::interrupted},
      {"answered", {messageLine("a", {}, "assistant", R"("x")", stop)}, 10s, TaskStatus::completed},
      {"failed",
       {messageLine("a", {}, "assistant", R"("x")", R"(,"stopReason":"error")")},
       10s,
       TaskStatus::failed},
      {"aborted",
       {messageLine("a", {}, "assistant", R"("x")", R"(,"stopReason":"aborted")")},
       10s,
       TaskStatus::interrupted},
      {"empty", {}, 10s, TaskStatus::idle},
      // Further back than the wall clock's nanoseconds reach from now (January 1678).
      {"activity at the clock's earliest",
       {messageLine("a", {}, "user", R"("q")", R"(,"timestamp":"1678-01-01T00:00:00Z")")},
       10s,
       TaskStatus::idle},
  };
  for (const auto &scenario : cases) {
    // Each case has a folder of its own, so the single task found can only come from its file.
    PiFolder folder;
    std::vector<std::string> lines{headerLine("s", "/home/me/proj")};
    lines.insert(lines.end(), scenario.lines.begin(), scenario.lines.end());
    folder.write("--home-me-proj--", "s", lines, now - scenario.modifiedAgo);
    auto tasks = reader(folder).readTasks("agent");
    ASSERT_EQ(tasks.size(), 1u) << scenario.name;
    EXPECT_EQ(tasks[0].status, scenario.expected) << scenario.name;
    // Among these cases a session can be controlled unless it is running.
    EXPECT_EQ(tasks[0].controllable, scenario.expected != TaskStatus::running) << scenario.name;
  }
}

TEST(PiSessionReader, BuildsTheRecordFromTheSummary) {
  PiFolder folder;
  folder.write("p", "s1",
               {headerLine("s1", "/home/me/proj"),
                messageLine("a", {}, "user", R"("  fix\nthe bug ")",
                            R"(,"timestamp":"2026-12-17T01:50:00Z")"),
                messageLine("b", "a", "assistant", R"("Fixed it.")", R"(,"stopReason":"stop")")},
               now - 5s);
  // A blank prompt gives no title and the root folder has no name, so this session gets the fixed
  // title. The next one has no prompt either but takes the last part of its folder, with the
  // trailing slash ignored.
  folder.write("q", "s2", {headerLine("s2", "/"), messageLine("a", {}, "user", R"("  ")")},
               now - 10s);
  folder.write("r", "s3", {headerLine("s3", "/home/me/other/")}, now - 20s);
  auto tasks = reader(folder).readTasks("agent-7");
  ASSERT_EQ(ids(tasks), (std::vector<std::string>{"pi:s1", "pi:s2", "pi:s3"}));
  const auto &first = tasks[0];
  EXPECT_EQ(first.agentId, "agent-7");
  EXPECT_EQ(first.source, TaskSource::pi);
  EXPECT_EQ(first.title, "fix the bug");
  EXPECT_EQ(first.projectPath, "/home/me/proj");
  EXPECT_EQ(first.projectName, "proj");
  EXPECT_EQ(first.lastMessage, "Fixed it.");
  EXPECT_EQ(first.origin, TaskOrigin::desktop);
  EXPECT_EQ(first.startedAt, "2026-12-17T01:49:08Z");
  // The message's own time is used here, not the file's. The third session holds no message, and
  // its file time stands in.
  EXPECT_EQ(first.updatedAt, "2026-12-17T01:50:00Z");
  EXPECT_EQ(tasks[1].title, "Pi 会话");
  EXPECT_EQ(tasks[2].title, "other");
  EXPECT_EQ(tasks[2].updatedAt, ProtocolJSON::timestamp(now - 20s));
}

TEST(PiSessionReader, ListsAtMost200FilesOfTheLastSevenDays) {
  PiFolder folder;
  // The files are one minute apart and spread over three project folders, so the newest 200 have
  // to be picked across folders. That keeps s0 to s199 and drops s200.
  for (int i = 0; i < 201; ++i) {
    folder.write("p" + std::to_string(i % 3), "s" + std::to_string(i),
                 {headerLine("s" + std::to_string(i), "/p")}, now - std::chrono::minutes(i));
  }
  // None of these three may be listed: one is past the seven days, one lies outside a project
  // folder and one has another extension. The last two keep the time of their writing, so they
  // would come before s0 if they were taken.
  folder.write("p0", "old", {headerLine("old", "/p")}, now - 8 * 24h);
  folder.root.write(".pi/agent/sessions/loose_s.jsonl", headerLine("loose", "/p") + "\n");
  folder.root.write(".pi/agent/sessions/p0/notes.txt", headerLine("txt", "/p") + "\n");
  auto files = reader(folder).recentFiles();
  ASSERT_EQ(files.size(), 200u);
  EXPECT_EQ(files.front().path.filename().string(), "2026-12-17T01-49-08-571Z_s0.jsonl");
  EXPECT_EQ(files.back().path.filename().string(), "2026-12-17T01-49-08-571Z_s199.jsonl");

  PiFolder empty;
  try {
    // Nothing was written, so the sessions folder does not exist. That is an error naming the
    // path, not an empty list.
    reader(empty).recentFiles();
    FAIL() << "no sessions folder";
  } catch (const SessionSourceUnavailable &error) {
    EXPECT_EQ(error.message(), "未找到 Pi 会话目录：" + empty.sessions().string());
  }
}

TEST(PiSessionReader, TheSnapshotSourceReReadsOnlyChangedFiles) {
  PiFolder folder;
  auto a = folder.write("p", "a", {headerLine("a", "/home/me/p")}, now - 60s);
  folder.write("p", "b", {headerLine("b", "/home/me/p")}, now - 50s);
  folder.write("q", "bad", {"not a header"}, now - 40s);
  PiSessionSource source(PiPaths{folder.agentDirectory()}, VirtualClock::at(now));
  auto first = source.read("agent");
  EXPECT_EQ(ids(first.tasks), (std::vector<std::string>{"pi:b", "pi:a"}));
  ASSERT_EQ(first.projects.size(), 1u);
  EXPECT_EQ(first.projects[0].path, "/home/me/p");
  // The file with the bad header counts as read although it gives no task. The two good sessions
  // share one folder and so make one project.
  EXPECT_EQ(source.filesRead(), 3u);

  source.read("agent");
  EXPECT_EQ(source.filesRead(), 3u); // nothing changed, the bad file included

  {
    // The stream closes at the end of this block, before the time is set. Left open, it would
    // write its buffer later and change the time again.
    std::ofstream append(a, std::ios::app);
    append << messageLine("m", {}, "user", R"("new title")") << "\n";
  }
  PiFolder::touch(a, now - 1s);
  auto third = source.read("agent");
  // One read more than before, for the changed file alone. Its new time also moves it ahead of b.
  EXPECT_EQ(source.filesRead(), 4u);
  EXPECT_EQ(ids(third.tasks), (std::vector<std::string>{"pi:a", "pi:b"}));
  EXPECT_EQ(third.tasks[0].title, "new title");
}

// A session folder copied next to the original (a moved project, a backup) holds a second file of
// the same session: the phone is shown one task, from the file written last, and a follow-up or
// the transcript reads that same file.
TEST(PiSessionReader, TwoFilesOfOneSessionShowTheNewerOne) {
  const std::string stop = R"(,"stopReason":"stop")";
  PiFolder folder;
  folder.write(
      "--home-me-old--", "s",
      {headerLine("s", "/home/me/old"), messageLine("a", {}, "assistant", R"("old answer")", stop)},
      now - 30s);
  auto newer = folder.write(
      "--home-me-new--", "s",
      {headerLine("s", "/home/me/new"), messageLine("a", {}, "assistant", R"("new answer")", stop)},
      now - 10s);
  // This session's age lies between the two copies, so s comes first only if its place is taken
  // from the newer file.
  folder.write("--home-me-new--", "t", {headerLine("t", "/home/me/new")}, now - 20s);

  auto listed = reader(folder).readTasks("agent");
  ASSERT_EQ(ids(listed), (std::vector<std::string>{"pi:s", "pi:t"}));
  EXPECT_EQ(listed[0].lastMessage, "new answer");

  PiSessionSource source(PiPaths{folder.agentDirectory()}, VirtualClock::at(now));
  // The second poll finds nothing changed and must still choose the newer copy from what was
  // remembered.
  for (int poll = 0; poll < 2; ++poll) {
    auto snapshot = source.read("agent");
    ASSERT_EQ(ids(snapshot.tasks), (std::vector<std::string>{"pi:s", "pi:t"})) << poll;
    EXPECT_EQ(snapshot.tasks[0].projectPath, "/home/me/new") << poll;
  }
  EXPECT_EQ(PiSessionReader::sessionFile("s", folder.sessions()), newer);
}

TEST(PiSessionReader, FindsTheFileOfOneSession) {
  PiFolder folder;
  auto file = folder.write("--home-me-proj--", "abc-1", {headerLine("abc-1", "/p")}, now);
  EXPECT_EQ(PiSessionReader::sessionFile("abc-1", folder.sessions()), file);
  EXPECT_EQ(reader(folder).sessionFile("abc-1"), file);
  // Only the whole id matches: an empty one, one with a path separator, the beginning `abc` and
  // the end `bc-1` find nothing.
  for (const std::string id : {"", "x/abc-1", "abc", "bc-1"}) {
    EXPECT_FALSE(PiSessionReader::sessionFile(id, folder.sessions())) << id;
  }
  // Looking up one session in a missing folder gives no file, where listing the files throws.
  EXPECT_FALSE(PiSessionReader::sessionFile("abc-1", folder.root.path() / "nowhere"));
}

} // namespace
} // namespace kestro::pi
