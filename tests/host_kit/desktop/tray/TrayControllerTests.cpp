#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/install/ServiceError.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeTrayIconView.hpp"
#include "support/fakes/FakeUiQueue.hpp"
#include "support/fakes/FakeWindowOpener.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

HostStatus statusWith(bool paired, std::string connection, std::string summary = "已连接") {
  HostStatus status;
  status.ready = true;
  status.paired = paired;
  status.connection = std::move(connection);
  status.summary = std::move(summary);
  return status;
}

// A daemon played by plain values; the fake queue runs workers on the test's thread.
struct Rig {
  bool lockHeld = true;
  std::optional<HostStatus> status = statusWith(true, "connected");
  bool answers = true;
  bool phonesAnswer = true;
  std::string phoneName = "手机";
  // Where the "no Agent" balloon is remembered between tray starts.
  std::optional<bool> hintShown;
  std::vector<std::string> requests;
  std::optional<std::string> startFailure;
  bool stoppedOnPurpose = false; // `kestro down` left its mark
  int starts = 0;
  std::optional<std::string> update;
  int updateChecks = 0;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::vector<std::string> warnings;

  std::shared_ptr<FakeUiQueue> queue = FakeUiQueue::make();
  FakeTrayIconView view;
  FakeWindowOpener windows;
  std::shared_ptr<TrayController> controller;

  Rig() {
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
      if (request.as<AdminRequest::Phones>()) {
        if (!phonesAnswer) {
          throw std::runtime_error("no phones yet");
        }
        response.phones = std::vector<PhoneInfo>{PhoneInfo{"p1", phoneName, "", {}, 0}};
      }
      return response;
    };
    services->stoppedOnPurpose = [this] { return stoppedOnPurpose; };
    services->startDaemon = [this] {
      ++starts;
      if (startFailure) {
        throw ServiceError(*startFailure);
      }
    };
    services->waitForReady = [this](Duration) { return status; };
    services->availableUpdate = [this](WallTime) {
      ++updateChecks;
      return update;
    };
    services->sleep = [](Duration) {};
    services->clock = clock;
    services->warn = [this](const std::string &text) { warnings.push_back(text); };
    services->agentHintShown = [this] { return hintShown.value_or(false); };
    services->rememberAgentHint = [this](bool shown) { hintShown = shown; };
    controller = std::make_shared<TrayController>(services, queue, view, windows);
  }

  // The tray started again (same daemon, same remembered hint).
  void restart() {
    auto services = std::make_shared<TrayServices>(controller->services());
    controller = std::make_shared<TrayController>(services, queue, view, windows);
  }

  void refreshed() {
    controller->refresh();
    queue->settle();
  }
};

TEST(TrayController, StateFollowsTheDaemonsStatus) {
  struct Case {
    const char *name;
    bool paired;
    const char *connection;
    bool lastError;
    TrayState expected;
  };
  const Case cases[] = {
      {"connected", true, "connected", false, TrayState::connected},
      {"error while connected", true, "connected", true, TrayState::attention},
      {"not paired", false, "connected", false, TrayState::attention},
      {"revoked", true, "revoked", false, TrayState::attention},
      {"incompatible", true, "incompatible", false, TrayState::attention},
      {"replaced", true, "replaced", false, TrayState::attention},
      {"waiting for the claim", true, "waitingForClaim", false, TrayState::connecting},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.status = statusWith(c.paired, c.connection);
    if (c.lastError) {
      rig.status->lastError = "relay refused";
    }
    rig.refreshed();
    EXPECT_EQ(rig.controller->state(), c.expected);
    EXPECT_EQ(rig.view.shown.back().first, c.expected);
  }
}

TEST(TrayController, ADaemonThatDoesNotAnswerShowsAsStoppedAndDropsItsSessions) {
  Rig rig;
  rig.refreshed();
  ASSERT_TRUE(rig.controller->daemonRunning());
  rig.answers = false;
  rig.refreshed();
  EXPECT_EQ(rig.controller->state(), TrayState::stopped);
  EXPECT_EQ(rig.controller->tooltip(), "Kestro · 后台没有在运行");
  EXPECT_TRUE(rig.controller->phoneTasks().empty());
  // Both requests were tried before giving up.
  EXPECT_EQ(rig.requests.back(), "status");
}

