#include "host_kit/ui/TrayApp.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>

#include "host_kit/desktop/WindowlessEntry.hpp"
#include "host_kit/desktop/common/AdminSender.hpp"
#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/desktop/common/UiQueue.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/desktop/tray/TrayMenu.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/HomeWindow.hpp"
#include "host_kit/ui/MessageBoxes.hpp"
#include "host_kit/ui/PairingWindow.hpp"
#include "host_kit/ui/QtAsioLoop.hpp"
#include "host_kit/ui/QtFonts.hpp"
#include "host_kit/ui/QtTrayIcon.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "host_kit/ui/TrayMenuView.hpp"
#include "host_kit/ui/UsageNotice.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::TrayApp {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("tray");
  return log;
}

std::string paneText(const SettingsPane &pane) {
  switch (pane.kind) {
  case SettingsPane::Kind::connector:
    return "connector:" + pane.key;
  case SettingsPane::Kind::phone:
    return "phone:" + pane.key;
  case SettingsPane::Kind::general:
    return "general";
  case SettingsPane::Kind::agents:
    return "agents";
  case SettingsPane::Kind::about:
    break;
  }
  return "about";
}

// The windows of the tray. Each request is logged and remembered; the windows themselves are
// opened here as they are built.
class TrayWindows : public WindowOpener {
public:
  void openHome() override {
    record("home");
    if (home) {
      home();
    }
  }
  void openSettings(std::optional<SettingsPane> pane) override {
    record(pane ? "settings:" + paneText(*pane) : "settings");
    if (settings) {
      settings(pane);
    }
  }
  void reloadOpenWindows() override {
    if (reload) {
      reload();
    }
  }

  std::vector<std::string> requests;
  // Set once the controller exists: open (or bring forward) the home window, and reload it.
  std::function<void()> home;
  std::function<void()> reload;
  // Opens the settings window (at the pane) or brings it forward.
  std::function<void(std::optional<SettingsPane>)> settings;

private:
  void record(std::string request) {
    logger().info(LogMessage("window request ") << logPublic(request));
    requests.push_back(std::move(request));
  }
};

class RunningTray : public Session {
public:
  RunningTray(const HostPaths &paths, std::shared_ptr<TrayServices> services,
              std::unique_ptr<TrayInstance> instance)
      : instance_(std::move(instance)), paths_(paths),
        clock_(Clock::required(services->clock, "TrayApp")) {
    queue_ = std::make_shared<UiQueue>();
    // Workers wake the UI loop with a queued call on the application object; the drain runs
    // there, on the UI thread.
    QCoreApplication *application = QCoreApplication::instance();
    std::weak_ptr<UiQueue> weakQueue = queue_;
    queue_->setWake([application, weakQueue] {
      QMetaObject::invokeMethod(
          application,
          [weakQueue] {
            if (auto queue = weakQueue.lock()) {
              queue->drain();
            }
          },
          Qt::QueuedConnection);
    });
    if (!services->warn) {
      services->warn = [](const std::string &text) {
        tell(nullptr, QMessageBox::Warning, QStringLiteral("Kestro"), QString::fromStdString(text));
      };
    }
    controller_ = std::make_shared<TrayController>(services, queue_, view_, windows_);
    windows_.home = [this] { openHome(); };
    windows_.settings = [this](std::optional<SettingsPane> pane) {
      SettingsWindow::open(settingsServices(), std::move(pane));
    };
    windows_.reload = [this] {
      if (home_) {
        home_->model().reload();
      }
      if (auto settings = SettingsWindowModel::current()) {
        settings->reload();
      }
    };
    std::weak_ptr<TrayController> weak = controller_;
    view_.onTrigger = [weak] {
      if (auto controller = weak.lock()) {
        controller->iconActivated();
      }
    };
    view_.onBalloonClicked = [weak] {
      if (auto controller = weak.lock()) {
        controller->balloonClicked();
      }
    };
    view_.onBalloonEnded = [weak](std::uint64_t serial) {
      if (auto controller = weak.lock()) {
        controller->balloonEnded(serial);
      }
    };
    timer_.setInterval(3000);
    QObject::connect(&timer_, &QTimer::timeout, [weak] {
      if (auto controller = weak.lock()) {
        controller->refresh();
      }
    });
    TrayMenuHooks hooks;
    hooks.openPairing = [this] { openPairing(); };
    hooks.quit = [] { QCoreApplication::quit(); };
    hooks.resumeFailed = [](const std::string &text) {
      tell(nullptr, QMessageBox::Warning, QStringLiteral("无法在电脑上继续"),
           QString::fromStdString(text));
    };
    hooks.runUpdate = [] { return SettingsHelpers::runUpdateInConsole(); };
    menu_ = std::make_unique<TrayMenuView>(
        controller_, trayMenuActions(controller_, std::move(hooks), paths_.logFileURL().string()));
    view_.setMenu(&menu_->menu());
    if (instance_) {
      notifier_ = std::make_unique<QSocketNotifier>(instance_->listener(), QSocketNotifier::Read);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { takeCommand(); });
    }
  }

  ~RunningTray() override {
    delete home_.data();
    // Their models' coroutines run on this tray's Asio loop, which goes after the windows.
    delete SettingsWindow::current();
    delete PairingWindow::current();
  }

  void start(bool openSettings, bool openHome) {
    controller_->start();
    timer_.start();
    if (openSettings) {
      windows_.openSettings(std::nullopt);
    } else if (openHome) {
      windows_.openHome();
    }
  }

  TrayController &controller() override { return *controller_; }
  std::string tooltip() const override { return view_.icon().toolTip().toStdString(); }
  std::vector<std::string> windowRequests() const override { return windows_.requests; }
  std::vector<std::string> balloons() const override { return view_.balloons(); }

  // Opens the pairing window, or brings the open one forward.
  void openPairing() override {
    PairingWindow::open(controller_, {loop_.executor(), clock_,
                                      adminSocketSender(paths_.adminSocketCandidates(), clock_)});
  }

