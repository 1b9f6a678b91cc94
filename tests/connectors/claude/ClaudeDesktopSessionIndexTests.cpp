// The desktop app's session records, with the record cache, and the set of sessions that still
// have a transcript.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connectors/claude/ClaudeDesktopSessionIndex.hpp"
#include "connectors/claude/ClaudeSessionPresence.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Index = ClaudeDesktopSessionIndex;
using namespace std::chrono_literals;

TEST(ClaudeDesktopSessionIndex, CollectsRecordedAndArchivedSessions) {
  testing::TempDir root("claude-desktop");
  const fs::path sessions = root / "claude-code-sessions";
  const fs::path one = sessions / "org-1" / "account-a";
  const fs::path two = sessions / "org-2" / "account-b";
  const fs::path empty = sessions / "org-2" / "account-c";
  fs::create_directories(empty);
  root.write("claude-code-sessions/org-1/account-a/local_1.json",
             R"({"cliSessionId":"s-1","isArchived":false})");
  root.write("claude-code-sessions/org-1/account-a/local_2.json",
             R"({"cliSessionId":"s-2","isArchived":true})");
  root.write("claude-code-sessions/org-1/account-a/local_3.json", R"({"cliSessionId":""})");
  root.write("claude-code-sessions/org-2/account-b/local_4.json",
             R"({"cliSessionId":"s-2","isArchived":"yes"})");
  for (const char *ignored : {"remote_5.json", "local_6.json.bak", "LOCAL_7.json"}) {
    root.write(fs::path("claude-code-sessions/org-1/account-a") / ignored,
               R"({"cliSessionId":"ignored"})");
  }
  root.write("claude-code-sessions/org-1/not-a-folder", "");
  root.write("claude-code-sessions/stray-file", "");

  Index::Cache cache;
  auto index = Index::read({root / "missing", sessions}, cache);
  ASSERT_TRUE(index);
  // s-2 is recorded twice: the record folder read later wins; archived in either counts.
  bool orgOneFirst = false;
  for (const auto &entry : fs::directory_iterator(sessions)) {
    if (entry.path().filename() == "org-1" || entry.path().filename() == "org-2") {
      orgOneFirst = entry.path().filename() == "org-1";
      break;
    }
  }
  EXPECT_EQ(index->recorded,
            (std::map<std::string, std::string>{{"s-1", one.string()},
                                                {"s-2", (orgOneFirst ? two : one).string()}}));
  EXPECT_EQ(index->archived, std::set<std::string>{"s-2"});
  EXPECT_EQ(index->accounts, (std::set<std::string>{one.string(), two.string(), empty.string()}));
  EXPECT_EQ(cache.size(), 4u) << "a record without a session id is cached too";
  EXPECT_EQ(cache[(one / "local_3.json").string()].sessionID, std::nullopt);

  Index::Cache noCache;
  auto none = Index::read({}, noCache);
  EXPECT_EQ(none, Index{});
  auto file = root.write("a-file", "");
  EXPECT_EQ(Index::read({file}, noCache), std::nullopt);
}

TEST(ClaudeDesktopSessionIndex, RereadsOnlyChangedRecordsAndKeepsTheCacheOnFailure) {
  testing::TempDir root("claude-desktop-cache");
  const fs::path sessions = root / "sessions";
  const std::string name = "sessions/o/a/local_1.json";
  auto record = root.write(name, R"({"cliSessionId":"s-1","isArchived":true})");
  const auto stamp = fs::last_write_time(record);

  Index::Cache cache;
  ASSERT_TRUE(Index::read({sessions}, cache));
  const Index::Cache first = cache;

  // Same size, same time: the cached record stands and the file is not read again.
  root.write(name, R"({"cliSessionId":"s-1","isArchived":null})");
  fs::last_write_time(record, stamp);
  auto unchanged = Index::read({sessions}, cache);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->archived, std::set<std::string>{"s-1"});

  // A newer time makes it read again.
  fs::last_write_time(record, stamp + 2s);
  auto touched = Index::read({sessions}, cache);
  ASSERT_TRUE(touched);
  EXPECT_TRUE(touched->archived.empty());
  const Index::Cache second = cache;
  EXPECT_NE(second, first);

  // A record being rewritten makes the whole index unknown and leaves the cache alone.
  root.write(name, R"({"cliSessionId":"s-1","isArch)");
  EXPECT_EQ(Index::read({sessions}, cache), std::nullopt);
  EXPECT_EQ(cache, second);
  root.write(name, R"({"cliSessionId":"s-1"})");
  auto again = Index::read({sessions}, cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recorded.count("s-1"), 1u);

  // A vanished record leaves the cache with the next read.
  fs::remove(record);
  ASSERT_TRUE(Index::read({sessions}, cache));
  EXPECT_TRUE(cache.empty());
}

TEST(ClaudeSessionPresence, ListsSessionsThatHaveATranscript) {
  testing::TempDir root("claude-presence");
  for (const char *name : {"-app/a.jsonl", "-app/b.JSONL", "-app/c.json", "-app/.jsonl",
                           "-lib/d.jsonl", "-lib/e.jsonl.tmp"}) {
    root.write(fs::path("projects") / name, "");
  }
  root.write("projects/stray.jsonl", "");
  EXPECT_EQ(ClaudeSessionPresence::transcriptIDs(root / "projects"),
            (std::set<std::string>{"a", "", "d"}));
  EXPECT_EQ(ClaudeSessionPresence::transcriptIDs(root / "missing"), std::nullopt);
}

} // namespace
} // namespace kestro
