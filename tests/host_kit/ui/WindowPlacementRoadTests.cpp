// The tray's windows on a 1280 × 800 X screen with a 32-pixel panel along the bottom (Xvfb,
// trayer as the panel, the work area set as a window manager sets it): each window opens inside
// the available area, and Esc and Ctrl+W each close every window.
// Keys are typed with xdotool into the focused window; pictures of the screen are saved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/HomeWindow.hpp"
#include "host_kit/ui/PairingWindow.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "support/QtTestApplication.hpp"
#include "support/TempDir.hpp"
#include "support/XSession.hpp"

namespace kestro {
namespace {

constexpr int panel = 32;

QWidget *shown(const QString &title) {
  for (QWidget *widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowTitle() == title) {
      return widget;
    }
  }
  return nullptr;
}

TEST(WindowPlacementRoad, WindowsOpenAboveThePanelAndCloseByKey) {
  testing::XSession x(1280, 800);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.startBottomPanel(panel));
  for (const auto &[name, value] : x.environment(System::currentEnvironment())) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  testing::TempDir dir("kestro-placement");
  const Environment environment{{"HOME", (dir.path() / "home").string()},
                                {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
  for (const auto &[name, value] : environment) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  testing::qtApplication();
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  ASSERT_TRUE(testing::processEventsUntil([] {
    return QGuiApplication::primaryScreen()->availableGeometry() == QRect(0, 0, 1280, 800 - panel);
  })) << "the work area reached Qt";
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

  // A tray without a daemon: every window opens on its "not running" page.
  const HostPaths paths = HostPaths::forCurrentUser(environment);
  auto services = std::make_shared<TrayServices>();
  services->probeLock = [] { return InstanceLock::State{false, std::nullopt}; };
  services->send = [](const AdminRequest &, Duration) -> AdminResponse {
    throw std::runtime_error("no daemon");
  };
  services->startDaemon = [] { throw std::runtime_error("not in this test"); };
  services->waitForReady = [](Duration) { return std::optional<HostStatus>(); };
  services->availableUpdate = [](WallTime) { return std::optional<std::string>(); };
  services->sleep = [](Duration) {};
  services->clock = Clock::system();
  services->warn = [](const std::string &) {};
  auto session = TrayApp::start(paths, services, nullptr, false, false);

  // Each window, how it opens, and when its page has settled on what it shows without a daemon
  // (for the picture: the stopped page's log button, the pairing request's failure).
  struct Window {
    QString title;
    std::function<void()> open;
    std::function<bool(QWidget &)> settled;
  };
  const std::vector<Window> windows{
      {QStringLiteral("Kestro"), [&] { session->controller().windows().openHome(); },
       [](QWidget &window) { return dynamic_cast<HomeWindow &>(window).button(402) != nullptr; }},
      {QStringLiteral("Kestro 设置"),
       [&] { session->controller().windows().openSettings(std::nullopt); },
       [](QWidget &window) {
         return dynamic_cast<SettingsWindow &>(window).control(242) != nullptr;
       }},
      {QStringLiteral("配对手机 · Kestro"), [&] { session->openPairing(); },
       [](QWidget &window) {
         return dynamic_cast<PairingWindow &>(window).model().message() != "正在生成配对码…";
       }}};
  for (const auto &window : windows) {
    const std::string title = window.title.toStdString();
    for (const std::string &key : {std::string("Escape"), std::string("ctrl+w")}) {
      window.open();
      ASSERT_TRUE(testing::processEventsUntil([&] { return shown(window.title) != nullptr; }))
          << title;
      QWidget *widget = shown(window.title);
      QCoreApplication::processEvents();
      // Where the X server has it.
      const auto found = x.waitForWindow("^" + title + "$");
      ASSERT_TRUE(found) << title;
      const auto geometry = x.geometry(*found);
      ASSERT_TRUE(geometry) << title;
      const QRect onScreen(geometry->x, geometry->y, geometry->width, geometry->height);
      EXPECT_TRUE(available.contains(onScreen))
          << title << " at " << geometry->x << "," << geometry->y << " " << geometry->width << "×"
          << geometry->height;
      EXPECT_TRUE(available.contains(widget->frameGeometry())) << title;
      // Centred in the area (give or take the title bar a window manager would add).
      EXPECT_LE((onScreen.center() - available.center()).manhattanLength(), 40) << title;
      ASSERT_TRUE(testing::processEventsUntil([&] { return window.settled(*widget); })) << title;
      widget->repaint();
      QCoreApplication::processEvents();
      x.saveScreen(testing::screenshotFolder() /
                   ("placement-" + std::to_string(&window - windows.data()) + ".png"));

      // The key closes it.
      x.xdotool({"windowfocus", "--sync", *found});
      ASSERT_TRUE(testing::processEventsUntil([&] { return widget->isActiveWindow(); })) << title;
      x.xdotool({"key", "--clearmodifiers", key});
      EXPECT_TRUE(testing::processEventsUntil([&] { return shown(window.title) == nullptr; }))
          << title << " stays open after " << key;
    }
  }
  session.reset();
}

} // namespace
} // namespace kestro
