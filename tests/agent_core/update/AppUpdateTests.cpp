// Deciding from a release manifest whether a newer desktop release is published.

#include "agent_core/update/AppUpdate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestro::testing {
namespace {

using nlohmann::json;

json validManifest() {
  return json{{"available", true},
              {"version", "1.2"},
              {"build", "40"},
              {"fileName", "Kestro-Mac-1.2-40.dmg"},
              {"size", "12.5 MB"},
              {"sha256", std::string(64, 'a')},
              {"publishedAt", "2025-03-01T10:00:00Z"}};
}

UpdateCheckResult evaluate(const json &manifest, const std::string &version = "1.0",
                           const std::string &build = "1") {
  return AppUpdate::evaluate(manifest.dump(), version, build);
}

TEST(AppUpdate, AValidManifestIsAvailableOrUpToDateByVersionThenBuild) {
  struct Case {
    std::string releaseVersion, releaseBuild, runningVersion, runningBuild;
    bool newer;
  };
  const std::vector<Case> cases{
      {"1.2", "40", "1.2.0", "39", true},  // equal parts: the builds decide
      {"1.2", "40", "1.2.0", "40", false}, // same release
      {"1.10", "1", "1.9", "99", true},    // parts compare as numbers, not text
      {"1.9", "99", "1.10", "1", false},   {"2.0", "1", "1.99.99", "500", true},
      {"1.2", "40", "1.2", "abc", false}, // a running build that is not an integer
      {"1.2", "40", "+1.2", "39", true},  // a signed part reads as its number
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.releaseVersion + " vs " + each.runningVersion);
    json manifest = validManifest();
    manifest["version"] = each.releaseVersion;
    manifest["build"] = each.releaseBuild;
    manifest["fileName"] = "Kestro-Mac-" + each.releaseVersion + "-" + each.releaseBuild + ".zip";
    const auto result = evaluate(manifest, each.runningVersion, each.runningBuild);
    ASSERT_TRUE(result.release);
    EXPECT_EQ(result.kind,
              each.newer ? UpdateCheckResult::Kind::available : UpdateCheckResult::Kind::upToDate);
    EXPECT_EQ(result.release->fileName, manifest["fileName"].get<std::string>());
  }
  // A release build that is not an integer is never newer.
  AppRelease odd{"1.2", "x", "Kestro-Mac-1.2-x.dmg", "1 B", "", ""};
  EXPECT_FALSE(AppUpdate::isNewer(odd, "1.2", "1"));
}

TEST(AppUpdate, AnyDefectOfTheReleaseFieldsMeansNotPublished) {
  struct Case {
    std::string label;
    std::string key;
    json value;
  };
  const std::vector<Case> cases{
      {"available false", "available", false},
      {"available not a boolean", "available", 1},
      {"blank version", "version", " \n"},
      {"build not a string", "build", 40},
      {"single-number version in the file name", "fileName", "Kestro-Mac-1-40.dmg"},
      {"file name disagrees with the version", "fileName", "Kestro-Mac-1.3-40.dmg"},
      {"other extension", "fileName", "Kestro-Mac-1.2-40.pkg"},
      {"zero size", "size", "0 MB"},
      {"three decimals", "size", "1.234 MB"},
      {"lower-case unit", "size", "12 kb"},
      {"upper-case checksum", "sha256", std::string(63, 'a') + "A"},
      {"63 digits", "sha256", std::string(63, 'a')},
      {"65 digits", "sha256", std::string(65, 'a')},
      {"29 February of a common year", "publishedAt", "2025-02-29T10:00:00Z"},
      {"month 13", "publishedAt", "2025-13-01T10:00:00Z"},
      {"31 April", "publishedAt", "2025-04-31T10:00:00Z"},
      {"hour 24", "publishedAt", "2025-04-01T24:00:00Z"},
      {"second 60", "publishedAt", "2025-04-01T10:00:60Z"},
      {"no zone", "publishedAt", "2025-04-01T10:00:00"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.label);
    json manifest = validManifest();
    manifest[each.key] = each.value;
    EXPECT_EQ(evaluate(manifest), UpdateCheckResult::notPublished(std::nullopt));
  }
  json missing = validManifest();
  missing.erase("available");
  EXPECT_EQ(evaluate(missing).kind, UpdateCheckResult::Kind::notPublished);
}

