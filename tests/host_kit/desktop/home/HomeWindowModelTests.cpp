#include <gtest/gtest.h>

#include <stdexcept>

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/desktop/home/HomeWindowModel.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeTextMeasurer.hpp"
#include "support/fakes/FakeTrayIconView.hpp"
#include "support/fakes/FakeUiQueue.hpp"
#include "support/fakes/FakeWindowOpener.hpp"

namespace kestro {
namespace {

ConnectorStatus claude() {
  ConnectorStatus line;
  line.kind = "claude";
  line.name = "Claude";
  line.available = true;
  line.enabled = true;
  return line;
}

// A daemon played by plain values, the desktop by recorders; workers run on the test's thread
// when the test says so, and the clock moves only when the test moves it.
struct Rig {
  bool lockHeld = true;
  bool answers = true;
  bool settingsRefused = false;
  std::optional<std::string> hooksError;
  bool hooksUnreachable = false; // the hooks request finds no daemon
  HostStatus status;
  HostSettings settings;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::vector<std::string> requests;
  std::vector<std::string> warnings;
  std::vector<std::string> events; // opened targets, terminals, pairing, in order
  bool openSucceeds = true;
  DesktopApps apps{{"claude", {"Claude", "/apps/claude-desktop.desktop"}}};
  int detections = 0;
  int changes = 0;

  std::shared_ptr<FakeUiQueue> queue = FakeUiQueue::make();
  FakeTrayIconView view;
  FakeWindowOpener windows;
  std::shared_ptr<TrayController> controller;
  std::shared_ptr<HomeWindowModel> model;

  Rig() {
    status.paired = true;
    status.summary = "已连接";
    status.connectors = {claude()};
    settings.claudeBinary = "/usr/bin/claude";
    auto services = std::make_shared<TrayServices>();
    services->probeLock = [this] { return InstanceLock::State{lockHeld, std::nullopt}; };
    services->send = [this](const AdminRequest &request, Duration) {
      requests.emplace_back(request.caseName());
      if (!answers) {
        throw std::runtime_error("no answer");
      }
      AdminResponse response;
      response.ok = true;
      response.status = status;
      if (request.as<AdminRequest::Settings>()) {
        if (settingsRefused) {
          return AdminResponse::failure("看不懂");
        }
        response.settings = settings;
      }
      if (request.as<AdminRequest::UpdateSettings>() && hooksUnreachable) {
        throw AdminClientFailure::daemonNotRunning();
      }
      if (request.as<AdminRequest::UpdateSettings>() && hooksError) {
        return AdminResponse::failure(*hooksError);
      }
      if (const auto *change = request.as<AdminRequest::UpdateSettings>()) {
        // As the daemon: the change is made and all settings come back.
        settings.claudeHooksInstalled =
            change->update.claudeHooksInstalled.value_or(settings.claudeHooksInstalled);
        response.settings = settings;
      }
      return response;
    };
    services->sleep = [](Duration) {};
    services->clock = clock;
    services->warn = [this](const std::string &text) {
      warnings.push_back(text);
      events.push_back("warn");
    };
    controller = std::make_shared<TrayController>(services, queue, view, windows);

    HomeWindowActions actions;
    actions.openPairing = [this] { events.push_back("pairing"); };
    actions.openTerminal = [this](const ConnectorStatus &line) {
      events.push_back("terminal " + line.kind);
    };
    actions.connectionColor = [](const HostStatus &) { return std::uint32_t{0x5B9E2F}; };
    actions.detectApps = [this] {
      ++detections;
      return apps;
    };
    actions.open = [this](const std::string &target) {
      events.push_back("open " + target);
      return openSucceeds;
    };
    actions.logPath = "/data/daemon.log";
    model = std::make_shared<HomeWindowModel>(controller, actions, [this] { ++changes; });
  }

