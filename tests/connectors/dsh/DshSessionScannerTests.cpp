// The session scanner over a made-up harness home: the 7-day window and the 200 cap, blank and
// subagent sessions, working directories from the projection cache or the log header, the cache
// re-read only when its modification time or size changes, and folder names that are not safe ids.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/dsh/DshSessionScanner.hpp"
#include "connectors/dsh/DshTranscriptDecoder.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::dsh {
namespace {

namespace fs = std::filesystem;
using kestro::testing::runCoroutine;
using kestro::testing::TempDir;
using namespace std::chrono_literals;

// Midnight UTC, given to the scanner through the virtual clock, so file ages are exact to the
// second.
const WallTime now = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1));

void setTime(const fs::path &path, WallTime time) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(time));
}

// Keep `root` declared before `paths`, which is built from it. A Home must outlive its scanners,
// because their header callback captures `this`.
struct Home {
  TempDir root;
  DshPaths paths{root / "dsh"};
  int headerRuns = 0;

  // A session folder with a plain log whose header names `cwd` (none: no cwd in the header).
  fs::path session(const std::string &folder, WallTime modified,
                   const std::optional<std::string> &cwd = "/w",
                   const std::string &extraHeader = "", const std::string &group = "g") {
    // The object stays open until the write adds the brace, so `extraHeader` has to begin with a
    // comma: `,"delegationDepth":1` gives
    // `{"type":"session","id":"x","delegationDepth":1,"cwd":"/w"}`. The id is always `x`, so the
    // session ids the tests expect come from the folder names.
    std::string head = R"({"type":"session","id":"x")" + extraHeader;
    if (cwd) {
      head += R"(,"cwd":")" + *cwd + "\"";
    }
    const fs::path log =
        root.write(fs::path("dsh/sessions") / group / folder / "session.jsonl", head + "}\n");
    // Writing stamps the file with the real time, so the wanted time has to go on last.
    setTime(log, modified);
    return log;
  }

  // `rows` and `identity` are raw JSON, so a test can leave out the cwd with `{}`. A second call
  // for the same id replaces the file.
  fs::path cache(const std::string &id, const std::string &rows, WallTime modified,
                 const std::string &identity = R"({"cwd":"/cached"})") {
    const fs::path file = *paths.projectionCacheFile(id);
    root.write(fs::relative(file, root.path()),
               R"({"record":{"identity":)" + identity + R"(,"rows":)" + rows + "}}");
    setTime(file, modified);
    return file;
  }

  std::shared_ptr<DshSessionScanner> scanner(bool withHeaders = true) {
    DshSessionScanner::HeadersFunction headers;
    if (withHeaders) {
      headers = [this](std::vector<fs::path> files) {
        ++headerRuns;
        // With no node program and no runner this decoder serves plain logs only. Being static, it
        // outlives the callback that returns its result.
        static const DshTranscriptDecoder plain(std::nullopt, {});
        return plain.headers(std::move(files));
      };
    }
    return std::make_shared<DshSessionScanner>(paths, VirtualClock::at(now), headers);
  }
};

std::vector<std::string> ids(const std::vector<DshSessionSummary> &summaries) {
  std::vector<std::string> found;
  for (const auto &summary : summaries) {
    found.push_back(summary.sessionId);
  }
  return found;
}

const std::string titled = R"({"title":{"val":"T"}})";

TEST(DshSessionScanner, KeepsTheLastSevenDaysAndOnlySafeSessionFolders) {
  Home home;
  // Exactly seven days is still inside the window, one second more is outside, and a time ahead of
  // the clock counts as newest.
  home.session("exact", now - 7 * 24h);
  home.session("older", now - 7 * 24h - 1s);
  home.session("future", now + 1h);
  home.session(".hidden", now);
  // This and the next name decode to `..` and `../x`, which point outside their own folder, so
  // neither may become a session id.
  home.session("~002E~002E", now);
  home.session("~002E~002E~002Fx", now);
  // Three shapes that are no session: a log one level too high, a folder without a log, and a file
  // where a group folder belongs.
  home.root.write("dsh/sessions/flat/session.jsonl", "{\"id\":\"flat\",\"cwd\":\"/w\"}\n");
  home.root.write("dsh/sessions/g/nolog/notes.txt", "");
  home.root.write("dsh/sessions/file.txt", "");

  auto scanner = home.scanner();
  auto found = runCoroutine([&] { return scanner->scan(); });
  EXPECT_EQ(ids(found), (std::vector<std::string>{"future", "exact"}));
  EXPECT_TRUE(found[0].cacheIsStale);
  EXPECT_EQ(found[0].cwd, "/w");
  EXPECT_EQ(found[0].updatedAt, now + 1h);
  EXPECT_EQ(found[0].directory, home.paths.sessionsDirectory() / "g/future");

  // This listing ignores the seven days, so `older` appears, but the name rules still hold. A
  // missing folder gives no set at all, which a caller can tell from an empty one.
  auto onDisk = DshSessionScanner::sessionIdsOnDisk(home.paths.sessionsDirectory());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, (std::set<std::string>{"exact", "future", "older"}));
  EXPECT_FALSE(DshSessionScanner::sessionIdsOnDisk(home.root / "missing"));
  auto nowhere =
      std::make_shared<DshSessionScanner>(DshPaths{"/nonexistent"}, VirtualClock::at(now));
  EXPECT_TRUE(runCoroutine([&] { return nowhere->scan(); }).empty());
}

