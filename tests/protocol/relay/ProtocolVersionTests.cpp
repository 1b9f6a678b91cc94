/*
 * Pins how protocol versions are read, compared and turned into a verdict on which side is
 * outdated. Three tables feed the verdict rule, the lenient comparison and the strict form check.
 * The lenient reading counts unreadable components as 0, while the strict one accepts plain dotted
 * digits alone, so a text such as "3.x" can be compared but is not well formed.
 */
#include <gtest/gtest.h>

#include "protocol/relay/ProtocolVersion.hpp"

namespace kestro {
namespace {

using Verdict = std::optional<ProtocolIncompatibility>;

TEST(ProtocolVersion, Constants) {
  EXPECT_EQ(ProtocolVersion::requestHeaders(),
            (std::map<std::string, std::string>{{"X-Protocol-Version", "3.9"}}));
  EXPECT_TRUE(ProtocolVersion::isWellFormed(ProtocolVersion::current));
}

// Status 412 blames the app whatever version came with it. The statuses 101, 200, 204, 299 and 304
// lead to a comparison with the minimum, while 300, 404 and 500 give no verdict even for an old or
// absent version.
TEST(ProtocolVersion, IncompatibilityRule) {
  const auto app = ProtocolIncompatibility::appOutdated();
  const auto relay = ProtocolIncompatibility::relayOutdated();
  struct Case {
    int status;
    std::optional<std::string_view> version;
    std::string_view minimum;
    Verdict expected;
  };
  const Case cases[] = {
      {412, "9.9", "3.0", app},
      {412, std::nullopt, "3.0", app},
      {200, std::nullopt, "3.0", relay}, // counts as 2.7
      {200, "", "3.0", relay},
      {200, " \t ", "3.0", relay},
      {101, " 3.0 ", "3.0", std::nullopt},
      {101,
       "\xC2\xA0"
       "3.0\t",
       "3.0", std::nullopt},                         // no-break space is a space separator
      {101, "3.6\xE3\x80\x80", "3.6", std::nullopt}, // trailing ideographic space
      {101, "3.6\n", "3.6", relay}, // a line break is not trimmed: "6\n" reads as 0
      {500, "2.0", "3.0", std::nullopt},
      {404, std::nullopt, "3.0", std::nullopt},
      {304, "3.5", "3.0", std::nullopt},
      {304, "3.5", "3.6", relay},
      {299, "3.10", "3.9", std::nullopt},
      {204, "garbage", "3.0", relay}, // unreadable components count as 0
      {300, "1.0", "3.0", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ProtocolVersion::incompatibility(c.status, c.version, c.minimum), c.expected)
        << c.status << " " << c.version.value_or("<none>") << " against " << c.minimum;
  }
}

// Components compare as numbers, so 9 is below 10, and missing ones at the end count as 0. Empty
// components are dropped: "3..9" reads as 3.9, since 3.0.9 would be older.
TEST(ProtocolVersion, NumericComparison) {
  struct Case {
    std::string_view a, b;
    bool older;
  };
  const Case cases[] = {
      {"3.9", "3.10", true},
      {"3.10", "3.9", false},
      {"3.0", "3", false},
      {"3", "3.0", false},
      {"x.y", "0.1", true},
      {"3..9", "3.9", false},
      {".9", "9", false},
      {"", "0.1", true},
      {"", "0.0", false},
      {" 3 .\t9", "3.9", false},
      {"+3.9", "3.9", false},
      {"-1", "0", true},
      {"3.9a", "3.1", true},
      {"3.+", "3.0", false},
      {"99999999999999999999.0", "1.0", true}, // overflows: counts as 0
      {"9223372036854775807", "9223372036854775806", false},
      {"-9223372036854775808", "-9223372036854775807", true},
      {"3.\n9", "3.1", true}, // a line break is not trimmed
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ProtocolVersion::isOlder(c.a, c.b), c.older) << c.a << " than " << c.b;
  }
}

// Well formed means two or three components of one to four ASCII digits, with no signs or blanks;
// leading zeros are fine.
TEST(ProtocolVersion, StrictForm) {
  for (std::string_view good : {"3.5", "3.5.1", "0003.0", "0.0", "9999.9999.9999"}) {
    EXPECT_TRUE(ProtocolVersion::isWellFormed(good)) << good;
  }
  for (std::string_view bad : {"3", "3.5.1.2", "3.x", "3..5", " 3.5", "3.5 ", "12345.0", "", ".3",
                               "3.", "+3.5", "3.-5", "\xD9\xA3.5"}) {
    EXPECT_FALSE(ProtocolVersion::isWellFormed(bad)) << bad;
  }
}

} // namespace
} // namespace kestro
