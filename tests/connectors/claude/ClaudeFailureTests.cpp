// Claude Code's error texts and StopFailure categories classified as failure diagnoses.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connectors/claude/ClaudeFailure.hpp"

namespace kestro {
namespace {

using Text = std::optional<std::string>;

// Shared expected values for the tables below. A revoked token is expected as expired too, while
// an invalid API key counts as not signed in.
const FailureDiagnosis notSignedIn = FailureDiagnosis::notSignedIn();
const FailureDiagnosis expired = FailureDiagnosis::signInExpired();
// Without an argument this is a usage limit whose reset time is unknown, which differs from having
// no diagnosis at all.
FailureDiagnosis limit(std::optional<std::string> resetsAt = std::nullopt) {
  return FailureDiagnosis::usageLimit(std::move(resetsAt));
}

// An absent text and an empty one are separate inputs; an expected nullopt means the text must not
// be classified.
struct TextCase {
  const char *name;
  Text text;
  std::optional<FailureDiagnosis> expected;
};

TEST(ClaudeFailure, ClassifiesRunErrorTexts) {
  // The rows pin the order and the limits of the matching. A sign-in text wins over a rate limit
  // in the same message, and "limit reached" needs "usage" before it or "resets" after it. A reset
  // time that cannot be read costs the time but not the diagnosis: eight digits after the bar
  // still give limit().
  const TextCase cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"unrelated", "Something else went wrong", std::nullopt},
      {"limit with reset", "Claude AI usage limit reached|1760000000",
       limit("2025-10-09T08:53:20Z")},
      {"limit in words only", "You've hit your limit · resets 5pm (Europe/Berlin)", limit()},
      {"limit reached and resets", "5-hour limit reached ∙ resets 3am", limit()},
      {"limit reached alone", "5-hour limit reached", std::nullopt},
      {"sign-in checked first", "rate_limit_error: OAuth Token Has Expired", expired},
      {"revoked", "OAuth access token has been revoked", expired},
      {"api key in capitals", "INVALID API KEY · Fix external API key", notSignedIn},
      {"login hint", "Not logged in · Please run /login", notSignedIn},
      {"eight reset digits", "usage limit reached|17600000", limit()},
      {"reset digits then text", "usage limit reached|1760000000 try later",
       limit("2025-10-09T08:53:20Z")},
      {"last bar counts", "usage limit reached|1760000000|x", limit()},
      {"reset beyond year 9999", "usage limit reached|999999999999", limit()},
  };
  // The rows share one expectation, so the name tells which of them failed.
  for (const auto &c : cases) {
    EXPECT_EQ(ClaudeFailure::diagnosis(c.text), c.expected) << c.name;
  }
}

struct CategoryCase {
  const char *name;
  Text category;
  Text details;
  std::optional<FailureDiagnosis> expected;
};

TEST(ClaudeFailure, ClassifiesStopFailureCategories) {
  // The category is trimmed and compared without case, and a known one decides the kind while
  // details refine it: billing_error takes its reset time from "|1760000000". A blank category
  // counts as absent, so details are classified alone, but an unknown one such as server_error
  // stops there.
  const CategoryCase cases[] = {
      {"rate limit, any case and blanks", "  Rate_Limit \n", std::nullopt, limit()},
      {"billing with reset", "billing_error", "plan limit|1760000000",
       limit("2025-10-09T08:53:20Z")},
      {"auth without a known text", "authentication_failed", "something odd", notSignedIn},
      {"auth without details", "authentication_failed", std::nullopt, notSignedIn},
      {"auth revoked", "authentication_failed", "OAuth ACCESS token has been revoked", expired},
      {"other category ignores details", "server_error", "usage limit reached", std::nullopt},
      {"empty category reads details", "", "NOT LOGGED IN", notSignedIn},
      {"blank category reads details", " \t", "usage limit reached", limit()},
      {"no category reads details", std::nullopt, "please run /login", notSignedIn},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ClaudeFailure::diagnosis(c.category, c.details), c.expected) << c.name;
  }
}

TEST(ClaudeFailure, ReadsResetTimesAfterTheLastBar) {
  // Ten digits are enough even when they are all zeros, which read as second 0.
  EXPECT_EQ(ClaudeFailure::resetTime("x|0000000000"), "1970-01-01T00:00:00Z");
  // The last second of year 9999 is the largest value accepted.
  EXPECT_EQ(ClaudeFailure::resetTime("x|253402300799"), "9999-12-31T23:59:59Z");
  EXPECT_EQ(ClaudeFailure::resetTime("no bar 1760000000"), std::nullopt);
  // Digits of other scripts count towards the run but do not read as a number.
  EXPECT_EQ(ClaudeFailure::resetTime("x|١٧٦٠٠٠٠٠٠٠"), std::nullopt);
  // This run is too long for a 64-bit integer and must give no time instead of a wrapped one.
  EXPECT_EQ(ClaudeFailure::resetTime("x|99999999999999999999999"), std::nullopt);
}

} // namespace
} // namespace kestro
