// The settings window on Qt's offscreen platform, its model on the UI thread's Asio loop with a
// scripted daemon and a virtual clock: the placeholder screens (saved as pictures, compared as
// structure), and how the child controls, the wheel, clicks and activation reach the model.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QWheelEvent>
#include <cstdlib>

#include "SettingsStructure.hpp"
#include "host_kit/desktop/common/IconGlyphs.hpp"
#include "host_kit/ui/QtAsioLoop.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "support/QtTestApplication.hpp"
#include "support/VirtualClock.hpp"
#include "support/XSession.hpp"
#include "support/fakes/FakeAdminDaemon.hpp"

namespace kestro {
namespace {

using testing::expectGolden;

ConnectorStatus connector(std::string kind, std::optional<std::string> id, std::string name,
                          bool available, bool enabled, std::optional<std::string> health) {
  ConnectorStatus c;
  c.kind = std::move(kind);
  c.connectorId = std::move(id);
  c.name = std::move(name);
  c.available = available;
  c.enabled = enabled;
  c.health = std::move(health);
  return c;
}

SettingsRow row(std::string title) {
  SettingsRow r;
  r.title = std::move(title);
  return r;
}

// The daemon as values behind a scripted admin client; time moves only when the test says.
struct Rig {
  testing::FakeAdminDaemon daemon;
  bool lockHeld = true;
  bool holdSettings = false;
  HostStatus status;
  std::vector<PhoneInfo> phones;
  std::vector<SettingsSection> general;
  std::vector<std::pair<int, std::optional<int>>> commands;
  int redetects = 0;
  std::unique_ptr<QtAsioLoop> loop;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  QPointer<SettingsWindow> window;

  Rig() {
    testing::qtApplication();
    loop = std::make_unique<QtAsioLoop>();
    status.summary = "已连接";
    daemon.reply = [this](const AdminRequest &request) -> std::optional<AdminResponse> {
      auto response = AdminResponse::success();
      if (request.caseName() == "settings") {
        if (holdSettings) {
          return std::nullopt;
        }
        response.settings = HostSettings();
        response.status = status;
      } else if (request.caseName() == "phones") {
        response.phones = phones;
      } else {
        response.status = status;
      }
      return response;
    };
  }

  ~Rig() {
    delete window.data();
    clock->cancelSleepers();
    loop->poll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    loop.reset();
  }

  SettingsWindowServices services() {
    SettingsWindowServices s;
    s.executor = loop->executor();
    s.clock = clock;
    s.send = daemon.sender();
    s.builders.general = [this](const HostStatus &) { return general; };
    s.builders.agents = [this](const HostStatus &) { return general; };
    s.builders.about = [] {
      SettingsRow app;
      app.app = true;
      app.title = "Kestro";
      app.bold = true;
      app.detail = "让手机看到并指挥这台电脑上的编程 Agent";
      SettingsRow version = row("版本");
      version.glyph = LayoutGlyph::info;
      version.value = "1.0.5";
      version.countsVersionTaps = true;
      return std::vector<SettingsSection>{
          SettingsSection{std::nullopt, {app}, std::nullopt},
          SettingsSection{"版本", {version}, "连按版本号五次可以打开开发者选项。"}};
    };
    s.daemonLockHeld = [this] { return lockHeld; };
    s.taskInstalled = []() -> Awaitable<bool> { co_return false; };
    s.trayAutostart = [] { return false; };
    s.redetectAutomatically = [this] { ++redetects; };
    s.controllerDaemonRunning = [] { return true; };
    s.startingDaemon = [] { return false; };
    s.command = [this](int id, std::optional<int> selection) {
      commands.emplace_back(id, selection);
    };
    return s;
  }

  SettingsWindow &open(std::optional<SettingsPane> pane = std::nullopt) {
    window = SettingsWindow::open(services(), std::move(pane));
    settle();
    return *window;
  }

