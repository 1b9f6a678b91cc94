// The tray on its road, under a private X server with a notification area: `kestrow tray`
// starts the daemon, its icon follows the pairing and the daemon's end, and a second start hands
// its option to the first. The icon's colour is read from a grab of the screen.
#include "DaemonTrayFixture.hpp"

namespace kestro::daemon_e2e {
namespace {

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
  // No agent on this computer: a few ready refreshes after the phone connects a balloon says so
  // for ten seconds; a click on it opens the settings at the agents page. It is looked for first,
  // before the icon's colour, so that a slow grab of the screen cannot outlast it.
  const auto balloon = trayWindowWider(200);
  ASSERT_TRUE(balloon) << "no balloon";
  ASSERT_TRUE(clickUntilLogged(
      tray, [&] { return trayWindowWider(200, std::chrono::seconds(1)); },
      "window request settings:agents"))
      << tray.errors();
  ASSERT_TRUE(iconBecomes(*icon, TrayState::connected)) << iconColour(*icon).value_or("none");
  x.saveScreen(testing::screenshotFolder() / "tray-connected.png");
  // A left click on the icon opens the home window.
  ASSERT_TRUE(clickUntilLogged(
      tray, [&] { return icon; }, "window request home"))
      << tray.errors();

  // The notification area restarts: the icon docks again in its state.
  x.stopTrayArea();
  ASSERT_TRUE(x.startTrayArea());
  const auto redocked = dockedIcon();
  ASSERT_TRUE(redocked) << "the icon did not dock again";
  ASSERT_TRUE(iconBecomes(*redocked, TrayState::connected));

  // A second start with an option hands it over and ends at once.
  const std::size_t homesBefore = occurrences(tray.errors(), "window request home");
  Outcome second = kestro({"tray", "--home"}, "kestrow");
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(logs(tray, "window request home", homesBefore)) << tray.errors();

  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  ASSERT_TRUE(iconBecomes(*redocked, TrayState::stopped)) << iconColour(*redocked).value_or("none");

  // The installer's way of closing the tray ends the first one.
  ASSERT_TRUE(TrayControl::closeRunningTray(HostPaths::forCurrentUser(environment)));
  const Outcome first = tray.wait();
  EXPECT_EQ(first.exitCode, 0);
  // The balloon's page came before the icon's click.
  EXPECT_LT(first.err.find("window request settings:agents"), first.err.find("window request home"))
      << first.err;
}

} // namespace
} // namespace kestro::daemon_e2e