private:
  void openHome() {
    controller_->ensureDaemonOnOpen();
    // A window closed a moment ago waits for its deletion: it is not brought back.
    if (home_ && !home_->isClosed()) {
      bringForward(*home_);
      return;
    }
    auto actions = HomeWindowActions::system(paths_.logFileURL().string());
    actions.openPairing = [this] { openPairing(); };
    actions.openTerminal = terminalOpener();
    home_ = new HomeWindow(controller_, std::move(actions));
    home_->setAttribute(Qt::WA_DeleteOnClose);
    home_->show();
    home_->raise();
    home_->activateWindow();
  }

  // The tray's terminal command for a connector: detection runs programs and the terminal is
  // spawned, both on a worker; a failure is shown back on the UI thread.
  std::function<void(const ConnectorStatus &)> terminalOpener() {
    return [controller = controller_](const ConnectorStatus &connector) {
      controller->queue().background(
          [controller, connector] {
            return TrayCommands::openTerminalNow(
                controller->services().send,
                TrayCommands::Terminal::live(controller->services().clock), connector);
          },
          [controller](const std::optional<std::string> &failure) {
            if (failure && controller->services().warn) {
              controller->services().warn(*failure);
            }
          });
    };
  }

  // The settings window's model runs on the UI thread's Asio loop and reaches the daemon over
  // the admin socket itself.
  SettingsWindowServices settingsServices() {
    SettingsWindowServices services;
    services.executor = loop_.executor();
    services.clock = clock_;
    services.send = adminSocketSender(paths_.adminSocketCandidates(), clock_);
    services.daemonLockHeld = [lockFile = paths_.lockFileURL()] {
      return InstanceLock::probe(lockFile).held;
    };
    auto installer =
        std::make_shared<ServiceInstaller>(paths_, System::currentEnvironment(), clock_);
    // Without a user manager there is no logon unit.
    services.taskInstalled = [installer]() -> Awaitable<bool> {
      const auto mode = co_await installer->mode();
      if (mode != ServiceInstaller::Mode::scheduledTask) {
        co_return false;
      }
      co_return co_await installer->taskInstalled();
    };
    services.trayAutostart = [installer] { return installer->trayAutostartInstalled(); };
    std::weak_ptr<TrayController> weak = controller_;
    services.controllerDaemonRunning = [weak] {
      auto controller = weak.lock();
      return controller && controller->daemonRunning();
    };
    services.startingDaemon = [weak] {
      auto controller = weak.lock();
      return controller && controller->startingDaemon();
    };
    services.stoppedOnPurpose = [weak] {
      auto controller = weak.lock();
      return controller && controller->stoppedOnPurpose();
    };
    services.ensureDaemon = [weak] {
      if (auto controller = weak.lock()) {
        controller->ensureDaemonOnOpen();
      }
    };
    services.notify = [weak](const std::string &text) {
      if (auto controller = weak.lock()) {
        controller->notify("Kestro", text, std::nullopt);
      }
    };
    services.refreshTray = [weak] {
      if (auto controller = weak.lock()) {
        controller->refresh();
      }
    };
    // What the home window learns of the settings (it installs the Claude hooks) shows here too.
    services.knownSettings = controller_->knownSettings();
    services.actions = SettingsActionServices::live(paths_, System::currentEnvironment(), clock_);
    services.actions.openTerminal = terminalOpener();
    services.actions.openPairing = [this] { openPairing(); };
    return services;
  }

  // A peer is accepted here and its line read on a worker: a peer that connects and says nothing
  // would otherwise hold the UI thread. One line is read at a time; peers that come meanwhile
  // wait in the socket's queue.
  void takeCommand() {
    auto peer = std::make_shared<FileDescriptor>(instance_->acceptPeer());
    if (!*peer) {
      return;
    }
    notifier_->setEnabled(false);
    std::weak_ptr<const int> alive = alive_;
    queue_->background([peer] { return TrayInstance::readCommand(*peer); },
                       [this, alive](std::optional<TrayInstance::Command> command) {
                         if (alive.expired()) {
                           return;
                         }
                         notifier_->setEnabled(true);
                         if (command) {
                           runCommand(*command);
                         }
                       });
  }

  void runCommand(TrayInstance::Command command) {
    logger().info(LogMessage("command ") << logPublic(std::string(TrayInstance::toWire(command))));
    switch (command) {
    case TrayInstance::Command::settings:
      windows_.openSettings(std::nullopt);
      break;
    case TrayInstance::Command::home:
      windows_.openHome();
      break;
    case TrayInstance::Command::quit:
      QCoreApplication::quit();
      break;
    }
  }

  std::unique_ptr<TrayInstance> instance_;
  // The window models' coroutines run here, on the UI thread.
  QtAsioLoop loop_;
  HostPaths paths_;
  // The clock of the tray's services, handed to every window.
  std::shared_ptr<Clock> clock_;
  QPointer<HomeWindow> home_;
  std::shared_ptr<UiQueue> queue_;
  mutable QtTrayIconView view_;
  TrayWindows windows_;
  std::shared_ptr<TrayController> controller_;
  std::unique_ptr<TrayMenuView> menu_;
  QTimer timer_;
  std::unique_ptr<QSocketNotifier> notifier_;
  // Held only here: a worker's completion that reaches the tray after it went does nothing.
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

} // namespace