  void opened() {
    model->reload();
    queue->settle();
    requests.clear();
  }
};

TEST(HomeWindowModel, ReloadReadsSettingsAndFallsBackToTheStatus) {
  Rig rig;
  rig.model->reload();
  EXPECT_FALSE(rig.model->pageState().loaded);
  EXPECT_EQ(rig.model->headerSummary().first, "正在读取…");
  rig.queue->settle();
  auto state = rig.model->pageState();
  EXPECT_TRUE(state.loaded);
  EXPECT_TRUE(state.daemonRunning);
  EXPECT_EQ(state.settings, rig.settings);
  EXPECT_EQ(state.apps.size(), 1u);
  EXPECT_EQ(rig.requests, std::vector<std::string>{"settings"});
  EXPECT_EQ(rig.model->headerSummary(), std::pair(std::string("已连接 · 0 台手机"), 0x5B9E2Fu));

  // A refused settings request: the status alone, and the settings are dropped.
  rig.settingsRefused = true;
  rig.requests.clear();
  rig.model->reload();
  rig.queue->settle();
  EXPECT_EQ(rig.requests, (std::vector<std::string>{"settings", "status"}));
  EXPECT_FALSE(rig.model->pageState().settings);
  EXPECT_TRUE(rig.model->pageState().status);

  // A lock that is free: not running, the stopped banner's button opens the log.
  rig.lockHeld = false;
  rig.model->reload();
  rig.queue->settle();
  EXPECT_FALSE(rig.model->daemonRunning());
  EXPECT_EQ(rig.model->headerSummary(), std::pair(std::string("后台没有在运行"), 0x707070u));
  rig.model->command(402);
  rig.queue->settle();
  EXPECT_EQ(rig.events, std::vector<std::string>{"open /data/daemon.log"});
}

TEST(HomeWindowModel, PollsApplyOnlyNewerResultsAndReloadWhenTheDaemonComesOrGoes) {
  Rig rig;
  rig.opened();
  auto detections = rig.detections;

  // Two polls; the later one's answer arrives first, so the earlier one is dropped.
  rig.status.summary = "旧的";
  rig.model->refreshStatus();
  rig.status.summary = "新的";
  rig.model->refreshStatus();
  rig.queue->runWorker(1);
  rig.queue->drain();
  rig.queue->runWorker(0);
  rig.queue->drain();
  EXPECT_EQ(rig.model->pageState().status->summary, "新的");
  EXPECT_EQ(rig.detections, detections) << "a steady daemon is not reloaded";

  // A poll that brings no status keeps the old one, counts the daemon as not running and
  // reloads.
  rig.answers = false;
  rig.requests.clear();
  rig.model->refreshStatus();
  rig.queue->settle();
  EXPECT_FALSE(rig.model->daemonRunning());
  EXPECT_EQ(rig.model->pageState().status->summary, "新的");
  EXPECT_EQ(rig.requests, (std::vector<std::string>{"status", "settings", "status"}));
  EXPECT_EQ(rig.detections, detections + 1);

  rig.answers = true;
  rig.model->refreshStatus();
  rig.queue->settle();
  EXPECT_TRUE(rig.model->daemonRunning());
  EXPECT_EQ(rig.detections, detections + 2);

  // A closed window drops what arrives later.
  rig.model->refreshStatus();
  rig.model->close();
  rig.lockHeld = false;
  rig.queue->settle();
  EXPECT_TRUE(rig.model->daemonRunning());
}

TEST(HomeWindowModel, ButtonsDoWhatTheirIdsSay) {
  Rig rig;
  rig.settings.claudeHooksInstalled = true;
  rig.status.paired = false;
  rig.opened();
  // Claude: "打开桌面应用" (1000), "在终端中打开" (1001).
  rig.model->command(401);
  rig.model->command(1001);
  rig.model->command(1002); // no third button
  rig.model->command(1010); // no second card
  rig.model->command(999);
  rig.model->command(0);
  rig.queue->settle();
  EXPECT_EQ(rig.events, (std::vector<std::string>{"pairing", "terminal claude"}));

  rig.openSucceeds = false;
  rig.model->command(1000);
  rig.queue->settle();
  EXPECT_EQ(rig.events.back(), "warn");
  EXPECT_EQ(rig.warnings, std::vector<std::string>{"打不开 Claude 的桌面应用，可能刚被卸载了。"});
}

// An install page that nothing could open is not silence: the user gets the reason and the
// address.
TEST(HomeWindowModel, AnInstallPageThatCannotOpenSaysWhy) {
  Rig rig;
  rig.settings.claudeHooksInstalled = true;
  rig.apps.clear();
  rig.opened();
  const auto cards = rig.model->cards();
  ASSERT_FALSE(cards.empty());
  ASSERT_EQ(cards[0].buttons[0].title, "安装桌面应用");
  rig.openSucceeds = false;
  rig.model->command(1000);
  rig.queue->settle();
  ASSERT_EQ(rig.warnings.size(), 1u);
  EXPECT_EQ(rig.warnings[0], HomeWindowModel::installPageFailure(cards[0].buttons[0].action.value));
  EXPECT_NE(rig.warnings[0].find("https://"), std::string::npos);
}

TEST(HomeWindowModel, OpeningClaudeInstallsItsHooksFirst) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    Rig rig;
    if (fails) {
      rig.hooksError = "写不进 settings.json";
    }
    rig.opened();
    rig.model->command(1000);
    EXPECT_TRUE(rig.model->busy());
    EXPECT_TRUE(rig.events.empty()) << "the app waits for the hooks";
    // The buttons are disabled and the poll pauses.
    auto page =
        HomePage::layout(rig.model->pageState(),
                         testing::FakeTextMeasurer(testing::FakeTextMeasurer::mixedWidths()), 1);
    ASSERT_EQ(page.buttons.size(), 2u);
    for (const auto &button : page.buttons) {
      EXPECT_FALSE(button.enabled);
    }
    rig.model->refreshStatus();
    EXPECT_EQ(rig.queue->waitingWorkers(), 1u);

