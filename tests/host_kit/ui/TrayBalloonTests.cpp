#include <gtest/gtest.h>

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "host_kit/ui/QtTrayIcon.hpp"
#include "platform/Environment.hpp"
#include "support/ProgramRun.hpp"
#include "support/QtTestApplication.hpp"
#include "support/TempDir.hpp"
#include "support/XSession.hpp"

namespace kestro {
namespace {

// A session bus of the test's own, ended with it.
class PrivateSessionBus {
public:
  explicit PrivateSessionBus(const std::filesystem::path &folder)
      : address("unix:path=" + (folder / "bus").string()) {
    auto started = testing::runProgram(
        {"/usr/bin/dbus-daemon", "--session", "--fork", "--address=" + address, "--print-pid=1"});
    if (started.exitCode == 0) {
      pid = std::atoi(started.output.c_str());
    }
  }
  ~PrivateSessionBus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
    }
  }

  std::string address;
  int pid = 0;
};

// One object of the stand-in desktop, answering on its own thread as a desktop's services do.
class DesktopObject : public QDBusVirtualObject {
public:
  using Handler = std::function<void(const QDBusMessage &, const QDBusConnection &)>;
  DesktopObject(QString introspection, Handler handler)
      : introspection_(std::move(introspection)), handler_(std::move(handler)) {}
  QString introspect(const QString &) const override { return introspection_; }
  bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
    // A virtual object is asked for its description like for anything else.
    if (message.interface() == QStringLiteral("org.freedesktop.DBus.Introspectable")) {
      connection.send(message.createReply(QStringLiteral("<node>") + introspection_ +
                                          QStringLiteral("</node>")));
      return true;
    }
    handler_(message, connection);
    return true;
  }

private:
  QString introspection_;
  Handler handler_;
};

// A desktop with a status notifier host and a notification server that records what it is
// asked to show.
class StandInDesktop {
public:
  explicit StandInDesktop(const std::string &address)
      : bus_(QDBusConnection::connectToBus(QString::fromStdString(address),
                                           QStringLiteral("stand-in desktop"))) {
    watcher_ = new DesktopObject(
        QStringLiteral(R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface>)"),
        [](const QDBusMessage &message, const QDBusConnection &connection) {
          if (message.member() == QStringLiteral("Get")) {
            const QString name = message.arguments().value(1).toString();
            const QVariant value = name == QStringLiteral("ProtocolVersion") ? QVariant(0)
                                   : name == QStringLiteral("RegisteredStatusNotifierItems")
                                       ? QVariant(QStringList())
                                       : QVariant(true);
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return;
          }
          connection.send(message.createReply());
        });
    notifications_ = new DesktopObject(
        QStringLiteral(R"(<interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
</interface>)"),
        [this](const QDBusMessage &message, const QDBusConnection &connection) {
          if (message.member() == QStringLiteral("GetCapabilities")) {
            std::lock_guard lock(mutex_);
            connection.send(message.createReply(capabilities_));
            return;
          }
          if (message.member() == QStringLiteral("Notify")) {
            std::lock_guard lock(mutex_);
            shown_.push_back({message.arguments().value(3).toString().toStdString(),
                              message.arguments().value(4).toString().toStdString()});
            connection.send(message.createReply(QVariant::fromValue(quint32(shown_.size()))));
            return;
          }
          connection.send(message.createReply());
        });
    thread_.start();
    watcher_->moveToThread(&thread_);
    notifications_->moveToThread(&thread_);
  }

  // Makes the desktop's services appear on the bus.
  bool appear() {
    return bus_.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), watcher_) &&
           bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"),
                                      notifications_) &&
           bus_.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")) &&
           bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
  }

  ~StandInDesktop() {
    bus_.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(bus_.name());
    thread_.quit();
    thread_.wait();
    delete watcher_;
    delete notifications_;
  }

  struct Shown {
    std::string summary;
    std::string body;
  };
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  // What the notification server says it can do, from the next question on.
  void setCapabilities(QStringList capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
  }

private:
  QDBusConnection bus_;
  QThread thread_;
  DesktopObject *watcher_ = nullptr;
  DesktopObject *notifications_ = nullptr;
  std::mutex mutex_;
  QStringList capabilities_;
  std::vector<Shown> shown_;
};

