/*
 * Runs text::visibleControls over a table of inputs with their expected output, then over a string
 * holding the 32 bytes below 0x20 twice. The table covers control characters and line separators
 * that become escapes, ordinary UTF-8 and backslashes that pass unchanged, and broken UTF-8 that
 * becomes U+FFFD.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/VisibleControls.hpp"

namespace kestro {
namespace {

TEST(VisibleControls, EveryControlCharacterIsWrittenOutAndNothingElseChanges) {
  const struct {
    // A std::string holds the NUL case, whose length has to be given because a plain literal would
    // end at the NUL.
    std::string text;
    std::string shown;
  } cases[] = {
      {"Ada's phone", "Ada's phone"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"x\r\n2026-01-01  forged row\n", "x\\r\\n2026-01-01  forged row\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m"},
      {"\xc2\xa0nbsp and \xc2\xbf", "\xc2\xa0nbsp and \xc2\xbf"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9para", "line\\u2028sep\\u2029para"},
      {"\xe2\x80\xa6 and 中文 and \\n", "\xe2\x80\xa6 and 中文 and \\n"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x80", "cut \xef\xbf\xbd"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::visibleControls(c.text), c.shown);
  }
  // Every C0 control but the three named ones is a hex escape: a flood of them stays one row.
  std::string all;
  for (int byte = 0; byte < 0x20; ++byte) {
    all += static_cast<char>(byte);
  }
  const std::string shown = text::visibleControls(all + all);
  for (char c : shown) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    EXPECT_NE(c, 0x7f);
  }
  // Newline, carriage return and tab take 2 characters, the other 29 controls 4: 116 + 6 = 122 per
  // pass, 244 for both.
  EXPECT_EQ(shown.size(), 2 * (29 * 4 + 3 * 2));
}

} // namespace
} // namespace kestro
