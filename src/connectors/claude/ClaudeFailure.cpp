/*
 * Sorts the text of a failed run into a sign-in problem, a usage limit or nothing recognised.
 * Matching is by fixed fragments in lower-cased text, with sign-in fragments tried before those of
 * a usage limit. When a category is given it decides the kind, and the details only refine it;
 * without one the details are searched alone. For a usage limit, the reset time is taken from a
 * number after the last bar in the text.
 */
#include "connectors/claude/ClaudeFailure.hpp"

#include <array>
#include <chrono>
#include <cstdio>

#include <unicode/uchar.h>

#include "connectors/claude/ClaudeText.hpp"
#include "util/Text.hpp"

namespace kestro::ClaudeFailure {

namespace {

// Entries in these lists must be lower case, since they are searched for in lowered text.
constexpr std::array<std::string_view, 3> usageLimitMarkers{"usage limit reached", "hit your limit",
                                                            "rate_limit_error"};
constexpr std::array<std::string_view, 4> expiredMarkers{
    "oauth token has expired", "oauth access token has been revoked", "authentication_error",
    "failed to authenticate"};
constexpr std::array<std::string_view, 3> notSignedInMarkers{"not logged in", "please run /login",
                                                             "invalid api key"};

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N> &markers) {
  for (auto marker : markers) {
    if (text.find(marker) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The markers are ASCII, so ASCII lower case finds every one of them.
std::string lowered(std::string_view text) { return text::asciiLowercased(text); }

std::optional<FailureDiagnosis> signIn(const std::optional<std::string> &text) {
  if (!text) {
    return std::nullopt;
  }
  std::string lower = lowered(*text);
  if (lower.empty()) {
    return std::nullopt;
  }
  // Expired comes first, so "Failed to authenticate. Please run /login" counts as expired although
  // it also holds a marker of the other list.
  if (containsAny(lower, expiredMarkers)) {
    return FailureDiagnosis::signInExpired();
  }
  if (containsAny(lower, notSignedInMarkers)) {
    return FailureDiagnosis::notSignedIn();
  }
  return std::nullopt;
}

bool isNumberCharacter(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// ISO-8601 text of whole Unix seconds; none beyond what four year digits can write.
std::optional<std::string> isoText(std::int64_t seconds) {
  using namespace std::chrono;
  constexpr std::int64_t latest = 253402300799;   // 9999-12-31T23:59:59Z
  constexpr std::int64_t earliest = -62135596800; // 0001-01-01T00:00:00Z
  // Keeps the year within the four digits of the format, so the text is 20 characters long and
  // fits the buffer.
  if (seconds > latest || seconds < earliest) {
    return std::nullopt;
  }
  sys_seconds instant{std::chrono::seconds(seconds)};
  // `floor` rounds down before 1970 as well: -1 falls on 1969-12-31 with 23:59:59 left over, where
  // truncation would leave a negative time of day.
  auto days = floor<std::chrono::days>(instant);
  year_month_day date{days};
  hh_mm_ss<std::chrono::seconds> time{instant - days};
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return std::string(buffer.data());
}

} // namespace

// For example, "usage limit reached|1700000000" gives "2023-11-14T22:13:20Z". Text after the
// number is ignored.
std::optional<std::string> resetTime(std::string_view text) {
  auto bar = text.rfind('|');
  if (bar == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(bar + 1);
  std::size_t end = 0;
  std::size_t characters = 0;
  while (end < rest.size()) {
    auto point = text::codePointAt(rest, end);
    if (!point || !isNumberCharacter(point->value)) {
      break;
    }
    // The offset moves by bytes but the count by characters, because number characters outside
    // ASCII take several bytes.
    end += point->length;
    ++characters;
  }
  // Shorter numbers are not taken as a time, so "|12345" gives none.
  if (characters < 9) {
    return std::nullopt;
  }
  auto seconds = claude::decimalInteger(rest.substr(0, end));
  if (!seconds) {
    return std::nullopt;
  }
  return isoText(*seconds);
}

std::optional<FailureDiagnosis> diagnosis(const std::optional<std::string> &text) {
  if (!text || text->empty()) {
    return std::nullopt;
  }
  if (auto signedIn = signIn(text)) {
    return signedIn;
  }
  std::string lower = lowered(*text);
  // The pair of fragments catches wordings such as "5-hour limit reached, resets 3pm", which no
  // single marker matches; with no bar in it, the diagnosis carries no reset time.
  if (containsAny(lower, usageLimitMarkers) || (lower.find("limit reached") != std::string::npos &&
                                                lower.find("resets") != std::string::npos)) {
    return FailureDiagnosis::usageLimit(resetTime(*text));
  }
  return std::nullopt;
}

std::optional<FailureDiagnosis> diagnosis(const std::optional<std::string> &category,
                                          const std::optional<std::string> &details) {
  if (!category) {
    return diagnosis(details);
  }
  std::string kind = lowered(text::trimmed(*category));
  if (kind.empty()) {
    return diagnosis(details);
  }
  if (kind == "rate_limit" || kind == "billing_error") {
    return FailureDiagnosis::usageLimit(details ? resetTime(*details) : std::nullopt);
  }
  if (kind == "authentication_failed") {
    // The category alone already means not signed in; details that name an expired sign-in change
    // the answer to that.
    return signIn(details).value_or(FailureDiagnosis::notSignedIn());
  }
  // An unknown category ends here without a look at the details, even if they hold a marker.
  return std::nullopt;
}

} // namespace kestro::ClaudeFailure