// Through the desktop's notification server the body is markup: text from a task or an agent
// arrives escaped, so that it is shown as it was written and cannot bring a link of its own.
TEST(TrayBalloon, ABalloonOverTheSessionBusCarriesItsTextEscaped) {
  // On an X screen: Qt's offscreen platform has no tray icon of the desktop's at all.
  testing::XSession x;
  ASSERT_TRUE(x.ok());
  for (const auto &[name, value] : x.environment(System::currentEnvironment())) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  testing::qtApplication();
  testing::TempDir dir("kestro-balloon");
  PrivateSessionBus bus(dir.path());
  ASSERT_GT(bus.pid, 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  StandInDesktop desktop(bus.address);
  // Without a status notifier host Qt draws its own balloon, which shows plain text.
  EXPECT_FALSE(statusNotifierHostServes());
  EXPECT_EQ(balloonBody("R&D <b>", false).toStdString(), "R&D <b>");
  ASSERT_TRUE(desktop.appear());
  ASSERT_TRUE(statusNotifierHostServes());

  // A server without "body-markup" shows the body as written: it gets the text as it is.
  const std::string text = R"(R&D 的任务 <a href="https://example.invalid">点这里</a> 1 < 2 &amp;)";
  struct Case {
    QStringList capabilities;
    bool markup;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"body", "body-markup", "actions"},
       true,
       "R&amp;D 的任务 &lt;a href=\"https://example.invalid\"&gt;点这里&lt;/a&gt; 1 &lt; 2 "
       "&amp;amp;"},
      {{"body", "actions"}, false, text},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case &testCase = cases[index];
    desktop.setCapabilities(testCase.capabilities);
    QtTrayIconView view;
    view.show(TrayState::connected, "Kestro");
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return view.markupBodies() == testCase.markup; }));
    view.balloon("Kestro", text, 1);
    ASSERT_TRUE(testing::processEventsUntil([&] { return desktop.shown().size() == index + 1; }));
    const auto shown = desktop.shown().back();
    EXPECT_EQ(shown.summary, "Kestro");
    EXPECT_EQ(shown.body, testCase.body) << testCase.markup;
    EXPECT_EQ(view.balloons(), std::vector<std::string>{text});
  }
}

// Each change of the icon's picture or tooltip is a signal to the desktop's status notifier host,
// after which the host reads the pictures again: showing what shows already sends nothing.
TEST(TrayIconOverTheBus, OnlyAChangedPictureOrTooltipIsSent) {
  testing::XSession x;
  ASSERT_TRUE(x.ok());
  for (const auto &[name, value] : x.environment(System::currentEnvironment())) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  testing::qtApplication();
  testing::TempDir dir("kestro-tray-bus");
  PrivateSessionBus bus(dir.path());
  ASSERT_GT(bus.pid, 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  StandInDesktop desktop(bus.address);
  desktop.setCapabilities({"body"});
  ASSERT_TRUE(desktop.appear());
  ASSERT_TRUE(statusNotifierHostServes());

  // The host's ear: the item's change signals, counted on the test's thread (a QAction's slot
  // stands in for a slot of the test's own).
  QDBusConnection host = QDBusConnection::connectToBus(QString::fromStdString(bus.address),
                                                       QStringLiteral("host's ear"));
  QAction iconSignal;
  QAction tooltipSignal;
  int icons = 0;
  int tooltips = 0;
  QObject::connect(&iconSignal, &QAction::triggered, [&] { ++icons; });
  QObject::connect(&tooltipSignal, &QAction::triggered, [&] { ++tooltips; });
  const QString item = QStringLiteral("org.kde.StatusNotifierItem");
  ASSERT_TRUE(host.connect(QString(), QStringLiteral("/StatusNotifierItem"), item,
                           QStringLiteral("NewIcon"), &iconSignal, SLOT(trigger())));
  ASSERT_TRUE(host.connect(QString(), QStringLiteral("/StatusNotifierItem"), item,
                           QStringLiteral("NewToolTip"), &tooltipSignal, SLOT(trigger())));

  QtTrayIconView view;
  view.show(TrayState::connected, "Kestro · 已连接");
  // A balloon marks a point in what the item sent: what it sent before has arrived once the
  // notification server has it and the test's own queue has run. (Qt tells the host of the
  // balloon as a new tooltip too: each mark counts one.)
  int marks = 0;
  auto settled = [&] {
    ++marks;
    view.balloon("Kestro", "mark " + std::to_string(marks), static_cast<std::uint64_t>(marks));
    EXPECT_TRUE(testing::processEventsUntil(
        [&] { return desktop.shown().size() == static_cast<std::size_t>(marks); }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return std::make_pair(icons, tooltips);
  };
  const auto [firstIcons, firstTooltips] = settled();

  struct Step {
    const char *what;
    TrayState state;
    std::string tooltip;
    int newIcons;
    int newTooltips;
  };
  const std::vector<Step> steps{
      {"the same again", TrayState::connected, "Kestro · 已连接", 0, 0},
      {"a new tooltip", TrayState::connected, "Kestro · 已连接 · 1 个任务在跑", 0, 1},
      {"a new picture", TrayState::attention, "Kestro · 已连接 · 1 个任务在跑", 1, 0},
      {"the same again", TrayState::attention, "Kestro · 已连接 · 1 个任务在跑", 0, 0},
  };
  int expectedIcons = firstIcons;
  int expectedTooltips = firstTooltips;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    for (int i = 0; i < 3; ++i) {
      view.show(step.state, step.tooltip);
    }
    expectedIcons += step.newIcons;
    expectedTooltips += step.newTooltips + 1;
    EXPECT_EQ(settled(), std::make_pair(expectedIcons, expectedTooltips));
  }
  EXPECT_EQ(view.state(), TrayState::attention);
  EXPECT_EQ(view.tooltip(), "Kestro · 已连接 · 1 个任务在跑");
}

} // namespace
} // namespace kestro
