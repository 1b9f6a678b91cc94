// The tray's windows under a window manager (openbox) on a 1280 × 800 X screen with a 32-pixel
// panel along the bottom (Xvfb, trayer as the panel), at each scale: every window's frame, title
// bar included, opens inside the work area, every button can be brought into view inside it,
// Esc with a dropdown open closes only the dropdown, and Esc and Ctrl+W each close the window.
// Keys are typed with xdotool into the focused window; the frame is read from the window
// manager's _NET_FRAME_EXTENTS. Pictures of the screen are saved for people to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QWheelEvent>
#include <QWidget>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "ClipCheck.hpp"
#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/HomeWindow.hpp"
#include "host_kit/ui/PairingWindow.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/LoopThread.hpp"
#include "support/QtTestApplication.hpp"
#include "support/TempDir.hpp"
#include "support/XSession.hpp"

namespace kestro {
namespace {

constexpr int screenWidth = 1280, screenHeight = 800, panel = 32;
const QRect workArea(0, 0, screenWidth, screenHeight - panel);

QWidget *shown(const QString &title) {
  for (QWidget *widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowTitle() == title) {
      return widget;
    }
  }
  return nullptr;
}

// A daemon that answers with a paired host, two agents (one not found on this computer), one
// phone with a long name, its settings and a pairing offer.
AdminResponse answer(const AdminRequest &request) {
  HostStatus status;
  status.paired = true;
  status.connection = "connected";
  status.summary = "已连接";
  status.agentId = "a1b2c3d4e5";
  status.phones = 1;
  status.pairingStage = "idle";
  status.relayURL = "wss://relay.example.com";
  ConnectorStatus claude{"claude",     std::nullopt, "Claude Code",
                         false,        true,         "本机未检测到 Claude Code",
                         std::nullopt, std::nullopt};
  ConnectorStatus codex{"codex", std::nullopt, "Codex", true, true, "运行中", "ok", 2};
  status.connectors = {claude, codex};
  auto response = AdminResponse::success();
  const std::string kind(request.caseName());
  if (kind == "pair") {
    PairingInfo offer;
    offer.kind = "newPair";
    offer.code = "123456";
    // Ten minutes ahead, as a fresh code is, so the screenshots read as a person sees them.
    offer.expiresAt =
        ProtocolJSON::timestamp(std::chrono::system_clock::now() + std::chrono::minutes(10));
    offer.link = "https://relay.example.com/pair#k=0123456789abcdef0123456789abcdef";
    response.pairing = offer;
  } else if (kind == "phones") {
    response.phones = {PhoneInfo{"p1",
                                 "一台名字很长很长很长很长很长很长很长很长很长很长很长很长的手机",
                                 "2024-04-01T00:00:00Z", std::nullopt, 1}};
  } else if (kind == "settings") {
    HostSettings settings;
    settings.relayURL = status.relayURL;
    settings.projectsRoot = "/home/someone/KestroProjects";
    settings.defaultProjectsRoot = settings.projectsRoot;
    settings.codexHome = "/home/someone/.codex";
    settings.pollIntervalSeconds = 5;
    response.settings = settings;
  }
  response.status = status;
  return response;
}

// The window's frame on the screen in device pixels, once the window manager framed it and
// the X server has the window where Qt last put it.
std::optional<QRect> settledFrame(const testing::XSession &x, const std::string &id,
                                  const QWidget &window, double scale) {
  const auto extents = x.frameExtents(id);
  const auto client = x.geometry(id);
  if (!extents || !client) {
    return std::nullopt;
  }
  const QRect expected = window.geometry();
  const auto near = [scale](int device, int logical) {
    return std::abs(device - logical * scale) <= 2;
  };
  if (!near(client->x, expected.x()) || !near(client->y, expected.y()) ||
      !near(client->width, expected.width()) || !near(client->height, expected.height())) {
    return std::nullopt;
  }
  const auto [left, right, top, bottom] = *extents;
  return QRect(client->x - left, client->y - top, client->width + left + right,
               client->height + top + bottom);
}

std::string describe(const testing::XSession &x, const std::string &id, const QWidget &window) {
  std::ostringstream out;
  const auto extents = x.frameExtents(id);
  const auto client = x.geometry(id);
  if (extents) {
    out << "extents " << (*extents)[0] << " " << (*extents)[1] << " " << (*extents)[2] << " "
        << (*extents)[3];
  }
  if (client) {
    out << "; X client " << client->x << "," << client->y << " " << client->width << "×"
        << client->height;
  }
  const QRect qt = window.geometry();
  out << "; Qt " << qt.x() << "," << qt.y() << " " << qt.width() << "×" << qt.height();
  return out.str();
}

// The window's buttons and dropdowns that never came fully into its client area while its page
// was turned from top to bottom by the wheel.
std::vector<std::string> unreachableControls(QWidget &window) {
  auto *area = window.findChild<QScrollArea *>();
  QWidget *target = area ? area->viewport() : &window;
  const auto turn = [&](int delta) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
    QCoreApplication::processEvents();
  };
  for (int i = 0; i < 50; ++i) {
    turn(120);
  }
  std::map<QWidget *, std::string> present;
  std::set<QWidget *> reached;
  QImage before;
  for (int step = 0; step < 200; ++step) {
    for (QWidget *child : window.findChildren<QWidget *>()) {
      const bool control =
          qobject_cast<QAbstractButton *>(child) || qobject_cast<QComboBox *>(child);
      if (!control || !child->isVisibleTo(&window)) {
        continue;
      }
      const auto *button = qobject_cast<QAbstractButton *>(child);
      present.emplace(child, button ? button->text().toStdString() : "dropdown");
      const QRect inWindow(child->mapTo(&window, QPoint(0, 0)), child->size());
      if (window.rect().contains(inWindow)) {
        reached.insert(child);
      }
    }
    const QImage now = window.grab().toImage();
    if (now == before) {
      break; // the page moves no further
    }
    before = now;
    turn(-120);
  }
  std::vector<std::string> missed;
  for (const auto &[child, name] : present) {
    if (!reached.contains(child)) {
      missed.push_back(name);
    }
  }
  return missed;
}

