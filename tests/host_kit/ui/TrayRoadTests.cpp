// A tray inside this test process, with the real services, against a real daemon that it
// starts itself (kestrow and kestro of this build, the relay simulator, the phone simulator).
#include <gtest/gtest.h>

#include <cstdlib>

#include "TrayRoadFixture.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "support/QtTestApplication.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

TEST_F(TrayRoad, StartsTheDaemonAndItsTooltipFollowsPairingAndTheEnd) {
  testing::qtApplication();
  auto services = trayServices();
  std::vector<std::string> warnings;
  services->warn = [&warnings](const std::string &text) { warnings.push_back(text); };
  auto session = TrayApp::start(paths(), services, TrayInstance::acquire(paths()), false, false);
  TrayController &controller = session->controller();

  // Started and waiting for a phone.
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return controller.state() == TrayState::attention || !warnings.empty(); }));
  ASSERT_TRUE(warnings.empty()) << warnings.front() << "\n" << daemonLog();
  ASSERT_TRUE(controller.status());
  EXPECT_EQ(session->tooltip(), "Kestro · " + controller.status()->summary);

  const auto offer = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(offer.exitCode, 0) << offer.err;
  const auto claim = testing::runPhone({"claim", nlohmann::json::parse(offer.out)["link"],
                                        "--state", (dir / "phone").string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return controller.state() == TrayState::connected; }));
  const std::string summary = controller.status()->summary;
  EXPECT_FALSE(summary.empty());
  EXPECT_EQ(session->tooltip(), "Kestro · " + summary);

  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return controller.state() == TrayState::stopped; }));
  EXPECT_EQ(session->tooltip(), "Kestro · 后台没有在运行");
}

} // namespace
} // namespace kestro