std::unique_ptr<Session> start(const HostPaths &paths, std::shared_ptr<TrayServices> services,
                               std::unique_ptr<TrayInstance> instance, bool openSettings,
                               bool openHome) {
  holdLightPalette();
  auto tray = std::make_unique<RunningTray>(paths, std::move(services), std::move(instance));
  tray->start(openSettings, openHome);
  return tray;
}

int run(int &argc, char **argv, bool openSettings, bool openHome) {
  // The tray runs for a whole session and its lines end up in the session's log: each is dated.
  PlatformLogger::stampLocalTimes(true);
  const Environment environment = System::currentEnvironment();
  const HostPaths paths = HostPaths::forCurrentUser(environment);
  std::unique_ptr<TrayInstance> instance;
  bool another = false;
  try {
    instance = TrayInstance::acquire(paths);
    another = instance == nullptr;
  } catch (const std::exception &failure) {
    // Like a tray that already runs: nothing is started twice.
    logger().error(LogMessage("tray instance: ") << logPublic(std::string(failure.what())));
    another = true;
  }
  if (another) {
    if (openSettings || openHome) {
      try {
        TrayInstance::forward(paths, openSettings ? TrayInstance::Command::settings
                                                  : TrayInstance::Command::home);
      } catch (const Error &failure) {
        // The second start opens no window: its line in the session's log says why.
        logger().error(LogMessage("forwarding to the running tray: ")
                       << logPublic(failure.userMessage()));
        return 1;
      }
    }
    return 0;
  }
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  loadToolkitTranslations();
  // The desktop program's one clock.
  auto services =
      std::make_shared<TrayServices>(TrayServices::forUser(paths, environment, Clock::system()));
  auto tray = start(paths, std::move(services), std::move(instance), openSettings, openHome);
  QApplication::exec();
  // The icon leaves the notification area with its session.
  tray.reset();
  // Workers may still be running and hold the queue; the process ends without tearing down.
  std::fflush(nullptr);
  std::_Exit(0);
}

int showUsage(int &argc, char **argv) {
  QApplication application(argc, argv);
  loadToolkitTranslations();
  holdLightPalette();
  makeUsageNotice()->exec();
  return 2;
}

} // namespace kestro::TrayApp
