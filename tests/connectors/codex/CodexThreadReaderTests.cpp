// The Codex thread reader over small history databases with the real schema's columns.

#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "connectors/codex/CodexHistoryFixture.hpp"
#include "connectors/codex/CodexThreadReader.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::codex::harness {
namespace {

using namespace std::chrono_literals;

// A fixed "now", in milliseconds since 1970.
constexpr std::int64_t nowMs = 1'750'000'000'000;
const WallTime now = WallTime(std::chrono::milliseconds(nowMs));

CodexThreadReader readerOf(const CodexHistoryFixture &history) {
  return CodexThreadReader(history.statePath().string(), history.historyPath().string(),
                           VirtualClock::at(now));
}

TEST(CodexThreadReader, MissingDatabasesGiveNoReader) {
  kestro::testing::TempDir empty{"codex-empty"};
  EXPECT_FALSE(CodexThreadReader::make(CodexPaths{empty.path()}, VirtualClock::at(now)));
  CodexHistoryFixture history;
  auto reader = CodexThreadReader::make(CodexPaths{history.dir.path()}, VirtualClock::at(now));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->stateDatabasePath(), history.statePath().string());
}

TEST(CodexThreadReader, WindowStatusAndControl) {
  CodexHistoryFixture history;
  const std::int64_t day = 86'400'000;
  // Exactly at the seven-day cutoff: not read.
  history.addThread({.id = "cutoff", .updatedAtMs = nowMs - 7 * day});
  history.addThread({.id = "day", .updatedAtMs = nowMs - day});
  history.addTurn("day", "inProgress", 1);
  history.addThread({.id = "older", .updatedAtMs = nowMs - day - 1000});
  history.addTurn("older", "inProgress", 1);
  history.addThread({.id = "failed", .updatedAtMs = nowMs - 5000});
  history.addTurn("failed", "completed", 1);
  history.addTurn("failed", "failed", 2);
  history.addThread({.id = "archived", .updatedAtMs = nowMs - 1000, .archived = 1});
  history.addThread({.id = "sub", .updatedAtMs = nowMs - 1000, .source = "{\"subagent\":1}"});
  history.addThread({.id = "quiet", .updatedAtMs = nowMs - 2000});
  auto tasks = readerOf(history).readTasks("computer-1");
  std::vector<std::tuple<std::string, TaskStatus, bool>> seen;
  for (const auto &task : tasks) {
    seen.emplace_back(task.id, task.status, task.controllable);
    EXPECT_EQ(task.agentId, "computer-1");
    EXPECT_EQ(task.origin, TaskOrigin::desktop);
  }
  const std::vector<std::tuple<std::string, TaskStatus, bool>> expected{
      {"codex:quiet", TaskStatus::idle, true},
      {"codex:failed", TaskStatus::failed, true},
      {"codex:day", TaskStatus::running, false},
      {"codex:older", TaskStatus::idle, true},
  };
  EXPECT_EQ(seen, expected);
}

TEST(CodexThreadReader, TitlesMessagesModelsAndTimes) {
  CodexHistoryFixture history;
  history.addThread({.id = "a",
                     .cwd = "/work/alpha",
                     .name = "   ",
                     .title = "  fix  the\nbug  ",
                     .updatedAtMs = nowMs - 1000,
                     .createdAtMs = nowMs - 60'000,
                     .model = "-bad",
                     .effort = "high"});
  history.addItem("a", "m1", "agentMessage", R"({"text":"first"})", 1);
  history.addItem("a", "m2", "agentMessage", R"({"text":"  word\n"})", 2);
  history.addThread(
      {.id = "b", .cwd = "/work/beta/", .updatedAtMs = nowMs - 2000, .model = "gpt-5"});
  history.addItem("b", "m1", "agentMessage", R"({"text":" \n "})", 1);
  history.addThread(
      {.id = "c", .firstUserMessage = std::string(100, 'x'), .updatedAtMs = nowMs - 3000});
  auto tasks = readerOf(history).readTasks("");
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].title, "fix the bug");
  EXPECT_EQ(tasks[0].lastMessage, "  word\n");
  EXPECT_FALSE(tasks[0].model);
  EXPECT_EQ(tasks[0].effort, "high");
  EXPECT_EQ(tasks[0].projectName, "alpha");
  EXPECT_EQ(tasks[0].startedAt, "2025-06-15T15:05:40Z");
  EXPECT_EQ(tasks[0].updatedAt, "2025-06-15T15:06:39Z");
  EXPECT_EQ(tasks[1].title, "beta");
  EXPECT_FALSE(tasks[1].lastMessage);
  EXPECT_EQ(tasks[1].model, "gpt-5");
  EXPECT_EQ(tasks[1].startedAt, tasks[1].updatedAt);
  EXPECT_EQ(tasks[2].title, std::string(80, 'x'));
}