TEST(TrayController, TooltipCarriesTheSummaryActivityAndIsCutTo120Characters) {
  Rig rig;
  rig.status->runningTasks = 2;
  rig.status->pendingCount = 1;
  rig.refreshed();
  EXPECT_EQ(rig.controller->tooltip(), "Kestro · 已连接 · 2 个任务在跑 · 1 个待处理");

  std::string longSummary;
  for (int i = 0; i < 200; ++i) {
    longSummary += "连";
  }
  rig.status = statusWith(true, "connected", longSummary);
  rig.refreshed();
  const std::string tooltip = rig.controller->tooltip();
  EXPECT_EQ(text::characterCount(tooltip), 120u);
  EXPECT_EQ(tooltip.rfind("Kestro · 连连", 0), 0u);
  EXPECT_EQ(rig.view.shown.back().second, tooltip);
}

// Refreshes every 3 s mostly find the daemon as it was: the view is given the icon only when its
// picture or its tooltip changes, so that the notification area is not woken for nothing.
TEST(TrayController, AnUnchangedStateSendsTheIconNothing) {
  Rig rig;
  rig.refreshed();
  ASSERT_FALSE(rig.view.shown.empty());
  const auto first = rig.view.shown.size();
  EXPECT_EQ(rig.view.shown.back(), std::make_pair(TrayState::connected, rig.controller->tooltip()));
  for (int i = 0; i < 5; ++i) {
    rig.refreshed();
  }
  EXPECT_EQ(rig.view.shown.size(), first);

  struct Change {
    const char *what;
    std::function<void(Rig &)> make;
    std::pair<TrayState, std::string> shown;
  };
  const std::vector<Change> changes{
      {"the tooltip alone",
       [](Rig &r) { r.status->runningTasks = 1; },
       {TrayState::connected, "Kestro · 已连接 · 1 个任务在跑"}},
      {"the picture alone",
       [](Rig &r) { r.status->lastError = "出错了"; },
       {TrayState::attention, "Kestro · 已连接 · 1 个任务在跑"}},
      {"both",
       [](Rig &r) {
         r.lockHeld = false;
         r.stoppedOnPurpose = true; // `kestro down`: it is not started again
       },
       {TrayState::stopped, "Kestro · 后台没有在运行"}},
  };
  for (const auto &change : changes) {
    SCOPED_TRACE(change.what);
    const auto before = rig.view.shown.size();
    change.make(rig);
    rig.refreshed();
    rig.refreshed();
    ASSERT_EQ(rig.view.shown.size(), before + 1);
    EXPECT_EQ(rig.view.shown.back(), change.shown);
  }
  // The notification area that came back is given the icon again.
  rig.controller->trayHostRestarted();
  EXPECT_EQ(rig.view.shown.back(), changes.back().shown);
}

TEST(TrayController, ActivityTextNamesRunningBeforePending) {
  HostStatus status;
  EXPECT_FALSE(TrayController::activityText(status));
  status.pendingCount = 3;
  EXPECT_EQ(TrayController::activityText(status), "3 个待处理");
  status.runningTasks = 1;
  EXPECT_EQ(TrayController::activityText(status), "1 个任务在跑 · 3 个待处理");
}

// Two overlapping refreshes whose answers arrive out of order: the older snapshot must not undo
// the newer one.
TEST(TrayController, ASnapshotOlderThanTheLastAppliedIsIgnored) {
  Rig rig;
  rig.status = statusWith(false, "waitingForClaim");
  rig.controller->refresh(); // its worker reads the unpaired daemon…
  rig.status = statusWith(true, "connected");
  rig.controller->refresh(); // …this later one the paired daemon
  rig.queue->runWorker(1);   // the later refresh finishes first
  rig.queue->drain();
  EXPECT_EQ(rig.controller->state(), TrayState::connected);
  rig.status = statusWith(false, "waitingForClaim");
  rig.queue->runWorker(0); // the old refresh's answer arrives late
  rig.queue->settle();
  EXPECT_EQ(rig.controller->state(), TrayState::connected);
  rig.refreshed(); // a fresh refresh is applied as usual
  EXPECT_EQ(rig.controller->state(), TrayState::attention);
}

