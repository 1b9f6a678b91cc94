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
  EXPECT_EQ(cache[(one / "local_3.json").string()].sessionId, std::nullopt);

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

// The kept index reads a folder again only when its modification time moved, and still sees
// every transcript that came, went or changed, also a change that leaves the time as it was.
TEST(ClaudeSessionPresence, TheKeptIndexListsOnlyChangedFoldersAndMissesNoChange) {
  testing::TempDir root("claude-presence-index");
  const fs::path projects = root / "projects";
  for (const char *name : {"-app/a.jsonl", "-app/b.jsonl", "-lib/c.jsonl"}) {
    root.write(fs::path("projects") / name, "{}\n");
  }
  const auto settle = [](const fs::path &folder) {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - 1h);
  };
  for (const char *folder : {"", "-app", "-lib"}) {
    settle(projects / folder);
  }
  const std::vector<std::string> ids = {"a", "b", "c", "x", "y"};
  using Ids = std::set<std::string>;
  ClaudeSessionPresence::TranscriptIndex index;

  EXPECT_EQ(index.present(projects, ids), (Ids{"a", "b", "c"}));
  EXPECT_EQ(index.listingsRead(), 3u);
  // Nothing changed: no folder is listed again. A transcript that grew changes no folder.
  root.write("projects/-app/a.jsonl", "{}\n{}\n");
  EXPECT_EQ(index.present(projects, ids), (Ids{"a", "b", "c"}));
  EXPECT_EQ(index.listingsRead(), 3u);

  // A new transcript: its folder alone is listed again.
  root.write("projects/-lib/x.jsonl", "");
  EXPECT_EQ(index.present(projects, ids), (Ids{"a", "b", "c", "x"}));
  EXPECT_EQ(index.listingsRead(), 4u);
  // That listing came right after the change, so it is not trusted: a change in the same tick
  // of the file system's clock (here: the time put back) is still seen.
  const auto changedAt = fs::last_write_time(projects / "-lib");
  fs::remove(projects / "-lib" / "c.jsonl");
  fs::last_write_time(projects / "-lib", changedAt);
  EXPECT_EQ(index.present(projects, ids), (Ids{"a", "b", "x"}));

  // A removed transcript, a new folder and a removed folder.
  fs::remove(projects / "-app" / "b.jsonl");
  root.write("projects/-new/y.jsonl", "");
  fs::remove_all(projects / "-lib");
  EXPECT_EQ(index.present(projects, ids), (Ids{"a", "y"}));

  // A projects directory that cannot be listed gives none, and the next look starts afresh.
  EXPECT_EQ(index.present(root / "missing", ids), std::nullopt);
  EXPECT_EQ(index.present(projects, ids), (Ids{"a", "y"}));
}

} // namespace
} // namespace kestro
