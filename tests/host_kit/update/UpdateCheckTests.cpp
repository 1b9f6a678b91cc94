// The cached update check: the file's form, the once-a-day rule and the background refresh
// against a loopback release server. Every failure is silent.

#include <gtest/gtest.h>

#include <cerrno>

#include "host_kit/update/UpdateCheck.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/AsyncExpect.hpp"
#include "support/StaticHTTPServer.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own data folder, loopback server and list of started commands, so no state
// passes between tests. Within a test the state passes through the cache file alone, because
// check() builds a new object for each call.
struct Fixture {
  testing::TempDir dir{"kestro-update-check"};
  testing::StaticHTTPServer server;
  // Must stay below `dir` and `server`: members are initialized in the order they are declared,
  // and this initializer reads the folder's path and the server's address.
  Environment environment{{"XDG_DATA_HOME", dir.path().string()},
                          {"KESTRO_DOWNLOAD_BASE", server.baseURL()},
                          {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "1"}};
  std::vector<std::vector<std::string>> started;

  // Returns a check whose spawn callback only notes the command line, program first, so no process
  // is started. The callback holds this fixture's address; the check must not be used after the
  // fixture is gone.
  UpdateCheck check() {
    UpdateCheck::Options options;
    options.clock = Clock::system();
    options.spawn = [this](const std::string &program, const std::vector<std::string> &args,
                           const Environment &) {
      std::vector<std::string> line = {program};
      line.insert(line.end(), args.begin(), args.end());
      started.push_back(line);
    };
    return UpdateCheck(HostPaths(environment, dir.path(), "1"), environment, options);
  }
  fs::path file() const { return dir / "Kestro" / "update-check.json"; }
};

TEST(UpdateCheck, TheFileHoldsTheTimeAndTheVersionSeen) {
  Fixture fixture;
  // The 600 ms are there to show that the file holds whole seconds, cut and not rounded:
  // 03:04:05.600 is written as 03:04:05Z, where rounding would give 03:04:06Z. That is why the
  // load further down is compared with the floored time.
  const WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s +
                       std::chrono::milliseconds(600);
  fixture.check().record("1.0.6", now);
  EXPECT_EQ(testing::readFile(fixture.file()),
            R"({"checkedAt":"2026-01-02T03:04:05Z","latest":"1.0.6"})");
  // Recording no version replaces the whole file, so the 1.0.6 of the record before does not
  // linger in it.
  fixture.check().record(std::nullopt, now);
  EXPECT_EQ(testing::readFile(fixture.file()), R"({"checkedAt":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(fixture.check().load(),
            (UpdateCheck::Cache{std::chrono::floor<std::chrono::seconds>(now), std::nullopt}));
  // An unclosed object, an object without its time, a time that cannot be parsed and an array at
  // the root all load as no cache at all, rather than as one with some fields empty.
  for (const std::string broken : {"{", R"({"latest":"1.0.6"})", R"({"checkedAt":"yesterday"})",
                                   R"(["2026-01-02T03:04:05Z"])"}) {
    fixture.dir.write("Kestro/update-check.json", broken);
    EXPECT_FALSE(fixture.check().load()) << broken;
  }
}

