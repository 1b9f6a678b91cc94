/*
 * Judges a release manifest against the running app. evaluate parses the bytes, officialRelease
 * admits the release only when each field passes its check, and isNewer then ranks it by version
 * and build. The text patterns all run through captures, which answers none for a text it cannot
 * match, so a bad field ends as notPublished; only bytes that are not a JSON object throw. Nothing
 * is kept between calls.
 */
#include "agent_core/update/AppUpdate.hpp"

#include <charconv>
#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

#include "util/Text.hpp"

namespace kestro::AppUpdate {
namespace {

// Only the number is a capturing group, so the first capture is the amount: "12.50 MB" gives
// "12.50", while "12MB" and "1.234 MB" do not match.
constexpr std::string_view sizePattern = R"(^(\d+(?:\.\d{1,2})?) (?:B|KB|MB|GB|KiB|MiB|GiB)$)";
constexpr std::string_view sha256Pattern = R"(^[0-9a-f]{64}$)";
// The fraction is a non-capturing group, so a match has six captures with or without it.
constexpr std::string_view datePattern =
    R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?Z$)";

// A whole text as a decimal integer with an optional leading sign.
std::optional<std::int64_t> integer(std::string_view text) {
  // from_chars takes a leading minus but no plus, so the plus is removed here. A second sign is
  // refused, or "+-5" would be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const char *end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed, so "12a" gives none, as do a lone "+" and a number too large
  // for 64 bits.
  if (text.empty() || error != std::errc() || at != end) {
    return std::nullopt;
  }
  return value;
}

bool matches(std::string_view pattern, const std::string &text) {
  return captures(pattern, text).has_value();
}

} // namespace

std::optional<std::vector<std::string>> captures(std::string_view pattern,
                                                 const std::string &text) {
  if (text.size() > maxMatchedText) {
    return std::nullopt;
  }
  std::regex expression;
  try {
    expression = std::regex(pattern.begin(), pattern.end());
  } catch (const std::regex_error &) {
    return std::nullopt;
  }
  std::smatch match;
  // The search accepts a match anywhere in the text; a pattern that must cover all of it needs its
  // own ^ and $.
  if (!std::regex_search(text, match, expression)) {
    return std::nullopt;
  }
  std::vector<std::string> groups;
  // Index 0 is the whole match. Leaving out a group that took no part moves later ones forward, so
  // callers that use positions need patterns whose groups all take part.
  for (std::size_t index = 1; index < match.size(); ++index) {
    if (match[index].matched) {
      groups.push_back(match[index].str());
    }
  }
  return groups;
}

bool isValidUTCDate(const std::string &text) {
  const auto groups = captures(datePattern, text);
  if (!groups || groups->size() != 6) {
    return false;
  }
  std::vector<std::int64_t> numbers;
  for (const auto &group : *groups) {
    if (auto value = integer(group)) {
      numbers.push_back(*value);
    }
  }
  if (numbers.size() < 6) {
    return false;
  }
  // The calendar would carry an out-of-range field over into the next one; such a text does not
  // name the moment it spells, so it is refused.
  using namespace std::chrono;
  const year_month_day day{year(static_cast<int>(numbers[0])),
                           month(static_cast<unsigned>(numbers[1])),
                           std::chrono::day(static_cast<unsigned>(numbers[2]))};
  // The calendar check refuses 2023-02-29 but would accept year 0, hence the separate test. A
  // seconds field of 60 is refused too, so a leap second does not pass.
  return numbers[0] >= 1 && day.ok() && numbers[3] < 24 && numbers[4] < 60 && numbers[5] < 60;
}

std::vector<std::int64_t> numericParts(const std::string &version) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  // The bound includes the text's end, where a trailing dot leaves one last empty piece to drop:
  // "1.4." gives 1 and 4, and an empty text gives no parts.
  while (start <= version.size()) {
    std::size_t dot = version.find('.', start);
    if (dot == std::string::npos) {
      dot = version.size();
    }
    const std::string_view piece(version.data() + start, dot - start);
    if (!piece.empty()) {
      parts.push_back(integer(piece).value_or(0));
    }
    start = dot + 1;
  }
  return parts;
}