TEST(DshSessionScanner, KeepsTheTwoHundredNewestAndAsksForEachHeaderOnce) {
  Home home;
  for (int i = 0; i < 250; ++i) {
    // The oldest is 249 minutes old, well inside seven days, so only the cap can drop any.
    home.session("s" + std::to_string(i), now - std::chrono::minutes(i));
  }
  auto scanner = home.scanner();
  auto found = runCoroutine([&] { return scanner->scan(); });
  ASSERT_EQ(found.size(), 200u);
  EXPECT_EQ(found.front().sessionId, "s0");
  EXPECT_EQ(found.back().sessionId, "s199");
  // One call covers the whole batch. `s220` lies beyond the cap and has no cached header; the
  // second scan finds the headers it needs already cached.
  EXPECT_EQ(home.headerRuns, 1);
  EXPECT_TRUE(scanner->cachedHeader("s5"));
  EXPECT_FALSE(scanner->cachedHeader("s220"));
  runCoroutine([&] { return scanner->scan(); });
  EXPECT_EQ(home.headerRuns, 1);
}

TEST(DshSessionScanner, BlankSubagentAndWorkingDirectoryRules) {
  Home home;
  home.session("blankTrue", now);
  home.cache("blankTrue", R"({"title":{"val":"T"},"sessionListMetadata":{"val":{"blank":true}}})",
             now + 1s);
  home.session("blankFalse", now);
  home.cache("blankFalse", R"({"sessionListMetadata":{"val":{"blank":false}}})", now + 1s);
  // A cache as new as its log that shows no turn means an empty session, which is hidden. For
  // `emptyStale` the cache is one second older than the log and proves nothing, so that session
  // stays.
  home.session("emptyFresh", now);
  home.cache("emptyFresh", R"({"turnBoundary":{"val":{"lastTurn":0}}})", now);
  home.session("emptyStale", now);
  home.cache("emptyStale", "{}", now - 1s);
  home.session("open", now);
  home.cache("open", R"({"turnBoundary":{"val":{"openTurnStartSeq":4.0}}})", now);
  home.session("headerCwd", now, "/from-header");
  home.cache("headerCwd", titled, now, "{}");
  home.session("noCwd", now, std::nullopt);
  // Either header mark hides a session, the subagent origin or the delegation depth of 1; the
  // titled cache of `sub` does not save it.
  home.session("sub", now, "/w", R"(,"origin":"subagent")");
  home.cache("sub", titled, now);
  home.session("deep", now, "/w", R"(,"delegationDepth":1)");

  auto scanner = home.scanner();
  auto found = runCoroutine([&] { return scanner->scan(); });
  std::map<std::string, DshSessionSummary> byId;
  for (const auto &summary : found) {
    byId.emplace(summary.sessionId, summary);
  }
  // Of nine sessions five go: `blankTrue`, `emptyFresh`, `noCwd`, `sub` and `deep`.
  EXPECT_EQ(byId.size(), 4u) << ::testing::PrintToString(ids(found));
  EXPECT_TRUE(byId.contains("blankFalse"));
  ASSERT_TRUE(byId.contains("emptyStale"));
  EXPECT_TRUE(byId.at("emptyStale").cacheIsStale);
  EXPECT_EQ(byId.at("emptyStale").cwd, "/cached");
  ASSERT_TRUE(byId.contains("open"));
  EXPECT_TRUE(byId.at("open").hasOpenTurn);
  EXPECT_FALSE(byId.at("open").cacheIsStale);
  ASSERT_TRUE(byId.contains("headerCwd"));
  EXPECT_EQ(byId.at("headerCwd").cwd, "/from-header");
  EXPECT_EQ(byId.at("headerCwd").title, "T");

  // Without a header reader nothing is hidden as a subagent.
  auto withoutHeaders = home.scanner(false);
  // `sub` suits this check because its cache supplies the cwd that no header can give now.
  auto unfiltered = ids(runCoroutine([&] { return withoutHeaders->scan(); }));
  EXPECT_NE(std::find(unfiltered.begin(), unfiltered.end(), "sub"), unfiltered.end());
}