  // Runs the loop until the window's first load (and the logon unit's answer) arrived.
  void settle() {
    EXPECT_TRUE(testing::processEventsUntil([&] {
      const auto &model = window->model();
      return holdSettings ? daemon.count("settings") > 0
                          : model.state().loaded && model.taskInstalled().has_value();
    }));
  }

  // Time passes on the virtual clock; what it wakes runs on the Qt loop.
  void pass(Duration span) {
    clock->advance(span);
    loop->poll();
  }
};

TEST(SettingsWindowScreens, LoadingThenStoppedWithAndWithoutAbout) {
  Rig rig;
  rig.holdSettings = true;
  auto &window = rig.open();
  EXPECT_EQ(window.windowTitle().toStdString(), "Kestro 设置");
  EXPECT_EQ(window.size(), QSize(820, 600));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  expectGolden(window, "settings-loading");
  window.close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(SettingsWindow::current(), nullptr);

  rig.holdSettings = false;
  rig.lockHeld = false;
  auto &stopped = rig.open();
  expectGolden(stopped, "settings-stopped");
  auto *log = qobject_cast<QPushButton *>(stopped.control(242));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->text().toStdString(), "打开日志");
  log->click();
  EXPECT_EQ(rig.commands, (std::vector<std::pair<int, std::optional<int>>>{{242, std::nullopt}}));

  // The about pane keeps the stopped row, without its button, above the about sections.
  SettingsWindow::open(rig.services(), SettingsPane::about());
  EXPECT_EQ(SettingsWindow::current(), &stopped);
  expectGolden(stopped, "settings-stopped-about");
  EXPECT_EQ(stopped.control(242), nullptr);
}

TEST(SettingsWindowScreens, PanesWhoseConnectorOrPhoneIsGone) {
  Rig rig;
  rig.status.connectors = {
      connector("codex", std::nullopt, "Codex", true, true, std::nullopt),
      connector("acp", "gemini", "gemini", true, true, "degraded"),
      connector("claude", std::nullopt, "Claude Code", false, true, std::nullopt),
  };
  auto &window = rig.open(SettingsPane::connector("acp:kimi"));
  expectGolden(window, "settings-connector-gone");

  rig.status.paired = true;
  rig.status.phones = 1;
  PhoneInfo phone;
  phone.id = "p1";
  phone.name = "Pixel 8";
  rig.phones = {phone};
  window.model().reload();
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return window.model().state().phones.size() == 1; }));
  window.model().select(SettingsPane::phone("p0"));
  expectGolden(window, "settings-phone-gone");
}

TEST(SettingsWindowScreens, ScaledByOneAndAHalf) {
  ::setenv("QT_SCALE_FACTOR", "1.5", 1);
  Rig rig;
  rig.lockHeld = false;
  auto &window = rig.open();
  EXPECT_EQ(window.size(), QSize(820, 600)) << "logical pixels stay the same";
  const QPixmap picture = window.grab();
  EXPECT_EQ(picture.width(), 1230);
  EXPECT_EQ(picture.height(), 900);
  expectGolden(window, "settings-scaled");
}

// Two sections of rows with controls, long enough to scroll.
std::vector<SettingsSection> controlPage(SettingsControl first) {
  SettingsSection top{"通用", {row("a"), row("b")}, std::nullopt};
  top.rows[0].controls = {std::move(first)};
  top.rows[1].controls = {SettingsControl::combo(222, {"3 秒", "7 秒"}, 1),
                          SettingsControl::checkbox(212, true)};
  SettingsSection filler{"更多", {}, std::nullopt};
  for (int i = 0; i < 14; ++i) {
    filler.rows.push_back(row("row " + std::to_string(i)));
  }
  filler.rows.back().controls = {SettingsControl::button(262, "隐藏", false)};
  return {top, filler};
}