class WindowPlacementRoad : public ::testing::TestWithParam<double> {
protected:
  // Checks the open window `title` on the screen and saves its picture as `name`.
  void check(const QString &title, const std::string &name) {
    const std::string what = title.toStdString() + " (" + name + ")";
    QWidget *widget = shown(title);
    ASSERT_NE(widget, nullptr) << what;
    const auto found = x->waitForWindow("^" + title.toStdString() + "$");
    ASSERT_TRUE(found) << what;
    // Settled: where Qt put it, the same in two readings apart, and in its place (on a busy
    // machine the window manager may take a while to carry out the window's last move), its
    // frame centred in the work area both ways.
    const auto centred = [&](const QRect &at) {
      return std::abs(at.center().x() - workArea.center().x()) <= 4 &&
             std::abs(at.center().y() - workArea.center().y()) <= 4;
    };
    const auto inPlace = [&](const QRect &at) { return workArea.contains(at) && centred(at); };
    std::optional<QRect> frame, last;
    testing::processEventsUntil([&] {
      last = frame;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      frame = settledFrame(*x, *found, *widget, scale);
      return frame && frame == last && inPlace(*frame);
    });
    ASSERT_TRUE(frame && frame == last)
        << what << ": never framed where Qt put it: " << describe(*x, *found, *widget);
    EXPECT_TRUE(workArea.contains(*frame))
        << what << " framed at " << frame->x() << "," << frame->y() << " " << frame->width() << "×"
        << frame->height();
    const auto extents = x->frameExtents(*found);
    EXPECT_GT((*extents)[2], 0) << what << ": no title bar";
    EXPECT_TRUE(centred(*frame)) << what << " framed at " << frame->x() << "," << frame->y();
    widget->repaint();
    QCoreApplication::processEvents();
    x->saveScreen(testing::screenshotFolder() / "window-road" / testing::scaleName(scale) /
                  (name + ".png"));
    EXPECT_EQ(unreachableControls(*widget), std::vector<std::string>()) << what;
  }

