// The tray's windows under a window manager on an X screen with a 32-pixel panel (Xvfb, trayer as
// the panel), across desks that between them try both window managers (openbox, xfwm4), the
// panel at the bottom and at the top, screens of 1280 × 800 and 1024 × 600, every scale from 1 to
// 2 and a dark platform theme (qt6ct's "darker" palette): every window's frame, title bar
// included, opens inside the work area to the pixel; every control can be brought whole into view
// by the wheel and reached by Tab, the settings sidebar's every pane (fourteen agents and a phone)
// by the wheel and a click and by the arrow keys; every text is whole or ends in an ellipsis; the
// controls stay light under the dark theme; the QR code is whole in view and reads back from the
// screen; Esc with a dropdown open closes only the dropdown, and Esc and Ctrl+W each close the
// window. Keys that close windows are typed with xdotool into the focused window; the frame is
// read from the window manager's _NET_FRAME_EXTENTS. Pictures of the screen are saved for people
// to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMenu>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

#include "ClipCheck.hpp"
#include "WindowRoadChecks.hpp"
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

constexpr int panel = 32;
const std::string pairingLink = "https://relay.example.com/pair#k=0123456789abcdef0123456789abcdef";

struct Desk {
  testing::WindowManager manager = testing::WindowManager::openbox;
  testing::PanelEdge edge = testing::PanelEdge::bottom;
  int width = 1280, height = 800;
  double scale = 1;
  bool dark = false;
};

// Each window manager, panel edge, screen and scale on several desks and the dark theme on three,
// in pairs that have gone wrong before (1.75 and the top panel at 1.5, the header at 1024 × 600
// and 1.25, the QR code at 2 on 1280 × 800), without trying every combination.
const std::vector<Desk> &desks() {
  using testing::PanelEdge;
  using testing::WindowManager;
  static const std::vector<Desk> all{
      {WindowManager::openbox, PanelEdge::bottom, 1280, 800, 1.0, false},
      {WindowManager::openbox, PanelEdge::bottom, 1280, 800, 1.25, false},
      {WindowManager::openbox, PanelEdge::top, 1280, 800, 1.5, false},
      {WindowManager::openbox, PanelEdge::bottom, 1280, 800, 1.75, false},
      {WindowManager::openbox, PanelEdge::bottom, 1280, 800, 2.0, false},
      {WindowManager::xfwm4, PanelEdge::bottom, 1024, 600, 1.25, false},
      {WindowManager::xfwm4, PanelEdge::top, 1280, 800, 1.5, false},
      {WindowManager::xfwm4, PanelEdge::top, 1024, 600, 1.75, false},
      {WindowManager::xfwm4, PanelEdge::bottom, 1280, 800, 1.0, true},
      {WindowManager::openbox, PanelEdge::top, 1024, 600, 1.5, true},
      {WindowManager::xfwm4, PanelEdge::bottom, 1280, 800, 2.0, true},
      {WindowManager::openbox, PanelEdge::bottom, 1024, 600, 2.0, false},
  };
  return all;
}

std::string deskName(const Desk &desk) {
  std::string name = desk.manager == testing::WindowManager::openbox ? "openbox" : "xfwm4";
  name += desk.edge == testing::PanelEdge::top ? "_top_" : "_bottom_";
  name += std::to_string(desk.width) + "x" + std::to_string(desk.height) + "_" +
          testing::scaleName(desk.scale);
  return desk.dark ? name + "_dark" : name;
}

// How a desk is named in the test's output.
void PrintTo(const Desk &desk, std::ostream *out) { *out << deskName(desk); }

QWidget *shown(const QString &title) {
  for (QWidget *widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowTitle() == title) {
      return widget;
    }
  }
  return nullptr;
}

// A daemon that answers with a paired host, fourteen agents (one not found on this computer, one
// with a long name), one phone with a long name, its settings and a pairing offer.
// While set, the offer waits for its first phone (the home window's banner and its button).
std::atomic<bool> firstPhoneAwaited{false};

