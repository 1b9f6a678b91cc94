/*
 * Checks how Claude tasks are picked for import into the desktop app and how past attempts are
 * remembered. Static helpers that parse ids, versions and the app's session index come first. The
 * selection calls then get one record filled in memory, whose attempts decide which tasks are due.
 * The last test works on real files, where one record object reads back what another saved. Times
 * are offsets from one fixed instant, so the system clock has no influence.
 */
#include <gtest/gtest.h>

#include "agent_core/desktop_sync/ClaudeDesktopSync.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using WallTime = std::chrono::system_clock::time_point;

constexpr const char *session = "0b5e3f4c-8a1d-4c1e-9f6a-2d3b4c5d6e7f";
const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));

TaskRecord task(std::string id, TaskStatus status, WallTime updated,
                TaskSource source = TaskSource::claude) {
  TaskRecord record;
  record.id = std::move(id);
  record.source = source;
  record.status = status;
  record.updatedAt = ProtocolJSON::timestamp(updated);
  return record;
}

// Pads the number to twelve digits so the id keeps the shape of a UUID.
std::string claudeTask(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "claude:00000000-0000-4000-8000-%012d", n);
  return text;
}

TEST(ClaudeDesktopResume, SessionIdsVersionsAndLinks) {
  EXPECT_EQ(ClaudeDesktopResume::sessionId(std::string("claude:") + session), session);
  EXPECT_EQ(ClaudeDesktopResume::sessionId("claude:not-a-uuid"), std::nullopt);
  EXPECT_EQ(ClaudeDesktopResume::sessionId(std::string("codex:") + session), std::nullopt);
  EXPECT_EQ(ClaudeDesktopResume::sessionId("claude:"), std::nullopt);
  EXPECT_EQ(ClaudeDesktopResume::url(task(std::string("claude:") + session, TaskStatus::idle, now)),
            std::string("claude://resume?session=") + session);
  // A missing component counts as zero: "2" compares as 2.0.0 and beats 1.1.9669. Text before the
  // first digit is skipped.
  for (const char *version : {"1.1.9669", "1.2.0", "2", "Claude 1.2"}) {
    EXPECT_TRUE(ClaudeDesktopResume::supportsResume(version)) << version;
  }
  // Components are compared from the left, so 1.0.99999 loses at its second one despite the large
  // third.
  for (const char *version : {"1.1.9668", "1.0.99999", "desktop"}) {
    EXPECT_FALSE(ClaudeDesktopResume::supportsResume(version)) << version;
  }
  using V = std::vector<std::uint64_t>;
  // The result has three components. Reading ends at the first break in the digits and dots, so
  // the 3 after "-beta" is dropped and zeros fill the rest.
  EXPECT_EQ(ClaudeDesktopResume::numericComponents("1.2-beta.3"), (V{1, 2, 0}));
  EXPECT_EQ(ClaudeDesktopResume::numericComponents("1..3"), (V{1, 0, 0}));
  EXPECT_EQ(ClaudeDesktopResume::numericComponents("1.1.9669.4"), (V{1, 1, 9669}));

  TempDir dir;
  // A folder that does not exist gives no answer, which differs from the false below for an index
  // without the session.
  EXPECT_EQ(ClaudeDesktopResume::desktopIndexContains(claudeTask(1), dir / "none"), std::nullopt);
  dir.write(std::string("a/b/local_") + session + ".json", "{}");
  EXPECT_EQ(ClaudeDesktopResume::desktopIndexContains(std::string("claude:") + session, dir.path()),
            true);
  EXPECT_EQ(ClaudeDesktopResume::desktopIndexContains(claudeTask(2), dir.path()), false);
}

