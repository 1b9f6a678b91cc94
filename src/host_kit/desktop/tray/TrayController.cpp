/*
 * Keeps the tray icon, its tooltip and its balloons in step with the daemon, and starts the daemon
 * when it should run. refresh() takes a snapshot in the background, applySnapshot() drops outdated
 * ones, and apply() turns the rest into the shown state. The same snapshot decides whether to
 * restart the daemon, read the phones again or look for an update. Background work holds the
 * shared services but only a weak reference to the controller, so results that arrive after its
 * end are dropped.
 */
#include "host_kit/desktop/tray/TrayController.hpp"

#include <algorithm>

#include "util/Error.hpp"
#include "util/Text.hpp"

namespace kestro {

TrayController::TrayController(std::shared_ptr<const TrayServices> services,
                               std::shared_ptr<UiQueue> queue, TrayIconView &view,
                               WindowOpener &windows)
    : services_(std::move(services)), queue_(std::move(queue)), view_(view), windows_(windows) {
  Clock::required(services_->clock, "TrayController");
}

void TrayController::start() {
  showIcon();
  // Comes before the refresh so that startingDaemon_ is already set: a first snapshot without a
  // daemon then shows connecting and not stopped.
  ensureDaemon(std::chrono::seconds(5));
  refresh();
}

// Static, because it runs in the background: it reads only the services and its own number, never
// the controller's members.
TrayController::Snapshot TrayController::takeSnapshot(const TrayServices &services,
                                                      std::uint64_t sequence) {
  Snapshot snapshot;
  snapshot.sequence = sequence;
  if (!services.probeLock().held) {
    snapshot.stoppedOnPurpose = services.stoppedOnPurpose && services.stoppedOnPurpose();
    return snapshot;
  }
  // Stays true even if both requests below fail. The snapshot then says that the lock is held but
  // nothing answers.
  snapshot.running = true;
  try {
    const AdminRequest request{AdminRequest::PhoneTasks{}};
    AdminResponse answer = services.send(request, adminTimeout);
    if (answer.ok && answer.status) {
      snapshot.status = std::move(answer.status);
      // An answer without tasks becomes an empty list, which clears the old one. Only the fallback
      // below leaves the field unset, and applySnapshot() then keeps the tasks it has.
      snapshot.tasks = answer.phoneTasks.value_or(std::vector<PhoneTaskInfo>{});
      snapshot.counts = answer.phoneTaskCounts.value_or(std::map<std::string, std::int64_t>{});
      return snapshot;
    }
  } catch (...) {
  }
  // Reached when the first request threw or brought no status: the plain status is still enough
  // for the icon.
  try {
    const AdminRequest request{AdminRequest::Status{}};
    snapshot.status = services.send(request, adminTimeout).status;
  } catch (...) {
  }
  return snapshot;
}

void TrayController::refresh() {
  const std::uint64_t sequence = ++refreshesStarted_;
  // This is empty unless a shared_ptr owns the controller, and then each result would be dropped.
  auto weak = weak_from_this();
  queue_->background([services = services_, sequence] { return takeSnapshot(*services, sequence); },
                     [weak](Snapshot snapshot) {
                       if (auto self = weak.lock()) {
                         self->applySnapshot(std::move(snapshot));
                       }
                     });
}

void TrayController::applySnapshot(Snapshot snapshot) {
  // Refreshes overlap and finish in any order: a snapshot taken before the last one applied
  // would show an older daemon state, so it is dropped.
  if (snapshot.sequence <= lastAppliedRefresh_) {
    return;
  }
  lastAppliedRefresh_ = snapshot.sequence;
  // Read before apply() overwrites it.
  const bool wasRunning = daemonRunning_;
  stoppedOnPurpose_ = !snapshot.running && snapshot.stoppedOnPurpose;
  if (snapshot.tasks) {
    phoneTasks_ = std::move(*snapshot.tasks);
    phoneTaskCounts_ = std::move(snapshot.counts);
  }
  // The lock decides and not the missing status, so a daemon that holds it without answering is
  // not started a second time.
  const bool lockFree = !snapshot.running;
  apply(snapshot.running, std::move(snapshot.status));
  // A daemon seen running whose lock is now free, without `kestro down`, ended by itself (a
  // crash, a kill): it is started again at once, not when a window or the menu next opens. Only
  // a daemon seen running counts, so one that cannot start is not retried every refresh.
  if (wasRunning && lockFree && !stoppedOnPurpose_) {
    ensureDaemon(Duration::zero());
  }
  if (daemonRunning_ && status_ && status_->paired) {
    const WallTime now = services_->clock->wallNow();
    // Until a list came back, every refresh asks again: the menu should list the phones the
    // first time it opens. A status that moved on since the list was asked for (a phone claimed
    // the offer, got its name or went) asks again too.
    const bool stale = !phonesLoadedAt_ || now - *phonesLoadedAt_ > phonesReloadAfter ||
                       (phonesAskedUnder_ && phoneListMayDiffer(*phonesAskedUnder_, *status_));
    // One request at a time: while a list is on its way, further refreshes do not ask again.
    if (!loadingPhones_ && stale) {
      loadPhones();
    }
  }
  checkForUpdateIfDue();
  if (changed_) {
    changed_();
  }
}

// Also called by launchDaemon() with the current values, only to work out the state anew.
// daemonRunning_ implies that a status is there, which the branches below rely on when they read
// it.
void TrayController::apply(bool running, std::optional<HostStatus> status) {
  daemonRunning_ = running && status.has_value();
  status_ = std::move(status);
  if (!daemonRunning_) {
    phoneTasks_.clear();
    phoneTaskCounts_.clear();
  }
  hintAboutAgentsIfNeeded();
  if (!daemonRunning_) {
    // The order sets the priority: a connected daemon with a last error shows attention, not
    // connected.
    state_ = startingDaemon_ ? TrayState::connecting : TrayState::stopped;
  } else if (status_->lastError || !status_->paired || status_->connection == "revoked" ||
             status_->connection == "incompatible" || status_->connection == "replaced") {
    state_ = TrayState::attention;
  } else if (status_->connection == "connected") {
    state_ = TrayState::connected;
  } else {
    state_ = TrayState::connecting;
  }
  showIcon();
}

void TrayController::showIcon(bool again) {
  // Refreshes every 3 s mostly find the daemon as it was: the notification area hears only of
  // a picture or a tooltip that changed, so an idle tray sends nothing.
  std::string text = tooltip();
  if (!again && shownState_ == state_ && shownTooltip_ == text) {
    return;
  }
  shownState_ = state_;
  shownTooltip_ = text;
  view_.show(state_, text);
}

std::string TrayController::tooltip() const {
  if (!daemonRunning_ || !status_) {
    return startingDaemon_ ? "Kestro · 正在启动后台…" : "Kestro · 后台没有在运行";
  }
  std::string text = "Kestro · " + status_->summary;
  if (const auto activity = activityText(*status_)) {
    text += " · " + *activity;
  }
  // The activity stands last, so a long summary costs it first when the text is cut.
  return text::prefix(text, tooltipCharacters);
}

// Two running tasks and one pending item give "2 个任务在跑 · 1 个待处理"; with neither there is no text,
// and the tooltip adds no separator.
std::optional<std::string> TrayController::activityText(const HostStatus &status) {
  std::string text;
  if (status.runningTasks > 0) {
    text = std::to_string(status.runningTasks) + " 个任务在跑";
  }
  if (status.pendingCount > 0) {
    text += (text.empty() ? "" : " · ") + std::to_string(status.pendingCount) + " 个待处理";
  }
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

void TrayController::hintAboutAgentsIfNeeded() {
  if (!daemonRunning_ || !status_ || !status_->ready) {
    return;
  }
  const bool anyAvailable =
      std::any_of(status_->connectors.begin(), status_->connectors.end(),
                  [](const ConnectorStatus &connector) { return connector.available; });
  // Asked once per run; afterwards the member holds the answer and is updated together with the
  // stored one.
  if (!agentHintRemembered_) {
    agentHintRemembered_ = services_->agentHintShown && services_->agentHintShown();
  }
  // An agent turned up: a later "no Agent" deserves the balloon again.
  if (anyAvailable && *agentHintRemembered_) {
    agentHintRemembered_ = false;
    if (services_->rememberAgentHint) {
      services_->rememberAgentHint(false);
    }
  }
  // The first two passes with a ready daemon only count, and the third decides. After that the
  // counter rests, so a run shows this balloon at most once.
  if (hintedNoAgents_ || ++readyRefreshes_ < 3) {
    return;
  }
  hintedNoAgents_ = true;
  // Shown once until the state changes, also over tray restarts.
  if (anyAvailable || *agentHintRemembered_) {
    return;
  }
  agentHintRemembered_ = true;
  if (services_->rememberAgentHint) {
    services_->rememberAgentHint(true);
  }
  notify(agentHintTitle, agentHintText, SettingsPane::agents());
}

void TrayController::notify(const std::string &title, const std::string &text,
                            std::optional<SettingsPane> target) {
  balloonTarget_ = std::move(target);
  // The serial ties the target to this balloon; a newer balloon replaces both.
  view_.balloon(title, text, ++balloonSerial_);
}

void TrayController::reloadPhones() { loadPhones(); }

void TrayController::loadPhones() {
  loadingPhones_ = true;
  // Keeps the status from the time of asking, not of the answer, so a phone that changes while the
  // request runs still makes the list stale.
  phonesAskedUnder_ = status_;
  auto weak = weak_from_this();
  queue_->background(
      [services = services_]() -> std::optional<std::vector<PhoneInfo>> {
        try {
          const AdminRequest request{AdminRequest::Phones{}};
          return services->send(request, phonesTimeout).phones;
        } catch (...) {
          return std::nullopt;
        }
      },
      [weak](std::optional<std::vector<PhoneInfo>> phones) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        self->loadingPhones_ = false;
        // A failed request leaves the old list and its time alone, so a list that never loaded is
        // asked for again at the next refresh.
        if (phones) {
          self->phones_ = std::move(*phones);
          self->phonesLoadedAt_ = self->services_->clock->wallNow();
          if (self->changed_) {
            self->changed_();
          }
        }
      });
}

void TrayController::checkForUpdateIfDue() {
  const WallTime now = services_->clock->wallNow();
  // The last test covers a clock set back: checked at 12:00 and now 11:00, the difference is
  // negative and would otherwise put the next check off.
  if (updateCheckedAt_ && now - *updateCheckedAt_ < updateCheckEvery && now >= *updateCheckedAt_) {
    return;
  }
  // Recorded before the query, so a failed one also waits the full period instead of repeating at
  // each refresh.
  updateCheckedAt_ = now;
  auto weak = weak_from_this();
  queue_->background(
      [services = services_, now]() -> std::optional<std::string> {
        try {
          return services->availableUpdate(now);
        } catch (...) {
          return std::nullopt;
        }
      },
      [weak](std::optional<std::string> update) {
        if (auto self = weak.lock()) {
          self->availableUpdate_ = std::move(update);
        }
      });
}

void TrayController::ensureDaemon(Duration grace) { launchDaemon(grace, false); }

// An explicit start: it does not wait, and it overrides an earlier `kestro down`, which
// ensureDaemon() respects.
void TrayController::startDaemon() { launchDaemon(Duration::zero(), true); }

void TrayController::ensureDaemonOnOpen() {
  if (!daemonRunning_ && !stoppedOnPurpose_) {
    ensureDaemon(Duration::zero());
  }
}

void TrayController::launchDaemon(Duration grace, bool evenIfStopped) {
  if (startingDaemon_) {
    return;
  }
  startingDaemon_ = true;
  // Shows the starting state at once instead of at the next refresh.
  apply(daemonRunning_, status_);
  auto weak = weak_from_this();
  queue_->background(
      [services = services_, grace, evenIfStopped]() -> std::optional<std::string> {
        // Gives a daemon started by something else the grace to take the lock. A grace of zero
        // skips the loop, leaving the single probe below.
        for (Duration waited{}; waited < grace; waited += startPoll) {
          if (services->probeLock().held) {
            return std::nullopt;
          }
          services->sleep(startPoll);
        }
        if (services->probeLock().held) {
          return std::nullopt;
        }
        // Asked after the grace, so a `kestro down` during the wait still counts.
        if (!evenIfStopped && services->stoppedOnPurpose && services->stoppedOnPurpose()) {
          return std::nullopt;
        }
        try {
          services->startDaemon();
        } catch (...) {
          return "后台没有启动起来：" + describeForUser(std::current_exception());
        }
        if (services->waitForReady(readyTimeout)) {
          return std::nullopt;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(readyTimeout);
        return "后台没有在 " + std::to_string(seconds.count()) + " 秒内起来，打开日志看看原因";
      },
      [weak](std::optional<std::string> problem) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        // Cleared before the refresh, so that a daemon that did not come up is shown as stopped
        // and may be launched again.
        self->startingDaemon_ = false;
        if (problem && self->services_->warn) {
          self->services_->warn(*problem);
        }
        self->refresh();
        self->windows_.reloadOpenWindows();
      });
}

void TrayController::iconActivated() { windows_.openHome(); }

void TrayController::balloonClicked() {
  // Taking the target out means that a second click on the same balloon opens nothing.
  auto target = std::exchange(balloonTarget_, std::nullopt);
  if (target) {
    windows_.openSettings(std::move(target));
  }
}

void TrayController::balloonEnded(std::uint64_t serial) {
  // The end of an older balloon may be reported after a newer one was shown: with serial 2
  // current, the end of 1 must not clear the target of 2.
  if (serial == balloonSerial_) {
    balloonTarget_.reset();
  }
}

// The icon is sent again although nothing changed, since a restarted tray host no longer has it.
void TrayController::trayHostRestarted() { showIcon(true); }

} // namespace kestro