TEST(CodexThreadReader, ProjectsAndAMissingProjectsTable) {
  CodexHistoryFixture history;
  history.addProject("p1", "Alpha", "/work/alpha", nowMs - 10);
  history.addProject("p2", std::nullopt, "/work/beta", nowMs);
  auto projects = readerOf(history).readProjects("computer-1");
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].name, "beta");
  EXPECT_EQ(projects[0].path, "/work/beta");
  EXPECT_EQ(projects[1].name, "Alpha");
  EXPECT_FALSE(projects[1].pinned);

  CodexHistoryFixture bare(false);
  EXPECT_THROW(readerOf(bare).readProjects("computer-1"), SQLiteError);
}

TEST(CodexThreadReader, StatusRule) {
  EXPECT_EQ(CodexThreadReader::status("completed", now - 86400s, now), TaskStatus::completed);
  EXPECT_EQ(CodexThreadReader::status("completed", now - 86401s, now), TaskStatus::idle);
  EXPECT_EQ(CodexThreadReader::status(std::nullopt, now, now), TaskStatus::idle);
  EXPECT_EQ(CodexThreadReader::status("interrupted", now, now), TaskStatus::interrupted);
  EXPECT_EQ(CodexThreadReader::status("InProgress", now, now), TaskStatus::idle);
  EXPECT_FALSE(CodexThreadReader::agentMessageText("[1]"));
  EXPECT_FALSE(CodexThreadReader::agentMessageText("not json"));
}

// Row times beyond what the wall clock holds (after 2262, before 1677): a thread or project
// without a readable update time is left out, an unreadable start time falls back to the update.
TEST(CodexThreadReader, TimesBeyondTheClocksReach) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t beyond = 9'223'372'036'854; // one past the last millisecond it holds
  CodexHistoryFixture history;
  history.addThread({.id = "late", .updatedAtMs = largest});
  history.addThread({.id = "just-past", .updatedAtMs = beyond});
  history.addThread({.id = "born-late", .updatedAtMs = nowMs - 1000, .createdAtMs = largest});
  history.addThread({.id = "born-early", .updatedAtMs = nowMs - 2000, .createdAtMs = -largest});
  history.addThread({.id = "last-day", .updatedAtMs = beyond - 1, .createdAtMs = nowMs});
  history.addProject("p1", "Far", "/work/far", largest);
  history.addProject("p2", "Near", "/work/near", nowMs);
  const auto reader = readerOf(history);

  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto &task : reader.readTasks("")) {
    seen.emplace_back(task.id, task.startedAt, task.updatedAt);
  }
  const std::vector<std::tuple<std::string, std::string, std::string>> expected{
      {"codex:last-day", "2025-06-15T15:06:40Z", "2262-04-11T23:47:16Z"},
      {"codex:born-late", "2025-06-15T15:06:39Z", "2025-06-15T15:06:39Z"},
      {"codex:born-early", "2025-06-15T15:06:38Z", "2025-06-15T15:06:38Z"},
  };
  EXPECT_EQ(seen, expected);
  const auto projects = reader.readProjects("");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].name, "Near");
}

} // namespace
} // namespace kestro::codex::harness
