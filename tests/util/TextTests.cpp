/*
 * Checks functions on UTF-8 text that work with characters as a reader sees them (grapheme
 * clusters), with code points, or with ASCII letters alone. Ill-formed bytes recur throughout:
 * counting takes them one by one, trimming stops at them, decoding gives no code point and repair
 * replaces them. Many inputs are spelled as hex bytes, so that composed and decomposed forms stay
 * distinct.
 */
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
  // "\r\r\n\n\r" splits into CR, CRLF, LF and CR, which makes 4. The family emoji is five code
  // points in 18 bytes, yet its joiners make it one character. The controls are given their length
  // because they include a zero byte.
  const CountCase cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"crlf is one", "a\r\nb", 3},
      {"cr, lf apart and crlf", "\r\r\n\n\r", 4},
      {"controls alone", std::string("\t\x01\x7F\0x", 5), 5},
      {"crlf after a multi-byte character", "\xC3\xA9\r\n", 2},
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
  // Four clusters in 13 bytes: 1 for a, 3 for e with its accent, 1 for b and 8 for the flag's two
  // code points. The literal is split before b, which would otherwise be read as another hex
  // digit.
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
  // A byte that is not valid UTF-8 is not white space, so it stays while the spaces around it go.
  EXPECT_EQ(trimmed(" \xFF "), "\xFF");
}

TEST(Text, ValidatesAndNormalises) {
  EXPECT_TRUE(isValidUTF8("h\xC3\xA9"));
  EXPECT_FALSE(isValidUTF8("\xC3"));
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // surrogate
  // NFC joins the letter and its combining accent into one code point, and leaves the composed
  // form as it is.
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, RepairedUTF8ReplacesEachIllFormedSequence) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Bytes that could begin a valid character share one replacement, as E4 BD does. Where the
  // second byte cannot follow the first, each byte gets its own, so E0 80 80 gives three.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xE4\xBD\xA0\xE5\xA5\xBD", "plain \xE4\xBD\xA0\xE5\xA5\xBD"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\x80", r + r},
      {"\xE4\xBD", r},             // cut short at the end
      {"\xE0\x80\x80", r + r + r}, // overlong
      {"\xC0\xA0", r + r},         // overlong space
      {"\xED\xA0\x80", r + r + r}, // surrogate
      {"\xF0\x9F\x98", r},         // cut short four-byte sequence
      {"\xF0\x9F\x98x\xF0\x9F\x98\x80", r + "x\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
      {"\xC3"
       "A",
       r + "A"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto &[input, expected] : cases) {
    EXPECT_EQ(repairedUTF8(input), expected);
    EXPECT_TRUE(isValidUTF8(repairedUTF8(input)));
  }
}

TEST(Text, DecodesCodePointsBothWays) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80"; // a é 😀
  // Positions are byte offsets: a is at 0, é at 1 and the emoji at 3, with the end at 7. Looking
  // backwards takes the offset just after the character, so 3 finds é.
  EXPECT_EQ(codePointAt(text, 1)->value, U'\u00E9');
  EXPECT_EQ(codePointAt(text, 1)->length, 2u);
  EXPECT_EQ(codePointAt(text, 3)->value, U'\U0001F600');
  EXPECT_EQ(codePointBefore(text, text.size())->length, 4u);
  EXPECT_EQ(codePointBefore(text, 3)->value, U'\u00E9');
  EXPECT_FALSE(codePointAt(text, 2));           // inside a sequence
  EXPECT_FALSE(codePointAt(text, text.size())); // at the end
  EXPECT_FALSE(codePointBefore(text, 0));
  EXPECT_FALSE(codePointAt("\xC0\xA0", 0)); // overlong space is not a space
}

TEST(Text, TrimsByAPredicateAndStopsAtBadBytes) {
  auto isX = [](char32_t c) { return c == U'x' || c == U'\u00E9'; };
  EXPECT_EQ(trimmedWhere("x\xC3\xA9yx\xC3\xA9", isX), "y");
  EXPECT_EQ(trimmedWhere("xxx", isX), "");
  // The bad byte stops the trimming from both ends, after the x on each side has gone.
  EXPECT_EQ(trimmedWhere("x\xFFx", isX), "\xFF");
  // An overlong encoding of a space is not white space.
  EXPECT_EQ(trimmed("\xC0\xA0"
                    "a "),
            "\xC0\xA0"
            "a");
}

TEST(Text, ASCIICaseLeavesOtherBytesAlone) {
  EXPECT_EQ(asciiLowercased("Content-TYPE: \xC3\x89t\xC3\xA9 [Z]@`{"),
            "content-type: \xC3\x89t\xC3\xA9 [z]@`{");
  EXPECT_EQ(asciiUppercased("post \xC3\xA9"), "POST \xC3\xA9");
  EXPECT_TRUE(asciiEqualsIgnoringCase("LocalHost", "localhost"));
  EXPECT_TRUE(asciiEqualsIgnoringCase("", ""));
  EXPECT_FALSE(asciiEqualsIgnoringCase("localhost", "localhos"));
  EXPECT_FALSE(asciiEqualsIgnoringCase("\xC3\x89", "\xC3\xA9")); // no Unicode folding
  // '@' and '`' differ only in the bit 0x20, as 'A' and 'a' do, and so do '[' and '{'. A
  // comparison that merely ignored that bit would call them equal.
  EXPECT_FALSE(asciiEqualsIgnoringCase("@", "`"));               // neighbours of the letters
  EXPECT_FALSE(asciiEqualsIgnoringCase("[", "{"));
}

} // namespace
