// The tray on its road, under a private X server with a notification area: `kestrow tray`
// starts the daemon, its icon follows the pairing and the daemon's end, and a second start hands
// its option to the first. The icon's colour is read from a grab of the screen.
#include "DaemonFixture.hpp"
#include "host_kit/desktop/ColorRef.hpp"
#include "host_kit/desktop/TrayState.hpp"
#include "host_kit/tray/TrayControl.hpp"
#include "support/XSession.hpp"

namespace kestro::daemon_e2e {
namespace {

class DaemonTray : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    ASSERT_TRUE(x.startTrayArea()) << "trayer did not map";
    for (const auto &[name, value] : x.environment({})) {
      environment[name] = value;
    }
    environment.erase("KESTRO_NO_TRAY");
  }

  void TearDown() override {
    // A tray a failed test left behind is closed (killed when it does not quit).
    TrayControl::closeRunningTray(HostPaths::forCurrentUser(environment));
    DaemonEndToEnd::TearDown();
    x.stopTrayArea();
  }

  // The docked icon: the one window inside the notification area that is not the area itself.
  std::optional<testing::WindowGeometry> dockedIcon() {
    std::optional<testing::WindowGeometry> found;
    testing::XSession::waitUntil([&] {
      const auto panel = x.waitForWindow("^panel$");
      const auto area = panel ? x.geometry(*panel) : std::nullopt;
      const auto windows = x.xdotool({"search", "--onlyvisible", "--classname", "kestrow"});
      if (!area || !windows) {
        return false;
      }
      std::istringstream ids(*windows);
      std::string id;
      while (ids >> id) {
        const auto g = x.geometry(id);
        if (g && g->width >= 8 && g->width <= 64 && g->y < area->y + area->height) {
          found = g;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // A visible window of the tray at least `minimumWidth` wide (a balloon is one).
  std::optional<testing::WindowGeometry> trayWindowWider(int minimumWidth) {
    std::optional<testing::WindowGeometry> found;
    testing::XSession::waitUntil([&] {
      const auto windows = x.xdotool({"search", "--onlyvisible", "--classname", "kestrow"});
      std::istringstream ids(windows.value_or(""));
      std::string id;
      while (ids >> id) {
        const auto g = x.geometry(id);
        if (g && g->width >= minimumWidth) {
          found = g;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void click(const testing::WindowGeometry &where) {
    x.xdotool({"mousemove", std::to_string(where.x + where.width / 2),
               std::to_string(where.y + where.height / 2), "click", "1"});
  }

  // The colour of the icon's body, below its eyes (the picture is a square centred in the
  // icon's window).
  std::optional<std::string> iconColour(const testing::WindowGeometry &icon) {
    const int side = std::min(icon.width, icon.height);
    return x.pixel(icon.x + icon.width / 2, icon.y + icon.height / 2 + side / 4);
  }

  bool iconBecomes(const testing::WindowGeometry &icon, TrayState state) {
    const std::string wanted = hexText(trayStateColour(state));
    return testing::XSession::waitUntil([&] { return iconColour(icon) == wanted; });
  }

  testing::XSession x;
};

TEST_F(DaemonTray, IconFollowsTheDaemonFromStartToPairingToItsEnd) {
  KestroChild tray({"tray"}, environment, dir.path(), "kestrow");
  const auto icon = dockedIcon();
  ASSERT_TRUE(icon) << "the icon did not dock";
  // The tray starts the daemon, which waits for a phone: attention (orange).
  ASSERT_TRUE(iconBecomes(*icon, TrayState::attention)) << iconColour(*icon).value_or("none");
  x.saveScreen(testing::screenshotFolder() / "tray-unpaired.png");

  Outcome offer = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(offer.exitCode, 0) << offer.err;
  auto claim = testing::runPhone(
      {"claim", json::parse(offer.out)["link"], "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(iconBecomes(*icon, TrayState::connected)) << iconColour(*icon).value_or("none");

  // No agent on this computer: after a few ready refreshes a balloon says so; a click on it
  // opens the settings at the agents page.
  const auto balloon = trayWindowWider(200);
  ASSERT_TRUE(balloon) << "no balloon";
  x.saveScreen(testing::screenshotFolder() / "tray-connected.png");
  click(*balloon);
  // A left click on the icon opens the home window.
  click(*icon);

  // The notification area restarts: the icon docks again in its state.
  x.stopTrayArea();
  ASSERT_TRUE(x.startTrayArea());
  const auto redocked = dockedIcon();
  ASSERT_TRUE(redocked) << "the icon did not dock again";
  ASSERT_TRUE(iconBecomes(*redocked, TrayState::connected));

  // A second start with an option hands it over and ends at once.
  Outcome second = kestro({"tray", "--home"}, "kestrow");
  EXPECT_EQ(second.exitCode, 0) << second.err;

  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  ASSERT_TRUE(iconBecomes(*redocked, TrayState::stopped)) << iconColour(*redocked).value_or("none");

  // The installer's way of closing the tray ends the first one.
  ASSERT_TRUE(TrayControl::closeRunningTray(HostPaths::forCurrentUser(environment)));
  const Outcome first = tray.wait();
  EXPECT_EQ(first.exitCode, 0);
  // In order: the balloon's page, the icon's click, the second start's option.
  const auto balloonAt = first.err.find("window request settings:agents");
  const auto clickAt = first.err.find("window request home");
  const auto forwardedAt = first.err.find("window request home", clickAt + 1);
  EXPECT_NE(balloonAt, std::string::npos) << first.err;
  EXPECT_NE(forwardedAt, std::string::npos) << first.err;
  EXPECT_LT(balloonAt, clickAt);
}

} // namespace
} // namespace kestro::daemon_e2e
