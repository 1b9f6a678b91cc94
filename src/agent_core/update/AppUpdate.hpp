#pragma once

// Whether a newer release of the desktop app is published, decided from a release manifest the
// caller has fetched, and the download address of a release. Pure functions: no files, no
// network, no state.
//
//   UpdateCheckResult result = AppUpdate::evaluate(bytes, "1.4.2", "57");
//   if (result.kind == UpdateCheckResult::Kind::available) { ... *result.release ... }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/Error.hpp"

namespace kestro {

// One published release, as the manifest names it (texts untrimmed).
struct AppRelease {
  std::string version;
  std::string build;
  std::string fileName;
  std::string size;
  std::string sha256;
  std::string publishedAt;

  bool operator==(const AppRelease &) const = default;
};

struct UpdateCheckResult {
  enum class Kind {
    // A release is published and it is not newer than the running one.
    upToDate,
    // The published release is newer.
    available,
    // The manifest names no valid release; `message` may say why.
    notPublished
  };

  Kind kind = Kind::notPublished;
  // For upToDate and available.
  std::optional<AppRelease> release;
  // For notPublished.
  std::optional<std::string> message;

  static UpdateCheckResult upToDate(AppRelease release) {
    return {Kind::upToDate, std::move(release), std::nullopt};
  }
  static UpdateCheckResult available(AppRelease release) {
    return {Kind::available, std::move(release), std::nullopt};
  }
  static UpdateCheckResult notPublished(std::optional<std::string> message) {
    return {Kind::notPublished, std::nullopt, std::move(message)};
  }

  bool operator==(const UpdateCheckResult &) const = default;
};

// Manifest bytes that are not JSON, or JSON whose top level is not an object.
class AppUpdateError : public Error {
public:
  enum class Kind { malformedManifest };
  AppUpdateError() : Error("malformed release manifest") {}
  Kind kind() const { return Kind::malformedManifest; }
  bool operator==(const AppUpdateError &) const { return true; }
};

namespace AppUpdate {

// The path, below the download site, of the most recent disk image.
inline constexpr std::string_view latestDownloadPath = "downloads/Kestro-latest.dmg";
// A release archive's file name: the first group is the version, the second the build.
inline constexpr std::string_view fileNamePattern =
    R"(^Kestro-Mac-(\d+(?:\.\d+)+)-(\d+)\.(?:dmg|zip)$)";

// Throws AppUpdateError for bytes that are not a JSON object; any other defect of the manifest
// gives notPublished.
UpdateCheckResult evaluate(std::string_view manifest, const std::string &currentVersion,
                           const std::string &currentBuild);
// The release a manifest object names when every field passes its check; none otherwise.
std::optional<AppRelease> officialRelease(const nlohmann::json &manifest);
// Versions compare part by part as numbers (a missing part counts as 0); equal versions are
// decided by the builds, and a build that is not an integer is never newer.
bool isNewer(const AppRelease &release, const std::string &version, const std::string &build);
// `site` with the path components "downloads" and the release's file name appended.
std::string downloadURL(const AppRelease &release, const std::string &site);

// The building blocks, usable on their own.
// The texts of the groups of the first match (groups that took no part left out); none when the
// pattern does not compile or does not match, and for a text longer than `maxMatchedText`.
std::optional<std::vector<std::string>> captures(std::string_view pattern, const std::string &text);
// The longest text `captures` matches. The regular-expression engine goes one call deeper for
// every character it consumes, so a manifest field of some ten thousand characters from a
// download server would exhaust the stack; every field of a real release is far shorter.
inline constexpr std::size_t maxMatchedText = 1024;
// "YYYY-MM-DDThh:mm:ss[.fraction]Z" naming a real moment of the calendar.
bool isValidUTCDate(const std::string &text);
// The dot-separated parts as integers (an optional sign allowed); empty parts are dropped and a
// part that is not an integer counts as 0.
std::vector<std::int64_t> numericParts(const std::string &version);

} // namespace AppUpdate
} // namespace kestro