TEST(AppUpdate, AcceptedSizesAndTimeStamps) {
  for (const std::string size : {"1.5 GiB", "900 B", "3.25 KiB", "7 GB"}) {
    json manifest = validManifest();
    manifest["size"] = size;
    EXPECT_EQ(evaluate(manifest).kind, UpdateCheckResult::Kind::available) << size;
  }
  json leap = validManifest();
  leap["publishedAt"] = "2024-02-29T23:59:59.123Z";
  EXPECT_EQ(evaluate(leap).kind, UpdateCheckResult::Kind::available);
  // The release keeps the manifest's texts as they are.
  EXPECT_EQ(evaluate(leap).release->publishedAt, "2024-02-29T23:59:59.123Z");
}

TEST(AppUpdate, TheMessageOfAnUnpublishedManifestIsTrimmedOrLeftOut) {
  json manifest{{"available", false}, {"message", "  暂停发布 \n"}};
  EXPECT_EQ(evaluate(manifest), UpdateCheckResult::notPublished(std::string("暂停发布")));
  manifest["message"] = " \n\t";
  EXPECT_EQ(evaluate(manifest), UpdateCheckResult::notPublished(std::nullopt));
  manifest["message"] = 5;
  EXPECT_EQ(evaluate(manifest), UpdateCheckResult::notPublished(std::nullopt));
  // A valid release wins over a message.
  json published = validManifest();
  published["message"] = "ignored";
  EXPECT_EQ(evaluate(published).kind, UpdateCheckResult::Kind::available);
}

// The fields come from a download server: one far longer than any real release's names no
// release, and judging it does not exhaust the stack.
TEST(AppUpdate, LongFieldsFromTheServerAreJudgedNotCrashedOn) {
  std::string dotted = "1";
  for (int i = 0; i < 100000; ++i) {
    dotted += ".1";
  }
  const std::string digits(200000, '7');
  struct Case {
    std::string label;
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases{
      {"file name with a long version", "fileName", "Kestro-Mac-" + dotted + "-40.dmg"},
      {"file name with a long build", "fileName", "Kestro-Mac-1.2-" + digits + ".dmg"},
      {"long size", "size", digits + " MB"},
      {"long fraction of a second", "publishedAt", "2025-03-01T10:00:00." + digits + "Z"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.label);
    json manifest = validManifest();
    manifest[each.key] = each.value;
    EXPECT_EQ(evaluate(manifest).kind, UpdateCheckResult::Kind::notPublished);
  }
  // Up to the bound a field is judged by its form alone.
  const std::string stamp = "2025-03-01T10:00:00.Z";
  json longest = validManifest();
  longest["publishedAt"] =
      "2025-03-01T10:00:00." + std::string(AppUpdate::maxMatchedText - stamp.size(), '5') + "Z";
  EXPECT_EQ(evaluate(longest).kind, UpdateCheckResult::Kind::available);
}

TEST(AppUpdate, BytesThatAreNotAJSONObjectAreAMalformedManifest) {
  for (const std::string bytes : {"not json", "[1,2]", "\"text\"", ""}) {
    EXPECT_THROW(AppUpdate::evaluate(bytes, "1.0", "1"), AppUpdateError) << bytes;
  }
}

TEST(AppUpdate, PartsCapturesAndTheDownloadAddress) {
  EXPECT_EQ(AppUpdate::numericParts("1..2.x.-3"), (std::vector<std::int64_t>{1, 2, 0, -3}));
  EXPECT_EQ(AppUpdate::captures("^a(b)?(c)$", "ac"), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(AppUpdate::captures("(", "x"));
  const auto release = *AppUpdate::officialRelease(validManifest());
  EXPECT_EQ(AppUpdate::downloadURL(release, "https://example.com/"),
            "https://example.com/downloads/Kestro-Mac-1.2-40.dmg");
  EXPECT_EQ(AppUpdate::downloadURL(release, "https://example.com"),
            "https://example.com/downloads/Kestro-Mac-1.2-40.dmg");
}

} // namespace
} // namespace kestro::testing