AdminResponse answer(const AdminRequest &request) {
  const bool awaiting = firstPhoneAwaited;
  HostStatus status;
  status.paired = true;
  status.connection = "connected";
  status.summary = awaiting ? "等待手机扫码…" : "已连接";
  status.agentId = "a1b2c3d4e5";
  status.phones = awaiting ? 0 : 1;
  status.pairingStage = awaiting ? "awaitingClaim" : "idle";
  status.relayURL = "wss://relay.example.com";
  ConnectorStatus claude{"claude",     std::nullopt, "Claude Code",
                         false,        true,         "本机未检测到 Claude Code",
                         std::nullopt, std::nullopt};
  ConnectorStatus codex{"codex", std::nullopt, "Codex", true, true, "运行中", "ok", 2};
  status.connectors = {claude, codex};
  for (int i = 0; i < 12; ++i) {
    const std::string name =
        i == 0 ? "一个名字很长很长很长很长很长很长的 ACP Agent" : "ACP Agent " + std::to_string(i);
    status.connectors.push_back(
        ConnectorStatus{"acp", "agent" + std::to_string(i), name, true, true, "可用", "ok", 0});
  }
  auto response = AdminResponse::success();
  const std::string kind(request.caseName());
  if (kind == "pair") {
    PairingInfo offer;
    offer.kind = "newPair";
    offer.code = "123456";
    // Ten minutes ahead, as a fresh code is, so the screenshots read as a person sees them.
    offer.expiresAt =
        ProtocolJSON::timestamp(std::chrono::system_clock::now() + std::chrono::minutes(10));
    offer.link = pairingLink;
    response.pairing = offer;
  } else if (kind == "phones" && awaiting) {
    response.phones = std::vector<PhoneInfo>{};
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

class WindowPlacementRoad : public ::testing::TestWithParam<Desk> {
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
        << frame->height() << " in " << workArea.y() << "–" << workArea.bottom() + 1;
    const auto extents = x->frameExtents(*found);
    EXPECT_GT((*extents)[2], 0) << what << ": no title bar";
    EXPECT_TRUE(centred(*frame)) << what << " framed at " << frame->x() << "," << frame->y();
    widget->repaint();
    QCoreApplication::processEvents();
    screen = shots / (name + ".png");
    x->saveScreen(screen);
    const std::vector<std::string> none;
    EXPECT_EQ(testing::doubledButtons(*widget), none) << what;
    EXPECT_EQ(testing::clippedButtons(*widget, scale), none) << what;
    EXPECT_EQ(testing::darkControls(*widget), none) << what;
    EXPECT_EQ(testing::unreachableByMouse(*widget), none) << what;
    EXPECT_EQ(testing::unreachableByKeyboard(*widget), none) << what;
  }

  // Every text the window painted last is whole or ends in an ellipsis.
  void expectWholeTexts(const std::vector<DrawnLabel> &labels, const std::string &what) {
    widgetPainted();
    EXPECT_EQ(testing::clippedLabels(labels, scale), std::vector<std::string>()) << what;
  }

  static void widgetPainted() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }

  // Focuses the window and types the key into it.
  void type(QWidget &widget, const std::string &key) {
    const auto found = x->waitForWindow("^" + widget.windowTitle().toStdString() + "$");
    ASSERT_TRUE(found);
    x->xdotool({"windowactivate", "--sync", *found});
    ASSERT_TRUE(testing::processEventsUntil([&] { return widget.isActiveWindow(); }));
    x->xdotool({"key", "--clearmodifiers", key});
  }

  const Desk desk = GetParam();
  const double scale = desk.scale;
  QRect workArea;
  std::filesystem::path shots = testing::screenshotFolder() / "window-road" / deskName(desk);
  std::filesystem::path screen; // the last picture of the screen
  std::unique_ptr<testing::XSession> x;
};

