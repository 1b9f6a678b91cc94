// The console pairing screen and its expiry wording.

#include <gtest/gtest.h>

#include <algorithm>

#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/cli/PairingDisplay.hpp"
#include "host_kit/console/InternetTime.hpp"

namespace kestro {
namespace {

using std::chrono::seconds;

const auto now = *InternetTime::parse("2026-03-01T10:00:00Z");

TEST(PairingDisplay, ExpiryWording) {
  struct Case {
    std::string expiresAt;
    std::string text;
  };
  for (const auto &[expiresAt, text] : std::vector<Case>{
           {"2026-03-01T10:09:59Z", "10 分钟后"},
           {"2026-03-01T10:10:29Z", "10 分钟后"},
           {"2026-03-01T10:10:30Z", "11 分钟后"},
           {"2026-03-01T18:09:59+08:00", "10 分钟后"},
           {"2026-03-01T10:01:00Z", "1 分钟后"},
           {"2026-03-01T10:00:59Z", "马上"},
           {"2026-03-01T09:59:00Z", "马上"},
           {"2026-03-01T10:10:00.5Z", "2026-03-01T10:10:00.5Z"},
           {"2026-03-01T10:10:00", "2026-03-01T10:10:00"},
           {"", ""},
       }) {
    EXPECT_EQ(PairingDisplay::expiryText(expiresAt, now), text) << expiresAt;
  }
}

TEST(PairingDisplay, TheScreenOfANewPairAndOfAnInvitation) {
  PairingInfo pairing{"newPair", "ABC", "2026-03-01T10:05:30Z", "kestro://pair?relay=x&code=ABC"};
  testing::CapturedConsole console;
  PairingDisplay::show(pairing, console.output(), now);
  const std::string &out = console.out();
  EXPECT_TRUE(out.starts_with("用手机上的 Kestro app 扫码配对：\n\n")) << out;
  EXPECT_NE(out.find("█"), std::string::npos);
  EXPECT_TRUE(
      out.ends_with("扫不了的话，在手机上打开这个配对链接（复制到手机的剪贴板后在 Kestro "
                    "app 里粘贴）：\n  kestro://pair?relay=x&code=ABC\n\n"
                    "内容端到端加密，密钥只在这个二维码和链接里，不经过服务器。\n"
                    "6 分钟后过期。等待扫码中…（Ctrl-C 可以先离开，之后运行 kestro pair）\n"))
      << out;
  EXPECT_EQ(out.find("ABC\n"),
            out.find("  kestro://") + std::string("  kestro://pair?relay=x&code=").size());

  for (const std::string kind : {"JoinExisting", "", "joinExisting"}) {
    testing::CapturedConsole other;
    pairing.kind = kind;
    PairingDisplay::show(pairing, other.output(), now);
    EXPECT_EQ(other.out().starts_with("用要加入的手机上的 Kestro app 扫码（加入本电脑所在的组，"
                                      "组里已有的手机不受影响）："),
              kind == "joinExisting")
        << kind;
  }
}

TEST(PairingDisplay, WithoutWaitingTheScreenEndsAtTheExpiry) {
  PairingInfo pairing{"newPair", "ABC", "2026-03-01T10:05:30Z", "kestro://pair?relay=x&code=ABC"};
  testing::CapturedConsole console;
  PairingDisplay::show(pairing, console.output(), now, false);
  EXPECT_TRUE(console.out().ends_with("不经过服务器。\n6 分钟后过期。\n")) << console.out();
  EXPECT_EQ(console.out().find("等待扫码"), std::string::npos);
}

TEST(PairingDisplay, ATerminalGetsTheCodeInExplicitColours) {
  PairingInfo pairing{"newPair", "ABC", "2026-03-01T10:05:30Z", "kestro://pair?relay=x&code=ABC"};
  testing::CapturedConsole plain;
  PairingDisplay::show(pairing, plain.output(false), now);
  EXPECT_EQ(plain.out().find('\x1b'), std::string::npos);
  testing::CapturedConsole terminal;
  PairingDisplay::show(pairing, terminal.output(true), now);
  EXPECT_NE(terminal.out().find("\x1b[38;5;16m"), std::string::npos);
  EXPECT_NE(terminal.out().find("\x1b[48;5;231m"), std::string::npos);
}

TEST(PairingDisplay, ANarrowTerminalGetsANarrowerCodeOrNoneAndTheWidthItNeeds) {
  // A link of version 2: 25 modules, 33 columns with the full quiet zone, 29 with the narrow one.
  PairingInfo pairing{"newPair", "ABC", "2026-03-01T10:05:30Z", "kestro://pair?relay=x&code=ABC"};
  // How many modules wide the widest line of the code is (one half block per module).
  const auto codeWidth = [](const std::string &out) {
    std::size_t widest = 0;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = std::min(out.find('\n', start), out.size());
      std::size_t blocks = 0;
      for (std::size_t at = out.find("▀", start); at < end; at = out.find("▀", at + 1)) {
        ++blocks;
      }
      widest = std::max(widest, blocks);
      start = end + 1;
    }
    return widest;
  };
  for (const auto &[columns, width] :
       std::vector<std::pair<int, std::size_t>>{{0, 33}, {200, 33}, {33, 33}, {32, 29}, {29, 29}}) {
    testing::CapturedConsole console;
    console.columns = columns;
    PairingDisplay::show(pairing, console.output(true), now);
    EXPECT_EQ(codeWidth(console.out()), width) << columns << " columns";
    EXPECT_EQ(console.out().find("列才画得下"), std::string::npos) << columns << " columns";
  }
  testing::CapturedConsole narrow;
  narrow.columns = 28;
  PairingDisplay::show(pairing, narrow.output(true), now);
  EXPECT_EQ(codeWidth(narrow.out()), 0u) << narrow.out();
  EXPECT_TRUE(narrow.out().starts_with(
      "用手机上的 Kestro app 扫码配对：\n\n! 终端只有 28 列，二维码要 29 列才画得下：把窗口拉宽后"
      "再运行 kestro pair，或用下面的链接\n扫不了的话，"))
      << narrow.out();
  EXPECT_NE(narrow.out().find("\n  kestro://pair?relay=x&code=ABC\n"), std::string::npos);
}

TEST(PairingDisplay, ALinkTooLongForAnySymbolIsShownWithoutTheCode) {
  PairingInfo pairing{"newPair", "ABC", "later", std::string(3000, 'a')};
  testing::CapturedConsole console;
  PairingDisplay::show(pairing, console.output(), now);
  EXPECT_EQ(
      console.out(),
      "用手机上的 Kestro app 扫码配对：\n\n扫不了的话，在手机上打开这个配对链接（复制到手机的"
      "剪贴板后在 Kestro app 里粘贴）：\n  " +
          std::string(3000, 'a') +
          "\n\n内容端到端加密，密钥只在这个二维码和链接里，不经过服务器。\nlater过期。等待扫码"
          "中…（Ctrl-C 可以先离开，之后运行 kestro pair）\n");
}

} // namespace
} // namespace kestro
