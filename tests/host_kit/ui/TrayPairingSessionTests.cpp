// The ways into the pairing window of a running tray (the home window's pairing button and the
// menu's pairing item) share one window; its requests go to the user's admin socket.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>

#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/HomeWindow.hpp"
#include "host_kit/ui/PairingWindow.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "platform/SystemSupport.hpp"
#include "support/QtTestApplication.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

QAction *pairingItem(QMenu &menu) {
  menu.popup(QPoint(40, 40));
  QCoreApplication::processEvents();
  menu.hide();
  for (QAction *action : menu.actions()) {
    if (action->text() == QStringLiteral("配对手机…")) {
      return action;
    }
  }
  return nullptr;
}

// The services of a tray whose daemon runs and answers every request with `send`; nothing is
// started, slept on, warned of or offered as an update.
std::shared_ptr<TrayServices> runningDaemon(decltype(TrayServices::send) send) {
  auto services = std::make_shared<TrayServices>();
  services->probeLock = [] { return InstanceLock::State{true, std::nullopt}; };
  services->send = std::move(send);
  services->startDaemon = [] {};
  services->waitForReady = [](Duration) { return std::optional<HostStatus>(); };
  services->availableUpdate = [](WallTime) { return std::optional<std::string>(); };
  services->sleep = [](Duration) {};
  services->clock = Clock::system();
  services->warn = [](const std::string &) {};
  return services;
}

TEST(TrayPairingSession, TheHomeWindowAndTheMenuOpenOneWindow) {
  testing::qtApplication();
  testing::TempDir home("kestro-tray-pairing");
  const HostPaths paths(Environment{}, home.path(), std::string("1000"));
  auto services = runningDaemon([](const AdminRequest &, Duration) {
    AdminResponse response = AdminResponse::success();
    HostStatus status;
    status.summary = "等待配对";
    response.status = status;
    return response;
  });
  auto session = TrayApp::start(paths, services, nullptr, false, true);

  HomeWindow *homeWindow = nullptr;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    for (auto *widget : QApplication::topLevelWidgets()) {
      if (auto *found = dynamic_cast<HomeWindow *>(widget); found && found->isVisible()) {
        homeWindow = found;
      }
    }
    return homeWindow && homeWindow->button(401);
  }));
  homeWindow->button(401)->click();
  QPointer<PairingWindow> window = PairingWindow::current();
  ASSERT_TRUE(window);
  // Nothing listens on the admin socket here: the request's failure is the headline.
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return window->model().message() != "正在生成配对码…"; }));
  const std::string failure = window->model().message();
  EXPECT_FALSE(window->copyButton().isEnabled());
  EXPECT_FALSE(window->regenerateButton().isVisible());

  // The menu's item brings the same window forward without a new request.
  QMenu *menu = nullptr;
  for (auto *widget : QApplication::topLevelWidgets()) {
    if (auto *found = qobject_cast<QMenu *>(widget);
        found && found->objectName() == "KestroTrayMenu") {
      menu = found;
    }
  }
  ASSERT_NE(menu, nullptr);
  QAction *pair = pairingItem(*menu);
  ASSERT_NE(pair, nullptr);
  pair->trigger();
  EXPECT_EQ(PairingWindow::current(), window.data());
  EXPECT_EQ(window->model().message(), failure);

  // Once closed, the item opens a new one, which asks again.
  window->close();
  ASSERT_TRUE(testing::processEventsUntil([&] { return !window; }));
  pairingItem(*menu)->trigger();
  ASSERT_NE(PairingWindow::current(), nullptr);
  EXPECT_EQ(PairingWindow::current()->model().message(), "正在生成配对码…");
}

// A daemon that stopped accepting: its admin socket listens, and its queue of connections not
// yet accepted is full.
TEST(TrayPairingSession, ADaemonThatStoppedAcceptingLeavesTheWindowWaitingNotTheTray) {
  testing::qtApplication();
  testing::TempDir home("kestro-tray-pairing");
  const HostPaths paths(Environment{}, home.path(), std::string("1000"));
  std::filesystem::create_directories(paths.adminSocketPath().parent_path());
  namespace asio = boost::asio;
  using local = asio::local::stream_protocol;
  asio::io_context io;
  local::acceptor stopped(io);
  stopped.open();
  stopped.bind(paths.adminSocketPath().native());
  stopped.listen(0);
  std::vector<local::socket> waiting;
  for (int tried = 0; tried < 64; ++tried) {
    local::socket socket(io);
    socket.open();
    socket.non_blocking(true);
    boost::system::error_code ec;
    socket.connect(paths.adminSocketPath().native(), ec);
    if (!ec) {
      socket.remote_endpoint(ec); // a refused attempt reads as connected, without a peer
    }
    if (ec) {
      break;
    }
    waiting.push_back(std::move(socket));
  }
  ASSERT_FALSE(waiting.empty());

  auto services =
      runningDaemon([](const AdminRequest &, Duration) { return AdminResponse::success(); });
  auto session = TrayApp::start(paths, services, nullptr, false, false);

  session->openPairing();
  QPointer<PairingWindow> window = PairingWindow::current();
  ASSERT_TRUE(window);
  // While the request waits, the tray's loop runs on and the window says what it waits for.
  bool ticked = false;
  QTimer::singleShot(0, [&] { ticked = true; });
  ASSERT_TRUE(testing::processEventsUntil([&] { return ticked; }));
  EXPECT_EQ(window->model().message(), "正在生成配对码…");
  // The attempt ends with the reason once its time is up.
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return window->model().message() != "正在生成配对码…"; }));
  EXPECT_EQ(window->model().message(),
            "连不上 " + paths.adminSocketPath().string() + "：" + System::errorMessage(EAGAIN));
  window->close();
  ASSERT_TRUE(testing::processEventsUntil([&] { return !window; }));
}

} // namespace
} // namespace kestro
