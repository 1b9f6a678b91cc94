#include <gtest/gtest.h>

#include "util/Text.hpp"

using namespace kestro::text;

namespace {

struct CountCase {
  const char *name;
  std::string text;
  std::size_t characters;
};

TEST(Text, CountsGraphemeClusters) {
  const CountCase cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"crlf is one", "a\r\nb", 3},
      {"combining accent", "e\xCC\x81", 1},
      {"han", "\xE4\xBD\xA0\xE5\xA5\xBD", 2},
      {"family emoji zwj", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
      {"flag", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 1},
      {"bad bytes count one each", "a\xFF\xFE", 3},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(characterCount(c.text), c.characters) << c.name;
  }
}

TEST(Text, PrefixAndSuffixNeverSplitACluster) {
  const std::string text = "ae\xCC\x81" "b\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";  // a é b 🇯🇵
  EXPECT_EQ(prefix(text, 0), "");
  EXPECT_EQ(prefix(text, 2), "ae\xCC\x81");
  EXPECT_EQ(prefix(text, 4), text);
  EXPECT_EQ(prefix(text, 99), text);
  EXPECT_EQ(suffix(text, 1), "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5");
  EXPECT_EQ(suffix(text, 3), "e\xCC\x81" "b\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5");
  EXPECT_EQ(suffix(text, 99), text);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trimmed(" \t\r\n x y \n"), "x y");
  // Ideographic space, no-break space, next line.
  EXPECT_EQ(trimmed("\xE3\x80\x80\xC2\xA0z\xC2\x85"), "z");
  EXPECT_EQ(trimmed(" \xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
  EXPECT_TRUE(isBlank(" \n\t\xE3\x80\x80"));
  EXPECT_TRUE(isBlank(""));
  EXPECT_FALSE(isBlank(" . "));
  EXPECT_EQ(trimmed(" \xFF "), "\xFF");
}

TEST(Text, ValidatesAndNormalises) {
  EXPECT_TRUE(isValidUTF8("h\xC3\xA9"));
  EXPECT_FALSE(isValidUTF8("\xC3"));
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");
}

} // namespace
