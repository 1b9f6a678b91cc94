// The home window on its road: a left click on the docked icon of a real `kestrow tray` opens a
// fixed 760 × 560 window titled "Kestro" painted with its header band over the grey page.
#include "DaemonTrayFixture.hpp"

namespace kestro::daemon_e2e {
namespace {

using DaemonHome = DaemonTray;

TEST_F(DaemonHome, TheIconsClickOpensTheHomeWindow) {
  KestroChild tray({"tray"}, environment, dir.path(), "kestrow");
  const auto icon = dockedIcon();
  ASSERT_TRUE(icon) << "the icon did not dock";
  ASSERT_TRUE(iconBecomes(*icon, TrayState::attention)) << iconColour(*icon).value_or("none");

  click(*icon);
  const auto window = x.waitForWindow("^Kestro$");
  ASSERT_TRUE(window) << "no home window";
  std::optional<testing::WindowGeometry> where;
  ASSERT_TRUE(testing::XSession::waitUntil([&] {
    where = x.geometry(*window);
    return where && where->width == 760 && where->height == 560;
  }));
  // The white header band above the grey page, left of the pairing banner.
  ASSERT_TRUE(testing::XSession::waitUntil([&] {
    return x.pixel(where->x + 300, where->y + 6) == "#FFFFFF" &&
           x.pixel(where->x + 8, where->y + 200) == "#F3F3F3";
  })) << x.pixel(where->x + 300, where->y + 6).value_or("none");
  x.saveScreen(testing::screenshotFolder() / "home-road.png");

  ASSERT_TRUE(TrayControl::closeRunningTray(HostPaths::forCurrentUser(environment)));
  const Outcome first = tray.wait();
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_NE(first.err.find("window request home"), std::string::npos) << first.err;
}

} // namespace
} // namespace kestro::daemon_e2e