TEST(TrayController, StartFailureIsShownOnceAndTheIconReturnsToStopped) {
  Rig rig;
  rig.lockHeld = false;
  rig.startFailure = "找不到 kestro";
  rig.controller->start();
  // At once: the start shows as connecting.
  ASSERT_FALSE(rig.view.shown.empty());
  EXPECT_EQ(rig.view.shown.back().first, TrayState::connecting);
  EXPECT_EQ(rig.view.shown.back().second, "Kestro · 正在启动后台…");
  rig.queue->settle();
  ASSERT_EQ(rig.warnings.size(), 1u);
  EXPECT_EQ(rig.warnings[0].rfind("后台没有启动起来：", 0), 0u);
  EXPECT_NE(rig.warnings[0].find("找不到 kestro"), std::string::npos);
  EXPECT_EQ(rig.controller->state(), TrayState::stopped);
  EXPECT_EQ(rig.windows.reloads, 1);
}

TEST(TrayController, ADaemonNotReadyInTimeGetsTheTimeOutText) {
  Rig rig;
  rig.lockHeld = false;
  rig.status.reset();
  rig.controller->ensureDaemon(Duration::zero());
  rig.controller->ensureDaemon(
      Duration::zero()); // a second call while one is under way does nothing
  rig.queue->settle();
  EXPECT_EQ(rig.warnings, (std::vector<std::string>{"后台没有在 15 秒内起来，打开日志看看原因"}));
}

// A daemon stopped with `kestro down` stays stopped when the tray starts, its menu or home
// window opens, or a window asks for it; the menu's own start entry starts it. A daemon that
// stopped by itself is started again when the menu opens.
TEST(TrayController, ADaemonStoppedOnPurposeStaysStoppedUntilStartedFromTheMenu) {
  Rig rig;
  rig.lockHeld = false;
  rig.stoppedOnPurpose = true;
  rig.controller->start();
  rig.queue->settle();
  EXPECT_TRUE(rig.controller->stoppedOnPurpose());
  rig.controller->ensureDaemonOnOpen();
  rig.controller->ensureDaemon(Duration::zero());
  rig.queue->settle();
  EXPECT_EQ(rig.starts, 0);
  EXPECT_EQ(rig.controller->state(), TrayState::stopped);
  EXPECT_TRUE(rig.warnings.empty());

  rig.controller->startDaemon();
  rig.queue->settle();
  EXPECT_EQ(rig.starts, 1);

  rig.stoppedOnPurpose = false;
  rig.refreshed();
  EXPECT_FALSE(rig.controller->stoppedOnPurpose());
  rig.controller->ensureDaemonOnOpen();
  rig.queue->settle();
  EXPECT_EQ(rig.starts, 2);
}

