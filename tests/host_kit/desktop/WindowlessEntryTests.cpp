/*
 * Checks how an argument list is turned into a mode with its settings and home flags, and when an
 * environment map counts as having a graphical session. Both questions go to static functions with
 * literal input, so the tests share no state. The session test still leans on the machine, where
 * the display and socket it names must really be absent.
 */
#include <gtest/gtest.h>

#include "host_kit/desktop/WindowlessEntry.hpp"
#include "platform/Console.hpp"

namespace kestro {
namespace {

using Mode = WindowlessEntry::Choice::Mode;

TEST(WindowlessEntry, OnlyTheExactFirstWordSelectsTheMode) {
  // The flags default to false, so a row that gives just a mode also demands that neither of them
  // is set.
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
      {{"tray", "--settings"}, Mode::tray, true},
      {{"tray"}, Mode::tray},
      // Help wins; anything else a word does not take is a usage error.
      {{"--help"}, Mode::help},
      {{"tray", "--bogus", "-h"}, Mode::help},
      {{"daemon", "--help"}, Mode::help},
      {{"tray", "--Home"}, Mode::usageError},
      {{"tray", "foo"}, Mode::usageError},
      {{"tray", "foo", "--home"}, Mode::usageError},
      {{"daemon"}, Mode::daemon},
      {{"daemon", "--env", "A=B", "--env", "C="}, Mode::daemon},
      {{"daemon", "--env"}, Mode::usageError},
      {{"daemon", "--env", "=B"}, Mode::usageError},
      {{"daemon", "--background"}, Mode::usageError},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto choice = WindowlessEntry::choose(c.arguments);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.openSettings, c.settings);
    EXPECT_EQ(choice.openHome, c.home);
  }
  // The table leaves the daemon's arguments unchecked; here the mode word is dropped and the rest
  // is kept in order.
  EXPECT_EQ(WindowlessEntry::choose({"daemon", "--env", "A=B"}).daemonArguments,
            (std::vector<std::string>{"--env", "A=B"}));
}

TEST(WindowlessEntry, ADisplayIsAnXServerAWaylandSocketOrAPlatformThatNeedsNone) {
  EXPECT_FALSE(System::hasGraphicalSession({}));
  EXPECT_FALSE(System::hasGraphicalSession({{"DISPLAY", ""}}));
  // Set but not there: no server answers on these.
  EXPECT_FALSE(System::hasGraphicalSession({{"DISPLAY", ":59871"}}));
  EXPECT_FALSE(System::hasGraphicalSession(
      {{"WAYLAND_DISPLAY", "wayland-59871"}, {"XDG_RUNTIME_DIR", "/nonexistent"}}));
  // Qt's offscreen platform draws without a display server, while xcb needs an X server, so naming
  // a platform is not enough.
  EXPECT_TRUE(System::hasGraphicalSession({{"QT_QPA_PLATFORM", "offscreen"}}));
  EXPECT_FALSE(System::hasGraphicalSession({{"QT_QPA_PLATFORM", "xcb"}}));
}

} // namespace
} // namespace kestro
