#include <gtest/gtest.h>

#include "protocol/codec/LaxJSON.hpp"

namespace kestro {
namespace {

// Programs that cut a text by UTF-16 unit (JavaScript's slice, then JSON.stringify) write an
// unpaired surrogate as its \u escape; the line is read with U+FFFD in its place instead of
// being lost, as ill-formed UTF-8 is.
TEST(LaxJSON, ReadsUnpairedSurrogateEscapesAsReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"text":"cut \ud83d"})", "cut " + replacement},
      {R"({"text":"\uDE00 low first"})", replacement + " low first"},
      {R"({"text":"\ud83d\ud83d\ude00"})", replacement + "\xF0\x9F\x98\x80"},
      {R"({"text":"\ud83d\n"})", replacement + "\n"},
      // An escaped backslash before "ud83d" is no escape; the pair after it stays a pair.
      {R"({"text":"\\ud83d \ud83d\ude00 \ud83d"})", "\\ud83d \xF0\x9F\x98\x80 " + replacement},
      {"{\"text\":\"\\ud83d\xFF\"}", replacement + replacement},
  };
  for (const auto &[line, text] : cases) {
    const auto value = LaxJSON::parse(line);
    ASSERT_TRUE(value) << line;
    EXPECT_EQ(LaxJSON::stringMember(*value, "text"), text) << line;
  }
  // Only surrogates are mended: text that is not JSON for another reason still reads as none.
  EXPECT_FALSE(LaxJSON::parse(R"({"text":"\ud83d" )"));
  EXPECT_FALSE(LaxJSON::parse(R"({"text":"\ud83d\x"})"));
  EXPECT_FALSE(LaxJSON::parse(R"({"text":"\ud8"})"));
}

} // namespace
} // namespace kestro
