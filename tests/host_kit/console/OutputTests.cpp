/*
 * Compares, byte for byte, what Output writes to a captured console: the stream and mark of each
 * kind of line, the replacement of control characters, the JSON line and the yes/no question. The
 * console keeps standard output and standard error apart, hands out scripted input lines and
 * counts reads. Its text accumulates over calls, so cases that must not see each other's output
 * each build their own console.
 */
#include <gtest/gtest.h>

#include <limits>

#include "host_kit/cli/CapturedConsole.hpp"

namespace kestro {
namespace {

TEST(Output, LinesGoToTheirStreamsWithTheirMarks) {
  testing::CapturedConsole console;
  Output output = console.output();
  output.ok("已移除这台手机");
  output.note("后台还在启动");
  output.error("kestro 后台没有在运行（先运行 kestro up）");
  EXPECT_EQ(console.out(), "✓ 已移除这台手机\n! 后台还在启动\n");
  EXPECT_EQ(console.err(), "kestro：kestro 后台没有在运行（先运行 kestro up）\n");
}

// Text from a relay, a phone or a download server reaches the terminal with nothing in it that
// the terminal would take for a command; line feeds, tabs and colours (the pairing code's) stay.
TEST(Output, ControlCharactersFromOutsideNeverReachTheTerminal) {
  const std::string bad = "\xEF\xBF\xBD"; // U+FFFD
  struct Case {
    std::string text;
    std::string shown;
  };
  // Each unwanted control character becomes one mark and the printable text around it stays, so
  // clearing the screen, with two ESC bytes, shows two marks. U+009B is two bytes but one
  // character, hence one mark; its literal is split because "\x9b31" would be read as a single hex
  // escape.
  for (const auto &c : std::vector<Case>{
           {"手机 A\tB\n第二行", "手机 A\tB\n第二行"},
           // Writing the clipboard, setting the title, clearing the screen.
           {"\x1b]52;c;ZWNobyBoaQ==\x07", bad + "]52;c;ZWNobyBoaQ==" + bad},
           {"\x1b]0;pwned\x1b\\", bad + "]0;pwned" + bad + "\\"},
           {"\x1b[2J\x1b[H", bad + "[2J" + bad + "[H"},
           {"done\rfake", "done" + bad + "fake"},
           {"\x7f\x08", bad + bad},
           // The 8-bit CSI, U+009B.
           {"\xc2\x9b"
            "31m",
            bad + "31m"},
           {"bad \xff byte", "bad " + bad + " byte"},
           {"\x1b[38;5;16m\xe2\x96\x88\x1b[0m", "\x1b[38;5;16m\xe2\x96\x88\x1b[0m"},
       }) {
    testing::CapturedConsole console;
    Output output = console.output();
    output.print(c.text);
    output.ok(c.text);
    output.note(c.text);
    output.error(c.text);
    output.errorLine(c.text);
    EXPECT_EQ(console.out(), c.shown + "\n✓ " + c.shown + "\n! " + c.shown + "\n") << c.text;
    EXPECT_EQ(console.err(), "kestro：" + c.shown + "\n" + c.shown + "\n") << c.text;
  }
}

TEST(Output, JsonIsOneSortedLineOrNothingAtAll) {
  testing::CapturedConsole console;
  Output output = console.output();
  output.jsonObject({{"version", "1.0.5"}, {"daemon", "stopped"}, {"url", "https://a/b"}});
  EXPECT_EQ(console.out(), R"({"daemon":"stopped","url":"https://a/b","version":"1.0.5"})"
                           "\n");
  // JSON has no infinity, so the whole object is dropped, not just the value; the text expected
  // below is still the first call's line alone.
  output.jsonObject({{"poll", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(console.out(), R"({"daemon":"stopped","url":"https://a/b","version":"1.0.5"})"
                           "\n");
}

TEST(Output, ConfirmationNeedsATerminalAndTheWordYes) {
  {
    testing::CapturedConsole console;
    console.streams->input = {"yes"};
    EXPECT_FALSE(console.output(false).confirm("确定吗？"));
    EXPECT_EQ(console.streams->reads, 0);
    EXPECT_EQ(console.err(), "kestro：确定吗？ 不在终端里，加 --yes 确认\n");
    EXPECT_EQ(console.out(), "");
  }
  const std::vector<std::pair<std::optional<std::string>, bool>> answers = {
      {"yes", true}, {"YES", true}, {" YES ", true}, {"yes\t", true}, {"\tYeS", true},
      {"y", false},  {"", false},   {"yes!", false}, {"no", false},   {std::nullopt, false},
  };
  for (const auto &[answer, accepted] : answers) {
    testing::CapturedConsole console;
    // With no answer the input stays empty, so the question meets the end of input, which counts
    // as a refusal.
    if (answer) {
      console.streams->input = {*answer};
    }
    EXPECT_EQ(console.output(true).confirm("确定吗？"), accepted) << answer.value_or("<end>");
    EXPECT_EQ(console.out(), "确定吗？ 输入 yes 确认：");
  }
}

} // namespace
} // namespace kestro
