#include <gtest/gtest.h>

#include <atomic>

#include <poll.h>
#include <sys/socket.h>

#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "platform/LocalSocket.hpp"
#include "support/QtTestApplication.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

// What neither test looks at: no daemon to start, no update, no waiting.
void quietRest(TrayServices &services) {
  services.startDaemon = [] {};
  services.waitForReady = [](Duration) { return std::optional<HostStatus>(); };
  services.availableUpdate = [](WallTime) { return std::optional<std::string>(); };
  services.sleep = [](Duration) {};
  services.clock = Clock::system();
  services.warn = [](const std::string &) {};
}

// A tray inside this test's QApplication, on real worker threads and the Qt event loop, with a
// daemon played by plain values.
TEST(TraySession, FollowsTheDaemonAndTakesCommandsFromASecondStart) {
  testing::qtApplication();
  testing::TempDir home("kestro-tray-session");
  const HostPaths paths(Environment{}, home.path(), std::string("1000"));
  // Shared with workers that may outlive the test body.
  auto connected = std::make_shared<std::atomic<bool>>(false);

  auto services = std::make_shared<TrayServices>();
  services->probeLock = [] { return InstanceLock::State{true, std::nullopt}; };
  services->send = [connected](const AdminRequest &, Duration) {
    AdminResponse response;
    response.ok = true;
    HostStatus status;
    status.paired = *connected;
    status.connection = *connected ? "connected" : "waitingForClaim";
    status.summary = *connected ? "已连接 1 台手机" : "等待手机扫码";
    response.status = status;
    return response;
  };
  quietRest(*services);

  auto instance = TrayInstance::acquire(paths);
  ASSERT_NE(instance, nullptr);
  auto session = TrayApp::start(paths, services, std::move(instance), false, false);
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return session->controller().state() == TrayState::attention; }));
  EXPECT_EQ(session->tooltip(), "Kestro · 等待手机扫码");

  *connected = true;
  session->controller().refresh();
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return session->controller().state() == TrayState::connected; }));
  EXPECT_EQ(session->tooltip(), "Kestro · 已连接 1 台手机");

  EXPECT_TRUE(TrayInstance::forward(paths, TrayInstance::Command::home));
  ASSERT_TRUE(testing::processEventsUntil([&] { return !session->windowRequests().empty(); }));
  EXPECT_EQ(session->windowRequests(), (std::vector<std::string>{"home"}));

  session->controller().notify("t", "x", SettingsPane::connector("acp:gemini"));
  session->controller().balloonClicked();
  EXPECT_EQ(session->windowRequests().back(), "settings:connector:acp:gemini");
}

// A peer of this user that connects and says nothing yet does not hold the tray: the tray takes
// it off the socket and goes on, and the line the peer sends afterwards still counts.
TEST(TraySession, APeerThatSaysNothingYetDoesNotHoldTheTray) {
  testing::qtApplication();
  testing::TempDir home("kestro-tray-silent");
  const HostPaths paths(Environment{}, home.path(), std::string("1000"));
  auto services = std::make_shared<TrayServices>();
  services->probeLock = [] { return InstanceLock::State{false, std::nullopt}; };
  services->stoppedOnPurpose = [] { return true; };
  quietRest(*services);

  auto instance = TrayInstance::acquire(paths);
  ASSERT_NE(instance, nullptr);
  const int listener = instance->listener();
  auto session = TrayApp::start(paths, services, std::move(instance), false, false);

  int error = 0;
  const FileDescriptor peer = System::connectLocalSocket(TrayInstance::socketFile(paths), error);
  ASSERT_TRUE(peer) << error;
  // The tray has taken the peer off the listening socket.
  ASSERT_TRUE(testing::processEventsUntil([&] {
    pollfd waiting{listener, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 0;
  }));
  const std::string line = "home\n";
  ASSERT_EQ(::send(peer.get(), line.data(), line.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(testing::processEventsUntil([&] { return !session->windowRequests().empty(); }));
  EXPECT_EQ(session->windowRequests(), (std::vector<std::string>{"home"}));

  // The next start's command is taken as before.
  EXPECT_TRUE(TrayInstance::forward(paths, TrayInstance::Command::settings));
  ASSERT_TRUE(testing::processEventsUntil([&] { return session->windowRequests().size() == 2; }));
  EXPECT_EQ(session->windowRequests().back(), "settings");
}

} // namespace
} // namespace kestro