TEST(SettingsWindowControls, KeptByIdAndKindAndMovedWithThePage) {
  Rig rig;
  rig.general = controlPage(SettingsControl::button(240, "检查更新"));
  auto &window = rig.open();
  expectGolden(window, "settings-controls");
  QPointer<QPushButton> check = qobject_cast<QPushButton *>(window.control(240));
  auto *combo = qobject_cast<QComboBox *>(window.control(222));
  auto *box = qobject_cast<QCheckBox *>(window.control(212));
  QPointer<QPushButton> hide = qobject_cast<QPushButton *>(window.control(262));
  ASSERT_TRUE(check && combo && box && hide);
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_TRUE(box->isChecked());
  EXPECT_FALSE(hide->isEnabled());
  const auto placed = window.model().layout().controls;
  ASSERT_EQ(placed.size(), 4u);
  // The check box is the rightmost of its row: placed first, 20 wide, 14 inside the card.
  EXPECT_EQ(placed[1].first.id, 212);
  EXPECT_EQ(box->geometry(), QRect(792 - 14 - 20, placed[1].second.top, 20, 20));
  EXPECT_EQ(combo->geometry().width(), 96);
  EXPECT_EQ(combo->geometry().right() + 1, box->geometry().left() - 8);

  // A notch down moves every control up with the page; the same widgets stay.
  const int before = check->y();
  QWheelEvent notch(QPointF(400, 300), QPointF(400, 300), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&window, &notch);
  ASSERT_EQ(window.model().scroll(), 48);
  EXPECT_EQ(window.control(240), check);
  EXPECT_EQ(check->y(), before - 48);

  // The same id as another kind is a new widget of that kind; an id no longer placed goes.
  rig.general = controlPage(SettingsControl::checkbox(240, false));
  rig.general[1].rows.back().controls.clear();
  window.model().relayout();
  EXPECT_NE(qobject_cast<QCheckBox *>(window.control(240)), nullptr);
  EXPECT_EQ(window.control(262), nullptr);
  EXPECT_EQ(window.control(222), combo);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(check.isNull() && hide.isNull());
  EXPECT_EQ(window.control(240)->y(), placed[0].second.top + (30 - 20) / 2 - 48);

  // Using a control reaches the page's commands; a combo box tells its new choice.
  combo->setCurrentIndex(0);
  emit combo->activated(0);
  qobject_cast<QCheckBox *>(window.control(240))->click();
  EXPECT_EQ(rig.commands,
            (std::vector<std::pair<int, std::optional<int>>>{{222, 0}, {240, std::nullopt}}));
  // A refresh that brings the same choices keeps the combo box as the user left it.
  window.model().relayout();
  EXPECT_EQ(combo->count(), 2);
}

TEST(SettingsWindowControls, ClicksWheelAndActivationReachTheModel) {
  Rig rig;
  rig.status.connectors = {connector("codex", std::nullopt, "Codex", true, true, std::nullopt)};
  rig.general = {SettingsSection{std::nullopt, {row("short")}, std::nullopt}};
  auto &window = rig.open();

  // A short page does not scroll.
  QWheelEvent notch(QPointF(400, 300), QPointF(400, 300), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&window, &notch);
  EXPECT_EQ(window.model().scroll(), 0);

  // The sidebar entry of the connector (below "通用" and the header) selects its pane.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(60, 90), QPointF(60, 90), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &press);
  EXPECT_EQ(window.model().state().pane, SettingsPane::connector("codex"));

  // Activation looks for new agents on the agents pane only.
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(&window, &activate);
  EXPECT_EQ(rig.redetects, 0);
  SettingsWindow::open(rig.services(), SettingsPane::agents());
  QCoreApplication::sendEvent(&window, &activate);
  EXPECT_EQ(rig.redetects, 1);

  // The status poll runs on the injected clock: the daemon stops, the page follows.
  rig.lockHeld = false;
  rig.pass(std::chrono::seconds(3));
  ASSERT_TRUE(testing::processEventsUntil([&] { return window.control(242) != nullptr; }));
  EXPECT_FALSE(window.model().state().daemonRunning);
}

} // namespace
} // namespace kestro
