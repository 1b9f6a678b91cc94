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

TEST(Output, JsonIsOneSortedLineOrNothingAtAll) {
  testing::CapturedConsole console;
  Output output = console.output();
  output.jsonObject({{"version", "1.0.5"}, {"daemon", "stopped"}, {"url", "https://a/b"}});
  EXPECT_EQ(console.out(), R"({"daemon":"stopped","url":"https://a/b","version":"1.0.5"})"
                           "\n");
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
    if (answer) {
      console.streams->input = {*answer};
    }
    EXPECT_EQ(console.output(true).confirm("确定吗？"), accepted) << answer.value_or("<end>");
    EXPECT_EQ(console.out(), "确定吗？ 输入 yes 确认：");
  }
}

} // namespace
} // namespace kestro