TEST(DshSessionScanner, ReadsTheProjectionCacheAgainOnlyWhenItsTimeChanges) {
  Home home;
  home.session("s", now - 1h);
  const fs::path file = home.cache("s", titled, now);
  auto scanner = home.scanner();
  auto titleNow = [&] {
    auto found = runCoroutine([&] { return scanner->scan(); });
    return found.empty() ? std::optional<std::string>("<none>") : found.front().title;
  };
  EXPECT_EQ(titleNow(), "T");

  // Only one letter changes, so time and size both match the earlier read and the scanner keeps
  // its remembered T.
  home.cache("s", R"({"title":{"val":"U"}})", now);
  EXPECT_EQ(titleNow(), "T");
  home.root.write(fs::relative(file, home.root.path()), "{broken");
  setTime(file, now + 1s);
  EXPECT_EQ(titleNow(), std::nullopt); // no cache: listed stale, from the header
  home.cache("s", R"({"title":{"val":"V"}})", now + 2s);
  EXPECT_EQ(titleNow(), "V");
  fs::remove(file);
  auto found = runCoroutine([&] { return scanner->scan(); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.front().cacheIsStale);
  EXPECT_FALSE(found.front().title);
}

TEST(DshSessionScanner, ACacheCaughtHalfWrittenIsReadAgainOnceWholeWithinTheSameTick) {
  Home home;
  home.session("s", now - 1h);
  // The harness truncates and rewrites the file within one tick of the file system's clock: the
  // pass that reads it between the two sees a piece, and the whole file has the same time.
  const fs::path file = home.cache("s", titled, now);
  const std::string whole = *System::readFile(file);
  home.root.write(fs::relative(file, home.root.path()), whole.substr(0, whole.size() / 2));
  setTime(file, now);
  auto scanner = home.scanner();
  auto found = runCoroutine([&] { return scanner->scan(); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found.front().title);
  EXPECT_TRUE(found.front().cacheIsStale);

  // The time equals that of the first pass, so the larger size alone has to trigger the second
  // read.
  home.cache("s", titled, now);
  found = runCoroutine([&] { return scanner->scan(); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().title, "T");
  EXPECT_FALSE(found.front().cacheIsStale);
}

TEST(DshSessionScanner, DecodeSegment) {
  // A tilde and four hex digits stand for one UTF-16 unit: `~003a` is a colon, and the pair
  // `~D83D~DE00` joins into one character. Half a pair becomes U+FFFD. Too few digits, other
  // letters or a negative value leave the text as it is, while `+041` and `-000` still parse, as
  // 0x41 and 0. The NUL case needs an explicit length, or the string would end at once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-name", "plain-name"},
      {"abc~003adef", "abc:def"},
      {"a~zz12b", "a~zz12b"},
      {"x~41", "x~41"},
      {"~D83D~DE00", "\xF0\x9F\x98\x80"},
      {"~00e9t~00e9", "\xC3\xA9t\xC3\xA9"},
      {"end~12", "end~12"},
      {"~+041", "A"},
      {"~-000x", std::string("\0x", 2)},
      {"~-001", "~-001"},
      {"~D83Dx", "\xEF\xBF\xBDx"},
  };
  for (const auto &[name, expected] : cases) {
    EXPECT_EQ(DshSessionScanner::decodeSegment(name), expected) << name;
  }
}

TEST(DshProjectionCache, FieldsAndTypes) {
  EXPECT_FALSE(DshProjectionCache::fromJSON(JSONValue::parse(R"({"rows":{}})")));
  // Each field stands alone: an empty cwd, a numeric title and a textual blank flag are dropped
  // while the rest is kept. Times are milliseconds and may have a fraction, so 1000.5 becomes
  // 1,000,500 microseconds.
  auto cache = DshProjectionCache::fromJSON(JSONValue::parse(
      R"({"record":{"identity":{"cwd":"","createdAt":1000.5},"rows":{"title":{"val":7},
          "turnBoundary":{"val":{"lastTurn":3}},
          "sessionListMetadata":{"val":{"blank":"no","lastPromptAt":2000}}}}})"));
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->cwd);
  EXPECT_FALSE(cache->title);
  EXPECT_FALSE(cache->listBlank);
  EXPECT_EQ(cache->lastTurn, 3);
  EXPECT_EQ(cache->createdAt, WallTime(std::chrono::microseconds(1000500)));
  EXPECT_EQ(cache->lastPromptAt, WallTime(2s));
}

} // namespace
} // namespace kestro::dsh