// A daemon that ends by itself (killed, crashed) is started again by the next refresh, every
// time it was seen running before; one that `kestro down` stopped, or that never came up, is not.
TEST(TrayController, ADaemonThatEndsByItselfIsStartedAgainByTheNextRefresh) {
  Rig rig;
  rig.controller->start();
  rig.queue->settle();
  ASSERT_TRUE(rig.controller->daemonRunning());
  for (int death = 1; death <= 10; ++death) {
    rig.lockHeld = false; // kill -9
    rig.refreshed();
    EXPECT_EQ(rig.starts, death);
    rig.lockHeld = true; // the started daemon holds its lock
    rig.refreshed();
    EXPECT_TRUE(rig.controller->daemonRunning());
  }
  EXPECT_TRUE(rig.warnings.empty());

  // A start that does not bring it up is not retried by every refresh.
  rig.lockHeld = false;
  rig.refreshed();
  EXPECT_EQ(rig.starts, 11);
  for (int i = 0; i < 5; ++i) {
    rig.refreshed();
  }
  EXPECT_EQ(rig.starts, 11);

  // `kestro down`: left stopped.
  rig.lockHeld = true;
  rig.refreshed();
  rig.lockHeld = false;
  rig.stoppedOnPurpose = true;
  rig.refreshed();
  rig.refreshed();
  EXPECT_EQ(rig.starts, 11);
  EXPECT_TRUE(rig.controller->stoppedOnPurpose());

  // A daemon that stops answering but keeps its lock (busy) is not started beside itself.
  rig.stoppedOnPurpose = false;
  rig.lockHeld = true;
  rig.refreshed();
  rig.answers = false;
  rig.refreshed();
  EXPECT_FALSE(rig.controller->daemonRunning());
  EXPECT_EQ(rig.starts, 11);
}

TEST(TrayController, ARunningDaemonIsNotStartedAgain) {
  Rig rig;
  rig.startFailure = "must not be called";
  rig.controller->start();
  rig.queue->settle();
  EXPECT_TRUE(rig.warnings.empty());
  EXPECT_EQ(rig.controller->state(), TrayState::connected);
}

TEST(TrayController, TheAgentHintComesOnceOnTheThirdReadyApplication) {
  Rig rig;
  rig.refreshed();
  rig.refreshed();
  EXPECT_TRUE(rig.view.balloons.empty());
  rig.refreshed();
  ASSERT_EQ(rig.view.balloons.size(), 1u);
  EXPECT_EQ(rig.view.balloons[0].title, TrayController::agentHintTitle);
  EXPECT_EQ(rig.controller->balloonTarget(), SettingsPane::agents());
  rig.controller->balloonClicked();
  ASSERT_EQ(rig.windows.settings.size(), 1u);
  EXPECT_EQ(rig.windows.settings[0], SettingsPane::agents());
  EXPECT_FALSE(rig.controller->balloonTarget());
  for (int i = 0; i < 5; ++i) {
    rig.refreshed();
  }
  EXPECT_EQ(rig.view.balloons.size(), 1u);
}

TEST(TrayController, NoAgentHintWhenAConnectorIsAvailable) {
  Rig rig;
  ConnectorStatus codex;
  codex.kind = "codex";
  codex.available = true;
  rig.status->connectors.push_back(codex);
  for (int i = 0; i < 4; ++i) {
    rig.refreshed();
  }
  EXPECT_TRUE(rig.view.balloons.empty());
}

// The balloon is remembered over tray starts and comes again only after an agent was seen.
TEST(TrayController, TheAgentHintIsNotRepeatedByATrayRestartUntilAnAgentCameAndWent) {
  Rig rig;
  const auto threeRefreshes = [&rig] {
    for (int i = 0; i < 3; ++i) {
      rig.refreshed();
    }
  };
  threeRefreshes();
  ASSERT_EQ(rig.view.balloons.size(), 1u);
  EXPECT_EQ(rig.hintShown, true);

  rig.restart();
  threeRefreshes();
  EXPECT_EQ(rig.view.balloons.size(), 1u) << "a restart alone shows it again";

  ConnectorStatus codex;
  codex.kind = "codex";
  codex.available = true;
  rig.status->connectors.push_back(codex);
  rig.refreshed();
  EXPECT_EQ(rig.hintShown, false);
  rig.status->connectors.clear();
  rig.restart();
  threeRefreshes();
  EXPECT_EQ(rig.view.balloons.size(), 2u);
}

