#include <gtest/gtest.h>

#include "host_kit/desktop/WindowlessEntry.hpp"

namespace kestro {
namespace {

using Mode = WindowlessEntry::Choice::Mode;

TEST(WindowlessEntry, OnlyTheExactFirstWordSelectsTheMode) {
  struct Case {
    std::vector<std::string> arguments;
    Mode mode;
    bool settings = false;
    bool home = false;
  };
  const Case cases[] = {
      {{}, Mode::usage},
      {{"Tray"}, Mode::usage},
      {{"DAEMON"}, Mode::usage},
      {{"--settings", "tray"}, Mode::usage},
      {{"tray", "--home", "--settings"}, Mode::tray, true, true},
      {{"tray", "--Home"}, Mode::tray},
      {{"tray", "foo"}, Mode::tray},
      {{"tray", "foo", "--home"}, Mode::tray, false, true},
      {{"daemon"}, Mode::daemon},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto choice = WindowlessEntry::choose(c.arguments);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.openSettings, c.settings);
    EXPECT_EQ(choice.openHome, c.home);
  }
  EXPECT_EQ(WindowlessEntry::choose({"daemon", "--env", "A=B"}).daemonArguments,
            (std::vector<std::string>{"--env", "A=B"}));
}

TEST(WindowlessEntry, ADisplayIsAnXServerAWaylandSocketOrAPlatformThatNeedsNone) {
  EXPECT_FALSE(WindowlessEntry::hasDisplay({}));
  EXPECT_FALSE(WindowlessEntry::hasDisplay({{"DISPLAY", ""}}));
  EXPECT_TRUE(WindowlessEntry::hasDisplay({{"DISPLAY", ":7"}}));
  EXPECT_TRUE(WindowlessEntry::hasDisplay({{"WAYLAND_DISPLAY", "wayland-0"}}));
  EXPECT_TRUE(WindowlessEntry::hasDisplay({{"QT_QPA_PLATFORM", "offscreen"}}));
  EXPECT_FALSE(WindowlessEntry::hasDisplay({{"QT_QPA_PLATFORM", "xcb"}}));
}

} // namespace
} // namespace kestro