TEST(UpdateCheck, ADueCacheStartsOneRefreshAndAnswersFromWhatItHad) {
  // Noon on 1 March 2026. February has 28 days that year, so 2026-02-28T12:00:00Z is exactly 24
  // hours earlier: that row is due, while the one stamped a minute later, at 12:01, is not. A
  // stamp ahead of the clock is due too, so a clock once set wrong cannot hold off the check until
  // that time comes.
  const WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;
  struct Case {
    const char *name;
    std::optional<std::string> file;
    bool due;
    // What a caller running 1.0.5 is told: the cached version when it is newer, otherwise nothing.
    // In the rows that are due it also equals the cached version, which the check of `latest`
    // below relies on; a due row with 1.0.4 in its file would need a field of its own.
    std::optional<std::string> answer;
  } cases[] = {
      {"no file", std::nullopt, true, std::nullopt},
      {"invalid JSON", "not json", true, std::nullopt},
      {"23 h 59 min old", R"({"checkedAt":"2026-02-28T12:01:00Z","latest":"1.0.6"})", false,
       "1.0.6"},
      {"24 h old", R"({"checkedAt":"2026-02-28T12:00:00Z","latest":"1.0.6"})", true, "1.0.6"},
      {"a minute in the future", R"({"checkedAt":"2026-03-01T12:01:00Z","latest":"1.0.6"})", true,
       "1.0.6"},
      {"same version", R"({"checkedAt":"2026-03-01T11:00:00Z","latest":"1.0.5"})", false,
       std::nullopt},
      {"older version", R"({"checkedAt":"2026-03-01T11:00:00Z","latest":"1.0.4"})", false,
       std::nullopt},
      {"no release", R"({"checkedAt":"2026-03-01T11:00:00Z"})", false, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    if (c.file) {
      fixture.dir.write("Kestro/update-check.json", *c.file);
    }
    // Read only for rows that are not due, and each of those has a file, so the dereference below
    // always finds a value.
    const auto before = c.file ? std::optional(*c.file) : std::nullopt;
    EXPECT_EQ(fixture.check().availableUpdate("1.0.5", now, true, "/opt/k/kestro"), c.answer);
    if (c.due) {
      EXPECT_EQ(fixture.started, (std::vector<std::vector<std::string>>{
                                     {"/opt/k/kestro", "update", "--refresh-cache"}}));
      // The refresh was only noted and never ran, so this time was written by availableUpdate
      // itself. Stamping the file before the answer arrives keeps further queries that day from
      // starting another refresh, and the version known so far is carried over.
      const auto cache = fixture.check().load();
      ASSERT_TRUE(cache);
      EXPECT_EQ(cache->checkedAt, now);
      EXPECT_EQ(cache->latest, c.answer);
    } else {
      EXPECT_TRUE(fixture.started.empty());
      // Compared byte for byte: a query within the day must not even rewrite the file with equal
      // content.
      EXPECT_EQ(testing::readFile(fixture.file()), *before);
    }
    // Without `refresh` nothing is written or started.
    Fixture quiet;
    if (c.file) {
      quiet.dir.write("Kestro/update-check.json", *c.file);
    }
    // The answer is the same as with `refresh`, also for the rows that are due: the flag decides
    // about the side effects, not about what the caller is told.
    EXPECT_EQ(quiet.check().availableUpdate("1.0.5", now, false, "/opt/k/kestro"), c.answer);
    EXPECT_TRUE(quiet.started.empty());
  }
}

// A cache that cannot be written stays due; each status query must not start another refresh,
// whose answer could not be kept either.
TEST(UpdateCheck, ACacheThatCannotBeWrittenStartsNoRefresh) {
  const WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;
  const std::string stale = R"({"checkedAt":"2026-02-01T00:00:00Z","latest":"1.0.6"})";
  Fixture fixture;
  fixture.dir.write("Kestro/update-check.json", stale);
  System::simulateWriteFailure(fixture.dir.path(), ENOSPC);
  std::vector<std::optional<std::string>> answers;
  // Three queries at 12:00, 12:01 and 12:02. Each finds the cache from February due, fails to
  // stamp it, and still answers 1.0.6 from the old content.
  for (int query = 0; query < 3; ++query) {
    answers.push_back(fixture.check().availableUpdate("1.0.5", now + query * 1min, true, "k"));
  }
  // Ended before the checks, since the last query of this test has to be able to write again.
  System::endSimulatedWriteFailure();
  EXPECT_EQ(answers, std::vector<std::optional<std::string>>(3, "1.0.6"));
  EXPECT_TRUE(fixture.started.empty());
  EXPECT_EQ(testing::readFile(fixture.file()), stale);
  // Once the disk has room again, the next query reserves the day and starts one refresh.
  EXPECT_EQ(fixture.check().availableUpdate("1.0.5", now + 5min, true, "k"), "1.0.6");
  // The list was empty until the query before this line, so a single entry means that this one
  // query started exactly one refresh.
  EXPECT_EQ(fixture.started,
            (std::vector<std::vector<std::string>>{{"k", "update", "--refresh-cache"}}));
}

// Separates an answer from a failure. A manifest that says no Linux release is available is an
// answer, recorded without a version; one with no Linux entry is a failure and leaves the file
// alone.
TEST(UpdateCheck, RefreshRecordsTheManifestsAnswerAndLeavesTheFileOnFailure) {
  const std::string previous = R"({"checkedAt":"2026-01-01T00:00:00Z","latest":"1.0.6"})";
  struct Case {
    const char *name;
    std::optional<std::string> manifest; // absent: 404
    std::optional<std::string> base;     // replaces the server's base
    bool written;
    std::optional<std::string> latest;
  } cases[] = {
      {"a release", R"({"linux": {"available": true, "version": "1.0.7"}})", {}, true, "1.0.7"},
      {"no release available",
       R"({"linux": {"available": false, "version": "1.0.7"}})",
       {},
       true,
       std::nullopt},
      {"no Linux entry", R"({"windows": {"available": true, "version": "9"}})", {}, false, {}},
      {"not found", std::nullopt, {}, false, {}},
      {"unreadable", "[]", {}, false, {}},
      {"invalid base", "{}", "http://mirror.example", false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.dir.write("Kestro/update-check.json", previous);
    if (c.manifest) {
      fixture.server.put("/release.json", *c.manifest);
    }
    // Has to come before check(), which passes the environment on. The address is refused although
    // the fixture allows insecure downloads, because plain http is taken for loopback hosts only.
    if (c.base) {
      fixture.environment["KESTRO_DOWNLOAD_BASE"] = *c.base;
    }
    const auto check = fixture.check();
    // The result is 0 in every row, failures included, so the file is the only place where the
    // outcome can be seen.
    EXPECT_EQ(testing::runCoroutine([&] { return check.refresh(); }), 0);
    if (c.written) {
      const auto cache = check.load();
      ASSERT_TRUE(cache);
      EXPECT_EQ(cache->latest, c.latest);
      EXPECT_NE(testing::readFile(fixture.file()), previous);
    } else {
      // A failed refresh keeps the old time as well as the old version; neither is replaced by a
      // guess.
      EXPECT_EQ(testing::readFile(fixture.file()), previous);
    }
  }
}

} // namespace
} // namespace kestro
