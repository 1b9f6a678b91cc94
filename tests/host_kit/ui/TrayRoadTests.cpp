// A tray inside this test process, with the real services, against a real daemon that it
// starts itself (kestrow and kestro of this build, the relay simulator, the phone simulator).
#include <gtest/gtest.h>

#include <cstdlib>

#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/desktop/TrayController.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "support/QtTestApplication.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

class TrayRoad : public ::testing::Test {
protected:
  TrayRoad() {
    environment = {
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"PATH", System::environmentValue("PATH").value_or("/usr/bin:/bin")},
        {"KESTRO_RELAY_URL", relay.url()},
        {"KESTRO_NO_SCHEDULED_TASK", "1"},
        {"KESTRO_NO_APP_ENTRY", "1"},
        {"KESTRO_DOWNLOAD_BASE", "http://127.0.0.1:9"},
    };
    std::filesystem::create_directories(dir / "home");
    // The daemon the tray starts inherits this process's environment, as it would the logged-in
    // user's: it must be the test's.
    for (const auto &[name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  ~TrayRoad() override {
    if (InstanceLock::probe(paths().lockFileURL()).held) {
      kestro({"down"});
    }
  }

  std::string daemonLog() const {
    std::error_code ec;
    return std::filesystem::exists(paths().logFileURL(), ec)
               ? testing::readFile(paths().logFileURL())
               : "(no daemon.log)";
  }

  HostPaths paths() const { return HostPaths::forCurrentUser(environment); }

  // `kestro <words>` of this build with the test's environment only.
  testing::ToolRun kestro(const std::vector<std::string> &words) {
    std::vector<std::string> arguments = {"-i"};
    for (const auto &[name, value] : environment) {
      arguments.push_back(name + "=" + value);
    }
    arguments.push_back(testing::builtProgram("kestro").string());
    arguments.insert(arguments.end(), words.begin(), words.end());
    return testing::runTool("/usr/bin/env", arguments);
  }

  testing::RelaySimProcess relay;
  testing::TempDir dir{"kestro-tray-road"};
  Environment environment;
};

TEST_F(TrayRoad, StartsTheDaemonAndItsTooltipFollowsPairingAndTheEnd) {
  testing::qtApplication();
  auto services = std::make_shared<TrayServices>(TrayServices::forUser(paths(), environment));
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