TEST(ClaudeDesktopSync, MomentsAndDueTasks) {
  EXPECT_TRUE(ClaudeDesktopSync::shouldImport(true, false, false, 60s));
  EXPECT_FALSE(ClaudeDesktopSync::shouldImport(true, false, false, 59900ms));
  EXPECT_FALSE(ClaudeDesktopSync::shouldImport(true, false, true, 600s));
  EXPECT_TRUE(ClaudeDesktopSync::shouldImport(true, true, true, 0s));
  EXPECT_FALSE(ClaudeDesktopSync::shouldImport(false, true, false, 600s));

  ClaudeDesktopSyncRecord record;
  // The wait between attempts is 600 seconds, bound included: task 1 is one second short, task 2
  // is due.
  record.markAttempted(claudeTask(1), now - 599s);
  record.markAttempted(claudeTask(2), now - 600s);
  // Three attempts use up the tries, so task 3 stays out although it has waited an hour.
  for (int i = 0; i < 3; ++i) {
    record.markAttempted(claudeTask(3), now - 1h);
  }
  record.markDone(claudeTask(4), now - 2h);
  const std::vector<TaskRecord> tasks = {
      task(claudeTask(1), TaskStatus::completed, now - 10min),
      task(claudeTask(2), TaskStatus::completed, now - 10min),
      task(claudeTask(3), TaskStatus::completed, now - 10min),
      task(claudeTask(4), TaskStatus::completed, now - 10min),
      task(claudeTask(5), TaskStatus::failed, now - 10min),
      task(claudeTask(6), TaskStatus::idle, now - 20min),
      task(claudeTask(7), TaskStatus::idle, now - 25h),
      task("codex:x", TaskStatus::idle, now - 1min, TaskSource::codex),
  };
  auto ids = [](const std::vector<TaskRecord> &list) {
    std::vector<std::string> out;
    for (const auto &t : list) {
      out.push_back(t.id);
    }
    return out;
  };
  // Least recently updated first: task 6 at 20 minutes, then task 2 at 10. Task 7 lies inside the
  // 48 hours but at 25 hours is still too old.
  EXPECT_EQ(ids(ClaudeDesktopSync::pending(tasks, now - 48h, now, record)),
            (std::vector<std::string>{claudeTask(6), claudeTask(2)}));
  EXPECT_EQ(ids(ClaudeDesktopSync::pending(tasks, now - 15min, now, record)),
            (std::vector<std::string>{claudeTask(2)}));

  std::vector<TaskRecord> fresh;
  for (int i = 10; i < 15; ++i) {
    fresh.push_back(task(claudeTask(i), TaskStatus::idle, now));
  }
  // A task marked done is still announced, and the six candidates are cut to the first three in
  // the given order.
  fresh.insert(fresh.begin(), task(claudeTask(4), TaskStatus::idle, now));
  EXPECT_EQ(ids(ClaudeDesktopSync::toNotify(fresh, record)),
            (std::vector<std::string>{claudeTask(4), claudeTask(10), claudeTask(11)}));
}

TEST(ClaudeDesktopSyncRecord, KeepsFiveHundredEntriesAndReadsOnlyItsOwnFile) {
  TempDir dir;
  const auto file = dir / "claude-desktop-sync.json";
  // 500 sessions on file, then a 501st marked: the earliest attempt goes.
  nlohmann::json sessions = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) {
    sessions.push_back({{"taskId", claudeTask(i)},
                        {"attempts", 1},
                        {"lastAttemptAt", ProtocolJSON::timestamp(now + std::chrono::seconds(i))},
                        {"done", false}});
  }
  dir.write("claude-desktop-sync.json",
            nlohmann::json{{"version", 1}, {"sessions", sessions}}.dump());
  {
    // The inner scope ends this object before the file is read again, so the checks below see what
    // reached the disk.
    ClaudeDesktopSyncRecord record(file);
    EXPECT_EQ(record.entries().size(), 500u);
    record.markAttempted(claudeTask(500), now + 1h);
  }
  ClaudeDesktopSyncRecord loaded(file);
  EXPECT_FALSE(loaded.loadFailed());
  EXPECT_EQ(loaded.entries().size(), 500u);
  EXPECT_FALSE(loaded.wasAttempted(claudeTask(0)));
  EXPECT_TRUE(loaded.wasAttempted(claudeTask(500)));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // An unknown version reads as an empty record without an error, while a document that is not an
  // object counts as a failed load.
  dir.write("other.json", R"({"version":7,"sessions":[]})");
  ClaudeDesktopSyncRecord other(dir / "other.json");
  EXPECT_FALSE(other.loadFailed());
  EXPECT_TRUE(other.entries().empty());
  dir.write("broken.json", "[]");
  ClaudeDesktopSyncRecord broken(dir / "broken.json");
  EXPECT_TRUE(broken.loadFailed());
  EXPECT_TRUE(broken.entries().empty());
}

} // namespace
} // namespace kestro
