// The tray's menu and pairing window in an in-process tray with the real services against a
// real daemon: the menu offers pairing, the window's QR code is read back from its picture and
// claimed by the phone simulator, the window says so and closes itself, and the next menu lists
// the phone; a connector is switched off from its submenu.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>

#include "QRDecoding.hpp"
#include "TrayRoadFixture.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/PairingWindow.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "host_kit/ui/TrayMenuView.hpp"
#include "support/QtTestApplication.hpp"
#include "support/XSession.hpp"

namespace kestro {
namespace {

class PairingRoad : public TrayRoad {
protected:
  PairingRoad() {
    // Pi is installed: its agent folder and a `pi` program on PATH.
    std::filesystem::create_directories(dir / "home" / ".pi" / "agent");
    auto pi = dir.write("bin/pi", "#!/bin/sh\necho 0.1.0\n");
    std::filesystem::permissions(pi, std::filesystem::perms::owner_all);
    environment["PATH"] = (dir / "bin").string() + ":" + environment["PATH"];
    for (const auto &[name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // The tray icon's context menu, which the tray made.
  static QMenu *trayMenu() {
    for (auto *widget : QApplication::topLevelWidgets()) {
      if (auto *menu = qobject_cast<QMenu *>(widget);
          menu && menu->objectName() == "KestroTrayMenu") {
        return menu;
      }
    }
    return nullptr;
  }

  // Opens the menu as the notification area would, and closes it again: the actions stay.
  static void openMenu(QMenu &menu) {
    menu.popup(QPoint(40, 40));
    QCoreApplication::processEvents();
    menu.hide();
  }

  static QAction *item(const QMenu &menu, const std::string &text) {
    for (QAction *action : menu.actions()) {
      if (action->text().toStdString() == text) {
        return action;
      }
    }
    return nullptr;
  }

  static bool listsPhone(const QMenu &menu, const std::string &name) {
    for (const QAction *action : menu.actions()) {
      if (action->text().toStdString().starts_with(name + "\t") && menuActionId(*action) >= 2000 &&
          menuActionId(*action) < 3000) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(PairingRoad, TheMenuPairsAPhoneThroughTheWindowsQRCodeAndSwitchesAConnectorOff) {
  testing::qtApplication();
  auto services = trayServices();
  std::vector<std::string> warnings;
  services->warn = [&warnings](const std::string &text) { warnings.push_back(text); };
  auto session = TrayApp::start(paths(), services, TrayInstance::acquire(paths()), false, false);
  TrayController &controller = session->controller();
  QMenu *menu = trayMenu();
  ASSERT_NE(menu, nullptr);

  // A ready daemon without a phone: the menu offers pairing.
  QAction *pair = nullptr;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    openMenu(*menu);
    pair = item(*menu, "配对手机…");
    return (pair && pair->isEnabled()) || !warnings.empty();
  }));
  ASSERT_TRUE(warnings.empty()) << warnings.front() << "\n" << daemonLog();
  pair->trigger();

  QPointer<PairingWindow> window = PairingWindow::current();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowTitle().toStdString(), "配对手机 · Kestro");
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().code().has_value(); }))
      << window->model().message() << "\n"
      << daemonLog();
  // The phone scans the window's picture.
  const auto link = testing::decodeQR(*window, "pairing-road");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, window->model().pairing()->link);
  const auto claim =
      testing::runPhone({"claim", *link, "--state", (dir / "phone").string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;

  // A poll sees the claim: the window says so, a balloon too, and it closes itself.
  // (The model is held here, so it can be read even when a slow loop sees the window closed.)
  const auto model = PairingWindowModel::current();
  ASSERT_EQ(model.get(), &window->model());
  ASSERT_TRUE(testing::processEventsUntil([&] { return model->finished(); }));
  EXPECT_EQ(model->message(), "已配对。手机上现在能看到这台电脑了。");
  EXPECT_FALSE(model->code());
  const auto balloons = session->balloons();
  EXPECT_NE(std::find(balloons.begin(), balloons.end(), "已配对。手机上现在能看到这台电脑了。"),
            balloons.end());
  ASSERT_TRUE(testing::processEventsUntil([&] { return !window; }));
  EXPECT_EQ(PairingWindow::current(), nullptr);
  // The link carries the key: no log holds it.
  int logs = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file() && entry.path().extension() == ".log") {
      ++logs;
      EXPECT_EQ(testing::readFile(entry.path()).find(*link), std::string::npos) << entry.path();
    }
  }
  EXPECT_GT(logs, 0);
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return controller.state() == TrayState::connected; }));

  // The next menus list the phone and offer pairing another.
  ASSERT_TRUE(testing::processEventsUntil([&] {
    openMenu(*menu);
    return item(*menu, "已配对设备") && listsPhone(*menu, "Pixel") && item(*menu, "再配一台手机…");
  }));
  EXPECT_EQ(item(*menu, "配对手机…"), nullptr);

  // Pi's submenu: "启用" is checked; choosing it switches Pi off in the daemon.
  QAction *enable = nullptr;
  for (QAction *action : menu->actions()) {
    if (action->menu() && action->text().startsWith("Pi\t")) {
      enable = item(*action->menu(), "启用");
    }
  }
  ASSERT_NE(enable, nullptr) << daemonLog();
  EXPECT_TRUE(enable->isChecked());
  std::string status = kestro({"status"}).out;
  EXPECT_NE(status.find("● Pi (pi) — "), std::string::npos) << status;
  enable->trigger();
  EXPECT_TRUE(controller.busy());
  ASSERT_TRUE(testing::processEventsUntil([&] { return !controller.busy(); }));
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_TRUE(testing::XSession::waitUntil([&] {
    status = kestro({"status"}).out;
    return status.find("○ Pi (pi) — 已停用") != std::string::npos;
  })) << status;
}

} // namespace
} // namespace kestro