// The menu must list the phones when it first opens: a failed first read is retried by the next
// refresh, and the menu hears of every change.
TEST(TrayController, PhonesAreReadAgainUntilAListCameAndEachChangeIsAnnounced) {
  Rig rig;
  int changes = 0;
  rig.controller->onChanged([&changes] { ++changes; });
  rig.phonesAnswer = false;
  rig.refreshed();
  EXPECT_TRUE(rig.controller->phones().empty());
  rig.phonesAnswer = true;
  rig.refreshed();
  EXPECT_EQ(rig.controller->phones().size(), 1u);
  EXPECT_EQ(std::count(rig.requests.begin(), rig.requests.end(), "phones"), 2);
  EXPECT_EQ(changes, 3); // two refreshes and the list
  rig.refreshed();
  EXPECT_EQ(std::count(rig.requests.begin(), rig.requests.end(), "phones"), 2);
}

// A phone that has just claimed the offer is listed before the pair key opens its name: when the
// pairing stage moves on the list is read again at once, not a minute later.
TEST(TrayController, APhoneListReadUnderAnOlderStatusIsReadAgain) {
  Rig rig;
  rig.status->phones = 1;
  rig.status->pairingStage = "awaitingClaim";
  rig.phoneName = "iPhone";
  rig.refreshed();
  rig.refreshed();
  ASSERT_EQ(rig.controller->phones().size(), 1u);
  EXPECT_EQ(rig.controller->phones()[0].name, "iPhone");
  EXPECT_EQ(std::count(rig.requests.begin(), rig.requests.end(), "phones"), 1);

  rig.status->pairingStage = "claimed";
  rig.phoneName = "Pixel";
  rig.refreshed();
  EXPECT_EQ(rig.controller->phones()[0].name, "Pixel");
  EXPECT_EQ(std::count(rig.requests.begin(), rig.requests.end(), "phones"), 2);
}

TEST(TrayController, AnEndedBalloonForgetsItsPaneButAnOlderEndingDoesNotClearANewer) {
  Rig rig;
  rig.controller->notify("a", "first", SettingsPane::general());
  const auto first = rig.view.balloons.back().serial;
  rig.controller->notify("b", "second", SettingsPane::phone("p1"));
  rig.controller->balloonEnded(first);
  EXPECT_EQ(rig.controller->balloonTarget(), SettingsPane::phone("p1"));
  rig.controller->balloonEnded(rig.view.balloons.back().serial);
  rig.controller->balloonClicked();
  EXPECT_TRUE(rig.windows.settings.empty());
  rig.controller->iconActivated();
  EXPECT_EQ(rig.windows.homes, 1);
}

TEST(TrayController, PhonesReloadAtMostOnceAMinuteAndUpdatesAtMostOnceAnHour) {
  Rig rig;
  rig.update = "9.9.9";
  rig.refreshed();
  EXPECT_EQ(rig.controller->availableUpdate(), "9.9.9");
  EXPECT_EQ(rig.controller->phones().size(), 1u);
  rig.refreshed();
  EXPECT_EQ(std::count(rig.requests.begin(), rig.requests.end(), "phones"), 1);
  EXPECT_EQ(rig.updateChecks, 1);
  rig.clock->advance(std::chrono::seconds(61));
  rig.refreshed();
  EXPECT_EQ(std::count(rig.requests.begin(), rig.requests.end(), "phones"), 2);
  EXPECT_EQ(rig.updateChecks, 1);
  rig.clock->advance(std::chrono::seconds(3600));
  rig.refreshed();
  EXPECT_EQ(rig.updateChecks, 2);
}

// The real update check behind the tray reads the cache the console program writes.
TEST(TrayServices, AvailableUpdateComesFromTheCache) {
  testing::TempDir home("kestro-tray-update");
  const HostPaths paths(Environment{}, home.path(), std::string("1000"));
  const auto now = std::chrono::system_clock::now();
  const auto services = TrayServices::forUser(paths, Environment{}, Clock::system());
  const UpdateCheck check(paths, Environment{}, Clock::system());
  check.save(UpdateCheck::Cache{now, std::string("999.0.0")});
  EXPECT_EQ(services.availableUpdate(now), "999.0.0");
  check.save(UpdateCheck::Cache{now, std::string("0.0.1")});
  EXPECT_FALSE(services.availableUpdate(now));
}

} // namespace
} // namespace kestro