    // The installed hooks are known to every window of the tray before any reload: an open
    // settings window shows them at once.
    rig.queue->runWorker();
    rig.queue->drain();
    const auto known = rig.controller->knownSettings()->current();
    ASSERT_TRUE(known);
    EXPECT_EQ(known->claudeHooksInstalled, !fails);
    EXPECT_EQ(rig.model->pageState().settings->claudeHooksInstalled, !fails);

    rig.queue->settle();
    EXPECT_FALSE(rig.model->busy());
    EXPECT_EQ(rig.requests.front(), "updateSettings");
    EXPECT_EQ(rig.requests.back(), "settings") << "the window reloads afterwards";
    if (fails) {
      EXPECT_EQ(rig.warnings,
                std::vector<std::string>{
                    "没能装上 Claude hooks，这次打开的会话不会出现在手机上：写不进 settings.json"});
      EXPECT_TRUE(rig.view.balloons.empty());
      EXPECT_EQ(rig.events,
                (std::vector<std::string>{"warn", "open /apps/claude-desktop.desktop"}));
    } else {
      EXPECT_EQ(rig.view.balloonTexts(),
                std::vector<std::string>{"已装上 Claude hooks，电脑上的会话会出现在手机上"});
      EXPECT_EQ(rig.events, std::vector<std::string>{"open /apps/claude-desktop.desktop"});
    }
  }
}

// A hooks request that does not reach the daemon says so in the user's words, not in the
// failure's log text.
TEST(HomeWindowModel, AnUnreachableDaemonIsExplainedWhenHooksCannotBeInstalled) {
  Rig rig;
  rig.opened();
  rig.hooksUnreachable = true;
  rig.model->command(1000);
  rig.queue->settle();
  EXPECT_EQ(rig.warnings, std::vector<std::string>{
                              std::string(HomeWindowModel::hooksFailedPrefix) +
                              AdminClientFailure::daemonNotRunning().userMessage()});
  EXPECT_EQ(rig.events.back(), "open /apps/claude-desktop.desktop") << "opened anyway";
}

TEST(HomeWindowModel, ActivationRedetectsOnlyAfterTenSeconds) {
  Rig rig;
  rig.model->activated();
  EXPECT_EQ(rig.queue->waitingWorkers(), 0u) << "nothing before the first reload";
  rig.opened();
  auto detections = rig.detections;
  rig.clock->advance(std::chrono::seconds(10));
  rig.model->activated();
  rig.queue->settle();
  EXPECT_EQ(rig.detections, detections);
  rig.clock->advance(std::chrono::milliseconds(1));
  rig.model->activated();
  rig.queue->settle();
  EXPECT_EQ(rig.detections, detections + 1);
  EXPECT_EQ(rig.requests, std::vector<std::string>{"settings"});
}

TEST(HomeWindowModel, ScrollStaysWithinThePage) {
  Rig rig;
  rig.model->setContentHeight(1000, 560, 1);
  EXPECT_TRUE(rig.model->wheel(-120, 560, 1));
  EXPECT_EQ(rig.model->scroll(), 48);
  for (int i = 0; i < 20; ++i) {
    rig.model->wheel(-120, 560, 1);
  }
  EXPECT_EQ(rig.model->scroll(), 524);
  EXPECT_FALSE(rig.model->wheel(-120, 560, 1));
  // A shorter page pulls the scroll back.
  rig.model->setContentHeight(600, 560, 1);
  EXPECT_EQ(rig.model->scroll(), 124);
  rig.model->setContentHeight(300, 560, 1);
  EXPECT_EQ(rig.model->scroll(), 0);
}

} // namespace
} // namespace kestro