TEST_P(WindowPlacementRoad, EveryWindowFitsTheWorkAreaAndIsReachable) {
  x = std::make_unique<testing::XSession>(desk.width, desk.height);
  ASSERT_TRUE(x->ok());
  // The panel first: the window manager then takes it in as a dock and keeps its strip free.
  ASSERT_TRUE(x->startPanel(desk.edge, panel));
  ASSERT_TRUE(x->startWindowManager(desk.manager));
  const testing::WindowGeometry area = x->workAreaBeside(desk.edge, panel);
  workArea = QRect(area.x, area.y, area.width, area.height);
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
  if (desk.dark) {
    // qt6ct's own dark colour scheme, as a person who picked it has it.
    std::filesystem::create_directories(dir.path() / "config" / "qt6ct");
    std::ofstream(dir.path() / "config" / "qt6ct" / "qt6ct.conf")
        << "[Appearance]\ncustom_palette=true\n"
           "color_scheme_path=/usr/share/qt6ct/colors/darker.conf\nstyle=Fusion\n";
  }
  // Qt starts once the window manager has set the work area, so that it reads it at its start.
  ASSERT_TRUE(testing::XSession::waitUntil([&] {
    const auto now = x->workArea();
    return now && now->y == area.y && now->height == area.height && now->width == area.width;
  })) << "the window manager set the work area beside the panel";
  testing::startAtScale(scale, desk.dark ? "qt6ct" : "");
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  if (desk.dark) {
    ASSERT_LT(QApplication::palette().color(QPalette::Window).lightness(), 100)
        << "the dark theme's palette took";
  }
  // Qt follows the work area through the root window's property changes. On a loaded machine it
  // has been seen to keep the whole screen although the property was set before it started; the
  // property is set again (to its own value) every two seconds to give it a change to follow.
  const auto qtHasWorkArea = [&] {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    return std::abs(available.height() * scale - area.height) <= 2 &&
           std::abs(available.y() * scale - area.y) <= 2;
  };
  QElapsedTimer waited;
  waited.start();
  qint64 renewed = 0;
  while (!qtHasWorkArea() && waited.elapsed() < 20000) {
    if (waited.elapsed() - renewed >= 2000) {
      renewed = waited.elapsed();
      x->setWorkArea(area.x, area.y, area.width, area.height);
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

  // Home, then closed by each key in turn; the second time with its banner for the first phone
  // (its detail wraps in a narrow window) and the banner's button.
  const QString homeTitle = QStringLiteral("Kestro");
  for (const std::string key : {"Escape", "ctrl+w"}) {
    firstPhoneAwaited = key == "ctrl+w";
    session->controller().windows().openHome();
    ASSERT_TRUE(testing::processEventsUntil([&] {
      auto *home = dynamic_cast<HomeWindow *>(shown(homeTitle));
      return home && home->model().pageState().loaded && home->model().pageState().status;
    }));
    check(homeTitle, firstPhoneAwaited ? "home-awaiting" : "home");
    auto *home = dynamic_cast<HomeWindow *>(shown(homeTitle));
    EXPECT_EQ(home->button(401) != nullptr, firstPhoneAwaited.load()) << "the banner's button";
    home->repaint();
    expectWholeTexts(home->labels(), "home");
    type(*home, key);
    EXPECT_TRUE(testing::processEventsUntil([&] { return shown(homeTitle) == nullptr; }))
        << "home stays open after " << key;
  }
  firstPhoneAwaited = false;

  // Settings: every pane of its sidebar reached by the wheel and a click and by the keys, then
  // a few panes in turn.
  const QString settingsTitle = QStringLiteral("Kestro 设置");
  session->controller().windows().openSettings(std::nullopt);
  ASSERT_TRUE(testing::processEventsUntil([&] {
    auto *window = SettingsWindow::current();
    return window && window->model().state().loaded && window->model().state().status &&
           !window->model().state().phones.empty();
  }));
  SettingsWindow &settings = *SettingsWindow::current();
  check(settingsTitle, "settings-general");
  EXPECT_GT(settings.model().sidebarHeight(), settings.height()) << "the sidebar scrolls";
  EXPECT_EQ(testing::unreachableSidebarPanes(settings), std::vector<std::string>());
  const std::vector<std::pair<SettingsPane, std::string>> panes{
      {SettingsPane::general(), "settings-general"},
      {SettingsPane::connector("claude"), "settings-claude"},
      {SettingsPane::connector("codex"), "settings-codex"},
      {SettingsPane::connector("acp:agent0"), "settings-acp"},
      {SettingsPane::agents(), "settings-agents"},
      {SettingsPane::phone("p1"), "settings-phone"},
      {SettingsPane::about(), "settings-about"}};
  for (const auto &[pane, name] : panes) {
    settings.model().select(pane);
    QCoreApplication::processEvents();
    check(settingsTitle, name);
    settings.model().scrollTo(0);
    settings.repaint();
    expectWholeTexts(settings.labels(), name);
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

  // Pairing, with its offer's code: the QR square whole in the window as it opens, and read
  // back from the screen.
  const QString pairingTitle = QStringLiteral("配对手机 · Kestro");
  session->openPairing();
  ASSERT_TRUE(testing::processEventsUntil([&] {
    return PairingWindow::current() && PairingWindow::current()->model().code().has_value();
  }));
  check(pairingTitle, "pairing");
  PairingWindow &pairing = *PairingWindow::current();
  // The page back at its top, as the window opens.
  for (int i = 0; i < 50; ++i) {
    testing::turnWheel(*pairing.findChild<QScrollArea *>()->viewport(), 120);
  }
  EXPECT_TRUE(pairing.rect().contains(pairing.qrSquare()))
      << "the QR code at " << pairing.qrSquare().y() << "–" << pairing.qrSquare().bottom()
      << " in a window " << pairing.height() << " high";
  pairing.repaint();
  expectWholeTexts(pairing.labels(), "pairing");
  x->saveScreen(screen);
  const auto client = x->geometry(*x->waitForWindow("^" + pairingTitle.toStdString() + "$"));
  ASSERT_TRUE(client);
  EXPECT_EQ(testing::decodeQRIn(screen, QRect(client->x, client->y, client->width, client->height)),
            pairingLink);
  type(pairing, "ctrl+w");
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
  const int panelMiddle =
      desk.edge == testing::PanelEdge::top ? panel / 2 : desk.height - panel / 2;
  menu->popup(QPoint(std::lround((desk.width - 8) / scale), std::lround(panelMiddle / scale)));
  ASSERT_TRUE(testing::processEventsUntil([&] { return menu->isVisible(); }));
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // A popup may cover the panel (Qt's own rule for menus); it stays on the screen (give or take
  // a scaled pixel), and long names do not widen it past a sane width.
  const QRect onScreen(menu->geometry().topLeft() * scale, menu->geometry().size() * scale);
  EXPECT_TRUE(QRect(0, 0, desk.width, desk.height).adjusted(-2, -2, 2, 2).contains(onScreen))
      << "the menu reaches off the screen";
  EXPECT_LT(menu->width(), 600);
  EXPECT_EQ(testing::darkControls(*menu), std::vector<std::string>());
  EXPECT_GT(testing::meanLightness(*menu), 150) << "the menu is drawn light";
  x->saveScreen(shots / "tray-menu.png");
  menu->hide();
  session.reset();
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(Desks, WindowPlacementRoad, ::testing::ValuesIn(desks()),
                         [](const auto &info) { return deskName(info.param); });

} // namespace
} // namespace kestro
