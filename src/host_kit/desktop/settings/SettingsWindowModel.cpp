/*
 * Runs the settings window without drawing it: it holds the page state, turns it into a layout,
 * and keeps it in step with the daemon. open() hands out the one registered model or builds a new
 * one, and closed() ends it. A change of the state ends in relayout(), which rebuilds the page,
 * bounds both scroll offsets and tells the view to move its controls and repaint. Daemon work runs
 * as tasks that own a reference to the model, so after each wait they check that the window is
 * still there before they touch it. Reloads and status polls overlap, and sequence numbers decide
 * whose answer counts.
 */
#include "host_kit/desktop/settings/SettingsWindowModel.hpp"

#include <algorithm>

namespace kestro {

namespace {

std::shared_ptr<SettingsWindowModel> &currentModel() {
  static std::shared_ptr<SettingsWindowModel> model;
  return model;
}

constexpr auto refreshPeriod = std::chrono::seconds(3);
// The room above the sidebar's first entry and below its last.
constexpr int sidebarMargin = 14;

} // namespace

// services_ is declared before commands_ in the class, so it is already filled when its actions
// are moved out here. Reversing the two members would move from an object not yet constructed.
SettingsWindowModel::SettingsWindowModel(SettingsWindowServices services)
    : services_(std::move(services)),
      commands_(std::make_unique<SettingsCommands>(*this, std::move(services_.actions))) {
  // The window's own pages and actions, unless the services bring others. They run only from
  // this window's calls, so they may hold it by reference.
  const SettingsPaneBuilders own = commands_->builders();
  // Each builder is chosen by itself, so a caller may replace a single page and keep the window's
  // own for the rest.
  auto &builders = services_.builders;
  builders.general = builders.general ? builders.general : own.general;
  builders.agents = builders.agents ? builders.agents : own.agents;
  builders.about = builders.about ? builders.about : own.about;
  builders.phone = builders.phone ? builders.phone : own.phone;
  builders.connector = builders.connector ? builders.connector : own.connector;
  if (!services_.versionTapped) {
    services_.versionTapped = [this] { commands_->versionTapped(); };
  }
  // command() calls this function without testing it, so it must not stay empty after
  // construction.
  if (!services_.command) {
    services_.command = [this](int id, std::optional<int> selection) {
      commands_->command(id, selection);
    };
  }
  if (!services_.redetectAutomatically) {
    services_.redetectAutomatically = [this] { commands_->redetect(true); };
  }
}

std::shared_ptr<SettingsWindowModel> SettingsWindowModel::current() { return currentModel(); }

std::shared_ptr<SettingsWindowModel> SettingsWindowModel::open(SettingsWindowServices services,
                                                               std::optional<SettingsPane> pane) {
  // This comes before the look for an existing window, so asking for the settings again also
  // starts a daemon that went away. For a window that is already open, it is the only use made of
  // the new services.
  if (services.controllerDaemonRunning && !services.controllerDaemonRunning() &&
      services.ensureDaemon) {
    services.ensureDaemon();
  }
  if (auto existing = currentModel()) {
    if (pane) {
      existing->select(*pane);
    }
    if (existing->services_.bringForward) {
      existing->services_.bringForward();
    }
    return existing;
  }
  auto model = std::make_shared<SettingsWindowModel>(std::move(services));
  // The registry owns the model until closed(). It is filled before the first tasks start, because
  // they stop as soon as isCurrent() is false.
  currentModel() = model;
  if (pane) {
    // Set directly and not through select(), which would lay the page out before the known
    // settings below are in.
    model->state_.pane = *pane;
    model->revealSidebar_ = true;
  }
  if (model->services_.trayAutostart) {
    model->trayAutostart_ = model->services_.trayAutostart();
  }
  if (const auto &known = model->services_.knownSettings) {
    // Settings another window has already learnt fill the first layout, before the daemon has
    // answered this one.
    model->state_.settings = known->current();
    // The model owns the subscription, so the callback holds it weakly and does not prolong its
    // life.
    std::weak_ptr<SettingsWindowModel> weak = model;
    model->settingsWatch_ = known->observe([weak](const HostSettings &settings) {
      auto self = weak.lock();
      if (!self || !self->isCurrent() || self->state_.settings == settings) {
        return;
      }
      self->state_.settings = settings;
      self->relayout();
    });
  }
  // The page is laid out first with what is known, then the requests start. The last two calls
  // need shared_from_this(), so they cannot move into the constructor.
  model->relayout();
  model->startTimer();
  model->reload();
  return model;
}

bool SettingsWindowModel::isCurrent() const { return !closed_ && currentModel().get() == this; }

// The registry's reference goes last: it may be the final one to this object, and no member is
// used after it. The comparison keeps a late call from unregistering a different model.
void SettingsWindowModel::closed() {
  closed_ = true;
  settingsWatch_.reset();
  tasks_.cancel();
  if (currentModel().get() == this) {
    currentModel().reset();
  }
}

void SettingsWindowModel::select(const SettingsPane &pane) {
  // Choosing the shown pane again keeps its scroll position and its controls.
  if (pane == state_.pane) {
    return;
  }
  state_.pane = pane;
  scroll_ = 0;
  revealSidebar_ = true;
  // The old pane's controls go before relayout() places those of the new one.
  if (services_.clearControls) {
    services_.clearControls();
  }
  relayout();
}

// Works in sidebar coordinates, where offset 0 shows the top. With a view of 600 and an entry from
// 700 to 736, the first bound gives 736 + 14 - 600 = 150, and the entry ends 14 pixels above the
// lower edge.
void SettingsWindowModel::clampSidebar(bool revealShown) {
  const auto layout = SettingsPage::sidebarLayout(sidebar());
  int offset = sidebarScroll_;
  if (revealShown) {
    for (const auto &[item, rect] : layout) {
      if (item.kind == SidebarItem::Kind::item && item.pane == state_.pane) {
        // The entry with the sidebar's own margin around it (the first and the last entry
        // bring the sidebar to its ends).
        offset = std::max(offset, rect.bottom + sidebarMargin - viewHeight_);
        // Applied second, so the entry's top wins if both edges do not fit. An offset of 300 with
        // an entry at 100 becomes 86.
        offset = std::min(offset, rect.top - sidebarMargin);
        // Shown once; until the entry is listed (a phone's, before the list came), it waits.
        revealSidebar_ = false;
        break;
      }
    }
  }
  // Entries shorter than the view give a range of 0, which undoes whatever the margins asked for.
  const int most = std::max(0, SettingsPage::sidebarHeight(sidebar()) - viewHeight_);
  sidebarScroll_ = std::clamp(offset, 0, most);
}

void SettingsWindowModel::wheelSidebar(int delta) {
  scrollSidebarTo(sidebarScroll_ - (wheelStep * delta) / 120);
}

void SettingsWindowModel::scrollSidebarTo(int offset) {
  const int before = sidebarScroll_;
  sidebarScroll_ = offset;
  clampSidebar(false);
  // The bounded offset is compared, so scrolling on at either end causes no repaint. The page
  // itself does not depend on this offset and needs no new layout.
  if (sidebarScroll_ != before && services_.changed) {
    services_.changed();
  }
}

void SettingsWindowModel::selectNeighbour(int step) {
  std::vector<SettingsPane> panes;
  for (const auto &item : sidebar()) {
    if (item.kind == SidebarItem::Kind::item) {
      panes.push_back(item.pane);
    }
  }
  if (panes.empty()) {
    return;
  }
  const auto shown = std::find(panes.begin(), panes.end(), state_.pane);
  // A pane that is not listed counts as standing at the first entry, so a step of 1 leads to the
  // second one.
  const int at = shown == panes.end() ? 0 : static_cast<int>(shown - panes.begin());
  // With four panes, a step of 1 from index 3 gives 4, which is bounded to 3: the same pane, so
  // below it is only brought back into view.
  const int next = std::clamp(at + step, 0, static_cast<int>(panes.size()) - 1);
  if (panes[next] == state_.pane) {
    // The entry may have been scrolled away: it comes back into view.
    const int before = sidebarScroll_;
    revealSidebar_ = true;
    clampSidebar(true);
    if (sidebarScroll_ != before && services_.changed) {
      services_.changed();
    }
    return;
  }
  select(panes[next]);
}

// With scroll 0, a view of 600 and a control from 700 to 730, the page moves to 730 + 12 - 600 =
// 142. A control already in view with its margin leaves the offset as it is.
void SettingsWindowModel::reveal(const PageRect &rect) {
  int offset = scroll_;
  // A little of the page around the control shows with it.
  offset = std::max(offset, rect.bottom + 12 - viewHeight_);
  offset = std::min(offset, rect.top - 12);
  scrollTo(offset);
}

// The one way from state to screen. The order matters: the new height bounds the scroll, and the
// controls are placed with the bounded value before the repaint is asked for.
void SettingsWindowModel::relayout() {
  state_.startingDaemon = services_.startingDaemon && services_.startingDaemon();
  state_.stoppedOnPurpose = services_.stoppedOnPurpose && services_.stoppedOnPurpose();
  layout_ = SettingsPage::layoutPage(SettingsPage::buildPage(state_, services_.builders),
                                     *services_.measure, SettingsPage::contentRightFor(viewWidth_));
  contentHeight_ = layout_.height;
  // New content may be shorter than the old, which pulls the scroll back. The outer max gives 0
  // when the whole page fits the view.
  scroll_ = std::max(0, std::min(scroll_, contentHeight_ - viewHeight_));
  clampSidebar(revealSidebar_);
  if (services_.syncControls) {
    services_.syncControls(layout_.controls, scroll_);
  }
  if (services_.changed) {
    services_.changed();
  }
}

void SettingsWindowModel::command(int id, std::optional<int> selection) {
  if (!closed_) {
    services_.command(id, selection);
  }
}

void SettingsWindowModel::activated() {
  if (state_.pane.kind == SettingsPane::Kind::agents && services_.redetectAutomatically) {
    services_.redetectAutomatically();
  }
}

void SettingsWindowModel::click(int x, int y) {
  if (x < SettingsPage::sidebarWidth) {
    for (const auto &[item, rect] : SettingsPage::sidebarLayout(sidebar())) {
      // Entry rectangles do not include the scroll, so the click is moved instead: with a sidebar
      // scroll of 150, a click at 20 hits the entry that covers 170.
      if (item.kind == SidebarItem::Kind::item && rect.contains(x, y + sidebarScroll_)) {
        select(item.pane);
        return;
      }
    }
    return;
  }
  const int pageY = y + scroll_;
  for (const auto &[rect, pane] : layout_.links) {
    if (rect.contains(x, pageY)) {
      // The pane is a reference into layout_, which select() replaces after copying the pane into
      // the state. The loop must therefore end here.
      select(pane);
      return;
    }
  }
  if (layout_.versionRect && layout_.versionRect->contains(x, pageY) && services_.versionTapped) {
    services_.versionTapped();
  }
}

void SettingsWindowModel::wheel(int delta) {
  const int maxScroll = std::max(0, contentHeight_ - viewHeight_);
  // Multiplying before dividing keeps partial notches: a delta of 30 moves 48 * 30 / 120 = 12
  // pixels. A positive delta scrolls towards the top.
  const int moved = std::clamp(scroll_ - (wheelStep * delta) / 120, 0, maxScroll);
  if (moved != scroll_) {
    scroll_ = moved;
    // Scrolling needs the full pass too, because the child controls are placed from the scroll
    // handed to syncControls.
    relayout();
  }
}

void SettingsWindowModel::setViewHeight(int height) {
  if (height != viewHeight_) {
    viewHeight_ = height;
    revealSidebar_ = true;
    relayout();
  }
}

void SettingsWindowModel::setViewWidth(int width) {
  if (width != viewWidth_) {
    viewWidth_ = width;
    relayout();
  }
}

void SettingsWindowModel::scrollTo(int offset) {
  const int moved = std::clamp(offset, 0, std::max(0, contentHeight_ - viewHeight_));
  if (moved != scroll_) {
    scroll_ = moved;
    relayout();
  }
}

void SettingsWindowModel::startTimer() {
  auto self = shared_from_this();
  tasks_.spawn(
      services_.executor, [self]() -> Awaitable<void> { co_await timerTask(self); },
      "settings refresh timer");
}

// The tasks are static and take the model by value, so the coroutine's own frame keeps it alive
// across each wait.
Awaitable<void> SettingsWindowModel::timerTask(std::shared_ptr<SettingsWindowModel> self) {
  for (;;) {
    // Sleeps first, since open() has just started a reload.
    co_await self->services_.clock->sleepFor(refreshPeriod);
    if (!self->isCurrent()) {
      co_return;
    }
    self->refreshStatus();
  }
}

// Records the number as it compares, so call it only for a result about to be applied. If poll 5
// is applied before reload 4 answers, 4 is refused. Numbers start at 1, so the first result
// passes.
bool SettingsWindowModel::takeNewer(std::uint64_t sequence) {
  if (sequence <= appliedSequence_) {
    return false;
  }
  appliedSequence_ = sequence;
  return true;
}

void SettingsWindowModel::reload() {
  if (closed_) {
    return;
  }
  auto self = shared_from_this();
  const std::uint64_t sequence = ++nextSequence_;
  // Settings and phones are counted apart from the status: a later poll makes a reload's status
  // old, but brings no settings that could replace the reload's.
  const std::uint64_t reloadSequence = ++nextReload_;
  tasks_.spawn(
      services_.executor,
      [self, sequence, reloadSequence]() -> Awaitable<void> {
        co_await reloadTask(self, sequence, reloadSequence);
      },
      "settings reload");
  // A task of its own, so a slow look at the logon unit does not hold back the settings.
  if (services_.taskInstalled) {
    tasks_.spawn(
        services_.executor, [self]() -> Awaitable<void> { co_await taskInstalledTask(self); },
        "settings logon unit");
  }
}

Awaitable<void> SettingsWindowModel::reloadTask(std::shared_ptr<SettingsWindowModel> self,
                                                std::uint64_t sequence,
                                                std::uint64_t reloadSequence) {
  // Taken before the settings are asked for: what another window learns meanwhile is newer.
  const std::shared_ptr<KnownSettings> known = self->services_.knownSettings;
  const std::uint64_t ticket = known ? known->ticket() : 0;
  const bool running = self->services_.daemonLockHeld();
  std::optional<AdminResponse> response;
  std::optional<std::vector<PhoneInfo>> phones;
  std::optional<std::string> error;
  // With the lock free nothing is asked and the error stays empty, so below an old problem text is
  // cleared and the last settings remain.
  if (running) {
    try {
      AdminRequest settingsRequest = AdminRequest::Settings{};
      response =
          co_await self->services_.send(std::move(settingsRequest), std::chrono::seconds(10));
      AdminRequest phonesRequest = AdminRequest::Phones{};
      auto answer =
          co_await self->services_.send(std::move(phonesRequest), std::chrono::seconds(10));
      phones = answer.phones;
    } catch (...) {
      error = adminFailureText(std::current_exception());
    }
  }
  if (!self->isCurrent()) {
    co_return;
  }
  const bool newerStatus = self->takeNewer(sequence);
  // A held lock alone does not make a daemon that answers: one that is starting, or hangs, holds
  // it without an admin socket. Such a reload leaves the word to the status poll it starts below;
  // taking "running" from the lock here would undo that poll's "not running", and each would
  // start the other again.
  const bool answered = response && response->ok && response->status;
  if (newerStatus && (!running || answered)) {
    self->state_.daemonRunning = running;
  }
  self->state_.loaded = true;
  if (reloadSequence > self->appliedReload_) {
    self->appliedReload_ = reloadSequence;
    if (response && response->ok) {
      // A poll that overtook this reload has the fresher status, yet the settings that came with
      // the older answer are still taken.
      if (newerStatus && response->status) {
        self->state_.status = response->status;
      }
      self->state_.settings =
          known ? known->learnt(ticket, response->settings) : response->settings;
      self->problem_.reset();
    } else {
      if (!error && response) {
        error = response->error.value_or("后台报错");
      }
      // A text with either word is taken to mean that the daemon's answer could not be read, and
      // advice to restart it is shown instead. Other texts pass unchanged.
      if (error && (error->find("解析") != std::string::npos ||
                    error->find("decode") != std::string::npos)) {
        error = "后台版本太旧，重新运行 kestro up 换成新版本后才能在这里改设置";
      }
      self->problem_ = error;
    }
    // Without a list in the answer, the phones read earlier stay on the page.
    if (phones) {
      self->state_.phones = *phones;
    }
  }
  if (running && !(response && response->ok)) {
    self->refreshStatus();
  }
  self->relayout();
}

Awaitable<void> SettingsWindowModel::taskInstalledTask(std::shared_ptr<SettingsWindowModel> self) {
  const bool installed = co_await self->services_.taskInstalled();
  if (self->closed_) {
    co_return;
  }
  self->taskInstalled_ = installed;
  self->relayout();
}

void SettingsWindowModel::send(AdminRequest request, std::optional<std::string> success) {
  if (closed_) {
    return;
  }
  // Set before the layout, so the page is built as busy, and before the task starts, so no new
  // poll is sent from here on.
  busy_ = true;
  relayout();
  auto self = shared_from_this();
  tasks_.spawn(
      services_.executor,
      [self, request = std::move(request), success = std::move(success)]() -> Awaitable<void> {
        co_await sendTask(self, request, success);
      },
      "settings request");
}

Awaitable<void> SettingsWindowModel::sendTask(std::shared_ptr<SettingsWindowModel> self,
                                              AdminRequest request,
                                              std::optional<std::string> success) {
  std::optional<std::string> error;
  std::optional<HostSettings> settings; // a settings change answers with all of them
  try {
    auto response = co_await self->services_.send(std::move(request), std::chrono::seconds(60));
    if (!response.ok) {
      error = response.error.value_or("后台报错");
    } else {
      settings = std::move(response.settings);
    }
  } catch (...) {
    error = adminFailureText(std::current_exception());
  }
  // The tray's other windows follow the change even when this one has closed meanwhile.
  if (settings && self->services_.knownSettings) {
    auto &known = *self->services_.knownSettings;
    // This ticket is taken after the answer, unlike a reload's, so the change ranks above reads
    // that took theirs earlier.
    known.learn(known.ticket(), std::move(*settings));
  }
  if (!self->isCurrent()) {
    co_return;
  }
  // Must be cleared before reload(), whose fallback poll is refused while the window is busy.
  self->busy_ = false;
  if (error) {
    if (self->services_.showError) {
      self->services_.showError(*error);
    }
  } else if (success && self->services_.notify) {
    self->services_.notify(*success);
  }
  self->reload();
  if (self->services_.refreshTray) {
    self->services_.refreshTray();
  }
}

void SettingsWindowModel::refreshStatus() {
  if (closed_ || busy_) {
    return;
  }
  auto self = shared_from_this();
  const std::uint64_t sequence = ++nextSequence_;
  tasks_.spawn(
      services_.executor,
      [self, sequence]() -> Awaitable<void> { co_await refreshTask(self, sequence); },
      "settings status");
}

Awaitable<void> SettingsWindowModel::refreshTask(std::shared_ptr<SettingsWindowModel> self,
                                                 std::uint64_t sequence) {
  const bool held = self->services_.daemonLockHeld();
  std::optional<HostStatus> status;
  if (held) {
    try {
      AdminRequest request = AdminRequest::Status{};
      auto response = co_await self->services_.send(std::move(request), std::chrono::seconds(3));
      status = response.status;
    } catch (...) {
      adminFailureText(std::current_exception());
    }
  }
  // The order counts: a closed window leaves before its answer is recorded as applied.
  if (!self->isCurrent() || !self->takeNewer(sequence)) {
    co_return;
  }
  // Running means that the daemon answered with a status, not only that it holds the lock.
  const bool running = held && status.has_value();
  const bool runningChanged = running != self->state_.daemonRunning;
  self->state_.daemonRunning = running;
  // A phone paired, named or removed while the window is open changes the phone list: the
  // poll's status says so, and the list is read again.
  const auto &shown = self->state_.status;
  // Compared before the assignment below, because `shown` refers to the state itself and would
  // then equal the new status.
  const bool phonesChanged = status && shown && phoneListMayDiffer(*shown, *status);
  if (status) {
    self->state_.status = status;
  }
  // A reload lays the page out when its answers are in, so only the other case does so here.
  if (runningChanged || phonesChanged) {
    self->reload();
  } else {
    self->relayout();
  }
}

} // namespace kestro
