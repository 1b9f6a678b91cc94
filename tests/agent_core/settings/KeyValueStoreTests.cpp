/*
 * Exercises the key-value store kept in a JSON file, and briefly its in-memory counterpart. The
 * file is read when a store is built; after that the store answers from memory, and each set()
 * rewrites the whole file. Tests therefore check three views: the store itself, the raw file, and
 * a second store opened on the same path. When a write fails, all three must still show the old
 * values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "platform/SystemSupport.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;

// Returns the permission bits alone. The zeroed struct makes a path that cannot be looked up give
// 0, which matches none of the expected modes.
unsigned mode(const std::filesystem::path &path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Reads the disk and not the store, and throws if the file is not valid JSON.
json fileOf(const std::filesystem::path &path) { return json::parse(readFile(path)); }

// Names the paths without creating them, so the first write has to make both missing folder
// levels, unless a test makes them itself.
class JSONFileStore : public ::testing::Test {
protected:
  TempDir dir{"kestro-kv"};
  std::filesystem::path folder = dir / "support" / "Kestro";
  std::filesystem::path url = folder / "settings.json";
};

TEST_F(JSONFileStore, AMissingFileGivesAnEmptyStoreAndTheFirstSetMakesAPrivateSortedFile) {
  JSONFileKeyValueStore store(url);
  // Neither building the store nor reading from it may create the file.
  EXPECT_FALSE(store.object("pollInterval"));
  EXPECT_FALSE(std::filesystem::exists(url));

  store.set(KeyValue(7), "pollInterval");
  store.set(KeyValue("/work"), "projectsRoot");
  store.set(KeyValue(true), "developerMode");
  KeyValue::Dictionary acp{{"zeta", KeyValue(false)}, {"alpha", KeyValue(true)}};
  store.set(KeyValue(acp), "acpEnabled");

  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(url), 0600u);
  const std::string text = readFile(url);
  // Pretty-printed, every level sorted, whatever the order of the writes.
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_LT(text.find("acpEnabled"), text.find("developerMode"));
  EXPECT_LT(text.find("developerMode"), text.find("pollInterval"));
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));

  // A new store reads back the same values and types.
  JSONFileKeyValueStore reopened(url);
  EXPECT_EQ(reopened.object("pollInterval"), KeyValue(7));
  EXPECT_EQ(reopened.string("projectsRoot"), "/work");
  EXPECT_EQ(reopened.boolean("developerMode"), true);
  EXPECT_EQ(reopened.dictionary("acpEnabled"), acp);
  // The text reader does not convert: a stored number answers none.
  EXPECT_FALSE(reopened.string("pollInterval"));
}

TEST_F(JSONFileStore, AFileThatIsNotOneObjectIsMovedAsideLoggedAndTheStoreStartsEmpty) {
  // The first two are valid JSON of the wrong kind, the last two do not parse at all; both sorts
  // are handled alike.
  for (const char *content : {"[1, 2]", "\"relayURL\"", "", "{\"relayURL\": "}) {
    SCOPED_TRACE(content);
    std::filesystem::create_directories(folder);
    dir.write(url.lexically_relative(dir.path()), content);
    // An earlier file of that name is replaced.
    dir.write((folder / "settings.json.corrupt").lexically_relative(dir.path()), "older");

    ::testing::internal::CaptureStderr();
    JSONFileKeyValueStore store(url);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(store.object("relayURL"));
    EXPECT_FALSE(std::filesystem::exists(url));
    // The content moves over unchanged, so whatever was in the damaged file can still be recovered
    // by hand.
    EXPECT_EQ(readFile(folder / "settings.json.corrupt"), content);
    EXPECT_NE(log.find("settings.json.corrupt"), std::string::npos) << log;
  }
}

TEST_F(JSONFileStore, AFileItCannotReadIsLeftAloneAndNotMovedAside) {
  std::filesystem::create_directories(url); // a folder where the file should be
  // A failed read says nothing about the content, so unlike broken JSON it gives no reason to move
  // anything.
  JSONFileKeyValueStore store(url);
  EXPECT_FALSE(store.object("relayURL"));
  EXPECT_TRUE(std::filesystem::is_directory(url));
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json.corrupt"));
}

TEST_F(JSONFileStore, DatesAreWrittenAsTextsAtAnyDepthAndDecodedOnlyWhenADateIsAsked) {
  JSONFileKeyValueStore store(url);
  const KeyValueDate date{1.5};
  store.set(KeyValue(date), "since");
  KeyValue::Dictionary nested{{"times", KeyValue(KeyValue::Array{KeyValue(date), KeyValue(3)})}};
  store.set(KeyValue(nested), "nested");

  const json file = fileOf(url);
  EXPECT_EQ(file["since"], "@date:1.5");
  EXPECT_EQ(file["nested"]["times"][0], "@date:1.5");
  EXPECT_EQ(file["nested"]["times"][1], 3);
  EXPECT_EQ(store.date("since"), date);
  // A new store has just the text from the file, so this date is decoded from "@date:1.5".
  EXPECT_EQ(JSONFileKeyValueStore(url).date("since"), date);

  // A text that looks like a date is still that text to every reader but the date reader.
  store.set(KeyValue("@date:42"), "projectsRoot");
  store.set(KeyValue("@date:soon"), "codexHome");
  EXPECT_EQ(store.string("projectsRoot"), "@date:42");
  EXPECT_EQ(store.date("projectsRoot"), KeyValueDate{42});
  EXPECT_EQ(store.string("codexHome"), "@date:soon");
  // What follows the mark is not a number, so there is no date, though the text itself remains
  // readable.
  EXPECT_FALSE(store.date("codexHome"));
  // Dates count seconds from 978307200 s after the Unix epoch, so 42 becomes 978307242 in Unix
  // time.
  EXPECT_EQ(KeyValueDate{42}.wallTime(), std::chrono::system_clock::from_time_t(978307200 + 42));
}

TEST_F(JSONFileStore, TheDoubleReaderConvertsWholeNumbersAndAnswersZeroForAnythingElse) {
  JSONFileKeyValueStore store(url);
  store.set(KeyValue(30), "whole");
  store.set(KeyValue(2.5), "real");
  store.set(KeyValue("30"), "text");
  store.set(KeyValue(true), "flag");
  JSONFileKeyValueStore reopened(url);
  // The text "30" is not parsed and true does not count as 1. As a missing key also gives 0.0, a
  // caller cannot tell it from a stored zero through this reader.
  const std::vector<std::pair<std::string, double>> cases{
      {"whole", 30.0}, {"real", 2.5}, {"text", 0.0}, {"flag", 0.0}, {"missing", 0.0}};
  for (const auto &[key, expected] : cases) {
    EXPECT_EQ(reopened.doubleValue(key), expected) << key;
  }
}

TEST_F(JSONFileStore, RemovingAMissingKeyStillRewritesTheFileWithTheStoresValues) {
  JSONFileKeyValueStore store(url);
  store.set(KeyValue(1), "kept");
  // Another process changes the file; the store does not read it again.
  dir.write(url.lexically_relative(dir.path()), R"({"foreign": true})");
  // Even with nothing to remove, the whole file is written from memory, so the foreign key
  // disappears.
  store.set(std::nullopt, "missing");
  EXPECT_EQ(fileOf(url), (json{{"kept", 1}}));
}

TEST_F(JSONFileStore, AFailedWriteKeepsTheFileAndTheOldValueAndFailsTheSet) {
  // One way of making a set() fail, with the exact message the user should then see.
  struct Case {
    const char *name;
    std::function<void(JSONFileKeyValueStore &)> set;
    std::string userText;
  };
  const std::string prefix = "设置没能保存到 " + url.string();
  // JSON has no form for NaN, so the first case fails without any disk error and its message ends
  // after the path. The others add the reason, a full disk. They cover changing, removing and
  // adding a key, because each has a different old state to restore.
  const std::vector<Case> cases = {
      {"a value JSON cannot hold",
       [](JSONFileKeyValueStore &store) { store.set(KeyValue(std::nan("")), "pollInterval"); },
       prefix},
      {"a full disk",
       [this](JSONFileKeyValueStore &store) {
         // The failure is set for the folder that holds the file, and is ended below once set()
         // has returned or thrown.
         System::simulateWriteFailure(folder, ENOSPC);
         store.set(KeyValue(9), "pollInterval");
       },
       prefix + "：磁盘已满，没能写入"},
      {"a full disk, removing a key",
       [this](JSONFileKeyValueStore &store) {
         System::simulateWriteFailure(folder, ENOSPC);
         store.set(std::nullopt, "pollInterval");
       },
       prefix + "：磁盘已满，没能写入"},
      {"a new key on a full disk",
       [this](JSONFileKeyValueStore &store) {
         System::simulateWriteFailure(folder, ENOSPC);
         store.set(KeyValue(true), "developerMode");
       },
       prefix + "：磁盘已满，没能写入"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    JSONFileKeyValueStore store(url);
    store.set(KeyValue(7), "pollInterval");
    const std::string before = readFile(url);

    ::testing::internal::CaptureStderr();
    // Keeps the exception for later, so the simulated failure and the captured output are both
    // ended before an assertion can leave the test.
    std::exception_ptr failure;
    try {
      c.set(store);
    } catch (const SettingsSaveError &) {
      failure = std::current_exception();
    }
    System::endSimulatedWriteFailure();
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(failure);
    EXPECT_EQ(describeForUser(failure), c.userText);
    // rfind with position 0 matches at the start or not at all, so this asks whether the log text
    // begins with the path message; the reason after it is left open.
    EXPECT_EQ(describeForLog(failure).rfind("cannot write " + url.string() + ": ", 0), 0u);
    EXPECT_EQ(readFile(url), before);
    // Nothing reads as stored that is not in the file.
    EXPECT_EQ(store.object("pollInterval"), KeyValue(7));
    // For the case that adds a key, going back to the old state means that the key is absent
    // again.
    EXPECT_FALSE(store.object("developerMode"));
    EXPECT_EQ(JSONFileKeyValueStore(url).object("pollInterval"), KeyValue(7));
    EXPECT_EQ(log.rfind("kestro: cannot write " + url.string() + ": ", 0), 0u) << log;
    // One failed write gives exactly one line in the log.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    // Once the disk has room the next write goes through.
    store.set(KeyValue(3), "pollInterval");
    // The same store object recovers by itself; it need not be opened again after a failure.
    EXPECT_EQ(fileOf(url)["pollInterval"], 3);
  }
}

TEST(InMemoryStore, KeepsValuesAsGivenDatesIncluded) {
  InMemoryKeyValueStore store;
  store.set(KeyValue(KeyValueDate{5}), "since");
  store.set(KeyValue(4), "whole");
  // No JSON lies in between, so the date comes back as a date and not as a marked text.
  EXPECT_EQ(store.object("since"), KeyValue(KeyValueDate{5}));
  EXPECT_EQ(store.date("since"), KeyValueDate{5});
  EXPECT_EQ(store.doubleValue("whole"), 4.0);
  // An empty optional removes the key, as it does in the file store.
  store.set(std::nullopt, "whole");
  EXPECT_FALSE(store.object("whole"));
}

} // namespace
} // namespace kestro::testing