  // Focuses the window and types the key into it.
  void type(QWidget &widget, const std::string &key) {
    const auto found = x->waitForWindow("^" + widget.windowTitle().toStdString() + "$");
    ASSERT_TRUE(found);
    x->xdotool({"windowactivate", "--sync", *found});
    ASSERT_TRUE(testing::processEventsUntil([&] { return widget.isActiveWindow(); }));
    x->xdotool({"key", "--clearmodifiers", key});
  }

  const double scale = GetParam();
  std::unique_ptr<testing::XSession> x;
};

TEST_P(WindowPlacementRoad, EveryWindowFitsTheWorkAreaAndClosesByKey) {
  x = std::make_unique<testing::XSession>(screenWidth, screenHeight);
  ASSERT_TRUE(x->ok());
  // The panel first: the window manager then takes it in as a dock and keeps its strip free.
  ASSERT_TRUE(x->startPanel(testing::PanelEdge::bottom, panel));
  ASSERT_TRUE(x->startWindowManager());
  for (const auto &[name, value] : x->environment(System::currentEnvironment())) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  testing::TempDir dir("kestro-placement");
  const Environment environment{{"HOME", (dir.path() / "home").string()},
                                {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
  for (const auto &[name, value] : environment) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Qt starts once the window manager has set the work area, so that it reads it at its start.
  ASSERT_TRUE(testing::XSession::waitUntil([&] {
    const auto area = x->workArea();
    return area && area->height == workArea.height() && area->width == workArea.width();
  })) << "the window manager set the work area above the panel";
  testing::startAtScale(scale);
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  // Qt follows the work area through the root window's property changes. On a loaded machine it
  // has been seen to keep the whole screen although the property was set before it started; the
  // property is set again (to its own value) every two seconds to give it a change to follow.
  const auto qtHasWorkArea = [&] {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    return std::abs(available.height() * scale - workArea.height()) <= 2;
  };
  QElapsedTimer waited;
  waited.start();
  qint64 renewed = 0;
  while (!qtHasWorkArea() && waited.elapsed() < 20000) {
    if (waited.elapsed() - renewed >= 2000) {
      renewed = waited.elapsed();
      x->setWorkArea(0, 0, screenWidth, screenHeight - panel);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (!qtHasWorkArea()) {
    // What this road checks is the windows' placement within the area Qt knows; a Qt that never
    // learnt the area cannot show it.
    GTEST_SKIP() << "Qt did not take in the window manager's work area: it has "
                 << QGuiApplication::primaryScreen()->availableGeometry().height() << " of "
                 << QGuiApplication::primaryScreen()->geometry().height() << ", the window manager "
                 << (x->workArea() ? x->workArea()->height : -1);
  }

  // A daemon that answers with fixed values, on its lock and admin socket.
  const HostPaths paths = HostPaths::forCurrentUser(environment);
  InstanceLock lock(paths.lockFileURL(), std::chrono::seconds(1));
  testing::LoopThread daemonLoop;
  AdminServer daemon(
      paths.adminSocketPath(), daemonLoop.executor(),
      [](AdminRequest request) -> Awaitable<AdminResponse> { co_return answer(request); },
      AdminServer::Options{.clock = Clock::system()});
  daemon.start();
  auto services = std::make_shared<TrayServices>();
  services->probeLock = [&paths] { return InstanceLock::probe(paths.lockFileURL()); };
  services->send = [](const AdminRequest &request, Duration) { return answer(request); };
  services->startDaemon = [] {};
  services->waitForReady = [](Duration) {
    return answer(AdminRequest{AdminRequest::Status{}}).status;
  };
  services->availableUpdate = [](WallTime) { return std::optional<std::string>(); };
  services->sleep = [](Duration) {};
  services->clock = Clock::system();
  services->warn = [](const std::string &) {};
  auto session = TrayApp::start(paths, services, nullptr, false, false);

  // Home, then closed by each key in turn.
  const QString homeTitle = QStringLiteral("Kestro");
  for (const std::string key : {"Escape", "ctrl+w"}) {
    session->controller().windows().openHome();
    ASSERT_TRUE(testing::processEventsUntil([&] {
      auto *home = dynamic_cast<HomeWindow *>(shown(homeTitle));
      return home && home->model().pageState().loaded && home->model().pageState().status;
    }));
    check(homeTitle, "home");
    type(*shown(homeTitle), key);
    EXPECT_TRUE(testing::processEventsUntil([&] { return shown(homeTitle) == nullptr; }))
        << "home stays open after " << key;
  }

  // Settings, each pane in turn.
  const QString settingsTitle = QStringLiteral("Kestro 设置");
  session->controller().windows().openSettings(std::nullopt);
  ASSERT_TRUE(testing::processEventsUntil([&] {
    auto *window = SettingsWindow::current();
    return window && window->model().state().loaded && window->model().state().status &&
           !window->model().state().phones.empty();
  }));
  SettingsWindow &settings = *SettingsWindow::current();
  const std::vector<std::pair<SettingsPane, std::string>> panes{
      {SettingsPane::general(), "settings-general"},
      {SettingsPane::connector("claude"), "settings-claude"},
      {SettingsPane::connector("codex"), "settings-codex"},
      {SettingsPane::agents(), "settings-agents"},
      {SettingsPane::phone("p1"), "settings-phone"},
      {SettingsPane::about(), "settings-about"}};
  for (const auto &[pane, name] : panes) {
    settings.model().select(pane);
    QCoreApplication::processEvents();
    check(settingsTitle, name);
  }

  // The codex pane's dropdown open: Esc closes the list, not the window.
  settings.model().select(SettingsPane::connector("codex"));
  auto *interval = settings.findChild<QComboBox *>();
  ASSERT_NE(interval, nullptr);
  type(settings, "ctrl"); // focus the window
  interval->showPopup();
  ASSERT_TRUE(testing::processEventsUntil([] { return QApplication::activePopupWidget(); }));
  x->xdotool({"key", "--clearmodifiers", "Escape"});
  EXPECT_TRUE(testing::processEventsUntil([] { return !QApplication::activePopupWidget(); }));
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_NE(shown(settingsTitle), nullptr) << "Esc closed the window with its dropdown";
  type(settings, "Escape");
  EXPECT_TRUE(testing::processEventsUntil([&] { return shown(settingsTitle) == nullptr; }));

  // Pairing, with its offer's code.
  const QString pairingTitle = QStringLiteral("配对手机 · Kestro");
  session->openPairing();
  ASSERT_TRUE(testing::processEventsUntil([&] {
    return PairingWindow::current() && PairingWindow::current()->model().code().has_value();
  }));
  check(pairingTitle, "pairing");
  type(*PairingWindow::current(), "ctrl+w");
  EXPECT_TRUE(testing::processEventsUntil([&] { return shown(pairingTitle) == nullptr; }));

  // The tray menu, as a click on the icon at the panel's right end opens it.
  QMenu *menu = nullptr;
  for (QWidget *widget : QApplication::topLevelWidgets()) {
    // The icon's own menu; its submenus belong to it.
    if (auto *found = qobject_cast<QMenu *>(widget); found && !found->parentWidget()) {
      menu = found;
    }
  }
  ASSERT_NE(menu, nullptr);
  menu->popup(QPoint(std::lround((screenWidth - 8) / scale),
                     std::lround((screenHeight - panel / 2) / scale)));
  ASSERT_TRUE(testing::processEventsUntil([&] { return menu->isVisible(); }));
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // A popup may cover the panel (Qt's own rule for menus); it stays on the screen (give or take
  // a scaled pixel).
  const QRect onScreen(menu->geometry().topLeft() * scale, menu->geometry().size() * scale);
  EXPECT_TRUE(QRect(0, 0, screenWidth, screenHeight).adjusted(-2, -2, 2, 2).contains(onScreen))
      << "the menu reaches off the screen";
  x->saveScreen(testing::screenshotFolder() / "window-road" / testing::scaleName(scale) /
                "tray-menu.png");
  menu->hide();
  session.reset();
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(Scales, WindowPlacementRoad, ::testing::ValuesIn(testing::windowScales()),
                         [](const auto &info) { return testing::scaleName(info.param); });

} // namespace
} // namespace kestro
