/*
 * Compares the Windows command line and environment block builders with literal expected text.
 * Quoting is tested one argument at a time and then for a joined line, and blocks are compared
 * unit by unit with their zeros.
 */
#include <gtest/gtest.h>

#include "platform/WindowsCommandLine.hpp"
#include "platform/WindowsEnvironment.hpp"

namespace kestro {
namespace {

// Spaces, tabs, line feeds, quotes and emptiness call for quoting; a carriage return or a
// backslash alone does not. Backslashes double only before a quote, the closing one included: a\"b
// turns its one backslash into two and adds a third for the quote, while the pair in a\\b c stays
// a pair.
TEST(WindowsCommandLine, QuotesOnlyWhatTheStartUpCodeWouldSplitAndDoublesBackslashesBeforeQuotes) {
  struct Case {
    std::string argument;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\Windows\System32\cmd.exe)", R"(C:\Windows\System32\cmd.exe)"},
      {R"(C:\tools\)", R"(C:\tools\)"},
      {R"(C:\Program Files\App\)", R"("C:\Program Files\App\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"carriage\rreturn", "carriage\rreturn"},
      {"中文 名", "\"中文 名\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(WindowsCommandLine::quote(c.argument), c.quoted) << c.argument;
  }
}

TEST(WindowsCommandLine, BuildQuotesEveryArgumentIncludingTheProgramAndJoinsWithSpaces) {
  // No arguments give an empty line, whereas an empty argument must appear as "" or the program
  // would never receive it.
  EXPECT_EQ(WindowsCommandLine::build({}), "");
  EXPECT_EQ(WindowsCommandLine::build({"a b"}), R"("a b")");
  EXPECT_EQ(WindowsCommandLine::build({R"(C:\Program Files\PowerShell\7\pwsh.exe)", "-NoLogo", ""}),
            R"("C:\Program Files\PowerShell\7\pwsh.exe" -NoLogo "")");
}

// Copies by iterators, so the zeros inside the block are kept and compared.
std::u16string blockText(const Environment &environment) {
  auto units = WindowsEnvironment::block(environment);
  return std::u16string(units.begin(), units.end());
}

TEST(WindowsEnvironment, BlockOrdersByUpperCaseNamesAndEndsWithTwoZeros) {
  using namespace std::string_literals;
  // Expected blocks need the s suffix, since a plain literal would end at its first zero. Each
  // entry ends with one zero and the block with another, so A=1 takes five units; an empty block
  // still has two.
  struct Case {
    const char *name;
    Environment environment;
    std::u16string block;
  } cases[] = {
      {"empty", {}, u"\0\0"s},
      {"one entry", {{"A", "1"}}, u"A=1\0\0"s},
      {"empty value kept, empty name dropped", {{"", "x"}, {"E", ""}}, u"E=\0\0"s},
      {"zero in a name or value dropped", {{"B\0"s, "1"}, {"C", "x\0y"s}, {"D", "2"}}, u"D=2\0\0"s},
      {"only dropped entries", {{"", "x"}}, u"\0\0"s},
      // Upper-case forms first: "_" (0x5F) sorts after "B" but before "b" in plain byte order.
      {"case ignored for the order", {{"b", "1"}, {"A_", "2"}, {"a", "3"}}, u"a=3\0A_=2\0b=1\0\0"s},
      {"same upper-case name: the capital first",
       {{"Path", "2"}, {"PATH", "1"}, {"path", "3"}},
       u"PATH=1\0Path=2\0path=3\0\0"s},
      // Full upper-casing: "ß" becomes "SS", so "straße" sorts as "STRASSE", before "STRAT".
      {"full Unicode upper-casing", {{"strat", "1"}, {"straße", "2"}}, u"straße=2\0strat=1\0\0"s},
      {"UTF-16 units", {{"名", "值😀"}}, u"名=值😀\0\0"s},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(blockText(c.environment), c.block) << c.name;
  }
}

} // namespace
} // namespace kestro