bool isNewer(const AppRelease &release, const std::string &version, const std::string &build) {
  const auto ours = numericParts(release.version);
  const auto theirs = numericParts(version);
  // The first differing part decides: 1.10 is newer than 1.9 because 10 > 9, while 1.4 and 1.4.0
  // tie and go on to the builds.
  for (std::size_t index = 0; index < std::max(ours.size(), theirs.size()); ++index) {
    const std::int64_t left = index < ours.size() ? ours[index] : 0;
    const std::int64_t right = index < theirs.size() ? theirs[index] : 0;
    if (left != right) {
      return left > right;
    }
  }
  const auto releaseBuild = integer(release.build);
  const auto runningBuild = integer(build);
  if (!releaseBuild || !runningBuild) {
    return false;
  }
  return *releaseBuild > *runningBuild;
}

std::optional<AppRelease> officialRelease(const nlohmann::json &manifest) {
  if (!manifest.is_object()) {
    return std::nullopt;
  }
  const auto available = manifest.find("available");
  // The type is tested before get<bool>, which throws on another type; the string "true" therefore
  // counts as unavailable.
  if (available == manifest.end() || !available->is_boolean() || !available->get<bool>()) {
    return std::nullopt;
  }
  std::vector<std::string> fields;
  // The order of these keys must be that of AppRelease's members, since the release is filled by
  // position below.
  for (const char *key : {"version", "build", "fileName", "size", "sha256", "publishedAt"}) {
    const auto value = manifest.find(key);
    if (value == manifest.end() || !value->is_string() ||
        text::isBlank(value->get_ref<const std::string &>())) {
      return std::nullopt;
    }
    fields.push_back(value->get<std::string>());
  }
  AppRelease release{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};

  // The file name must repeat the manifest's version and build: a name ending in "-1.4.2-57.dmg"
  // passes only with "1.4.2" and "57". This also holds both fields to digits and dots.
  const auto name = captures(fileNamePattern, release.fileName);
  if (!name || name->size() < 2 || (*name)[0] != release.version || (*name)[1] != release.build) {
    return std::nullopt;
  }
  const auto size = captures(sizePattern, release.size);
  if (!size || size->empty()) {
    return std::nullopt;
  }
  // "0.00 MB" matches the pattern but is refused here. stod throws when the digits exceed the
  // range of a double, and that is a refusal as well.
  try {
    if (!(std::stod(size->front()) > 0)) {
      return std::nullopt;
    }
  } catch (const std::exception &) {
    return std::nullopt;
  }
  if (!matches(sha256Pattern, release.sha256) || !isValidUTCDate(release.publishedAt)) {
    return std::nullopt;
  }
  return release;
}

UpdateCheckResult evaluate(std::string_view manifest, const std::string &currentVersion,
                           const std::string &currentBuild) {
  // With the last argument false, a syntax error gives a discarded value instead of an exception
  // of the JSON library.
  nlohmann::json parsed = nlohmann::json::parse(manifest, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw AppUpdateError();
  }
  if (auto release = officialRelease(parsed)) {
    if (isNewer(*release, currentVersion, currentBuild)) {
      return UpdateCheckResult::available(std::move(*release));
    }
    return UpdateCheckResult::upToDate(std::move(*release));
  }
  // The message is read only when there is no valid release, and one of nothing but white space
  // counts as absent.
  std::optional<std::string> message;
  const auto value = parsed.find("message");
  if (value != parsed.end() && value->is_string()) {
    std::string words = text::trimmed(value->get_ref<const std::string &>());
    if (!words.empty()) {
      message = std::move(words);
    }
  }
  return UpdateCheckResult::notPublished(std::move(message));
}

// Trailing slashes of the site are dropped first, so the joined address has exactly one before
// "downloads".
std::string downloadURL(const AppRelease &release, const std::string &site) {
  std::string base = site;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base + "/downloads/" + release.fileName;
}

} // namespace kestro::AppUpdate
