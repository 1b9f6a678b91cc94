/*
 * Turns the settings window's control ids into daemon requests, desktop openings and local
 * switches, and brings the results back into the window model. `command()` offers an id to the
 * pane handlers in turn until one takes it. Simple changes go through the window's `send`, while
 * longer work runs as a coroutine that holds the model by shared pointer. Both sides share the
 * window's `state_` and `busy_`, so whatever comes back after a dialog or a wait must first find
 * out whether the window is still there; the logon unit switch alone reports regardless.
 */
#include "host_kit/desktop/settings/SettingsCommands.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "async/Timeout.hpp"
#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/desktop/settings/SettingsWindowModel.hpp"
#include "host_kit/desktop/tray/TrayMenu.hpp"
#include "host_kit/update/Updater.hpp"
#include "platform/PlatformTexts.hpp"
#include "protocol/relay/RelayEnvironment.hpp"

namespace kestro {

namespace {

namespace Ids = SettingsPanes::Ids;

constexpr const char *projectsPickerTitle = "选择在手机上新建项目时的存放目录";
constexpr const char *removePhoneTitle = "移除手机";
constexpr const char *dissolveTitle = "解散配对";
constexpr const char *dissolveQuestion =
    "解散这个配对？组里所有电脑、所有手机与手表都会立刻断开，每一台都要重新配对。只想让本机退出、"
    "其他设备不受影响的话，请在手机的设置里移除这台电脑。";
constexpr const char *relayQuestion =
    "切换 Relay 会解散当前配对，所有手机和手表都会断开，需要在新环境重新配对。";
constexpr const char *daemonTooOld =
    "后台版本太旧，重新运行 kestro up 换成新版本后才能打开开发者选项";
constexpr const char *noAnswer = "没有回应";

// Callers start from a fresh SettingsUpdate and set just the field they mean to change.
AdminRequest settingsUpdate(SettingsUpdate update) {
  return AdminRequest(AdminRequest::UpdateSettings{std::move(update)});
}

} // namespace

// The window reaches this object through its `commands_`, and this object keeps a plain reference
// back. Tasks therefore capture the window's shared pointer, which keeps both alive, and not
// `this`.
SettingsCommands::SettingsCommands(SettingsWindowModel &window, SettingsActionServices services)
    : window_(window), services_(std::move(services)) {}

// Gathers what the panes show from three places: the window's last known state, its own flags, and
// the update check and agents page flags kept here. It is taken anew on each call, so a handler
// must change its flag before it calls `relayout()`, or the old value is drawn.
SettingsPaneInput SettingsCommands::paneInput() const {
  const SettingsWindowModel &window = window_;
  SettingsPaneInput input;
  input.status = window.state_.status;
  input.settings = window.state_.settings;
  input.phones = window.state_.phones;
  input.busy = window.busy_;
  input.problem = window.problem_;
  input.taskInstalled = window.taskInstalled_;
  input.trayAutostart = window.trayAutostart_;
  input.updateCheck = updateCheck_;
  input.catalog = services_.catalog;
  input.showAllAcp = showAllAcp_;
  input.redetecting = redetecting_;
  input.version = services_.version;
  input.logPath = services_.logPath;
  input.dataDirectory = services_.dataDirectory;
  // Wall time for display; the re-detection throttle and the version taps run on the steady clock,
  // which does not jump when the system time is set.
  input.now = window.services_.clock->wallNow();
  return input;
}

// The builders capture `this`, so they must not be kept beyond this object's life. Each one takes
// a new input when it is called, not when it is made.
SettingsPaneBuilders SettingsCommands::builders() {
  SettingsPaneBuilders builders;
  builders.general = [this](const HostStatus &status) {
    return SettingsPanes::generalSections(paneInput(), status);
  };
  builders.agents = [this](const HostStatus &status) {
    return SettingsPanes::agentsSections(paneInput(), status);
  };
  builders.about = [this] { return SettingsPanes::aboutSections(paneInput()); };
  builders.phone = [this](const PhoneInfo &phone) {
    return SettingsPanes::phoneSections(paneInput(), phone);
  };
  builders.connector = [this](const ConnectorStatus &connector) {
    return SettingsPanes::connectorSections(paneInput(), connector);
  };
  return builders;
}

// The result points into the window's status and is good only until that status is replaced, so
// callers copy it before they run foreign code. It is null on another kind of pane, before a
// status has arrived, and when the connector is no longer in the newest status.
const ConnectorStatus *SettingsCommands::shownConnector() const {
  const auto &state = window_.state_;
  if (state.pane.kind != SettingsPane::Kind::connector || !state.status) {
    return nullptr;
  }
  for (const auto &connector : state.status->connectors) {
    if (connector.key() == state.pane.key) {
      return &connector;
    }
  }
  return nullptr;
}

// A handler returns true for an id of its own even when it could do nothing, for example because
// settings are not loaded; otherwise the id would travel on to the next handler. The agents
// handler comes last and matches whole ranges of ids.
void SettingsCommands::command(int id, std::optional<int> selection) {
  // Each pane's controls have ids of their own.
  if (generalCommand(id) || connectorCommand(id, selection) || phoneCommand(id) ||
      aboutCommand(id)) {
    return;
  }
  agentsCommand(id);
}

bool SettingsCommands::generalCommand(int id) {
  SettingsWindowModel &window = window_;
  const auto &settings = window.state_.settings;
  switch (id) {
  case Ids::pair:
    if (services_.openPairing) {
      services_.openPairing();
    }
    return true;
  case Ids::projectsFolder:
    chooseFolder(projectsPickerTitle,
                 settings ? std::optional(settings->projectsRoot) : std::nullopt, false);
    return true;
  case Ids::projectsDefault:
    // The default folder comes from the daemon's settings, so there is nothing to go back to until
    // they have arrived.
    if (settings) {
      SettingsUpdate update;
      update.projectsRoot = settings->defaultProjectsRoot;
      window.send(settingsUpdate(update), std::nullopt);
    }
    return true;
  case Ids::logonTask:
    // Installs only when the unit is known to be absent; everything else takes the removal path,
    // which asks first.
    setLogonTask(window.taskInstalled_ == false);
    return true;
  case Ids::trayAutostart:
    setTrayAutostart(!window.trayAutostart_);
    return true;
  case Ids::addAgents:
    window.select(SettingsPane::agents());
    return true;
  case Ids::productionRelay:
    switchRelay(std::string(RelayEndpoint::defaultURLString));
    return true;
  case Ids::testRelay:
    switchRelay(std::string(RelayEndpoint::testURLString));
    return true;
  case Ids::hideDeveloper: {
    SettingsUpdate update;
    update.developerMode = false;
    window.send(settingsUpdate(update), std::nullopt);
    return true;
  }
  default:
    return false;
  }
}

bool SettingsCommands::connectorCommand(int id, std::optional<int> selection) {
  SettingsWindowModel &window = window_;
  const auto &settings = window.state_.settings;
  switch (id) {
  case Ids::connectorEnabled:
    if (const ConnectorStatus *connector = shownConnector()) {
      // The request names the wanted state, not a toggle: a connector shown as enabled sends
      // false.
      AdminRequest request(AdminRequest::SetConnector{connector->key(), !connector->enabled});
      window.send(std::move(request), std::nullopt);
    }
    return true;
  case Ids::codexHome:
    chooseFolder(std::string(PlatformTexts::codexHomePickerTitle),
                 settings ? std::optional(settings->codexHome) : std::nullopt, true);
    return true;
  case Ids::pollInterval:
    choosePollInterval(selection);
    return true;
  case Ids::claudeHooks:
    if (settings) {
      // One reading decides both the request and its notice, so the two cannot disagree: hooks
      // installed now means that false is sent and the text speaks of removal.
      const bool installed = settings->claudeHooksInstalled;
      SettingsUpdate update;
      update.claudeHooksInstalled = !installed;
      window.send(settingsUpdate(update),
                  std::string(installed ? "已卸载 Claude hooks" : "已安装 Claude hooks"));
    }
    return true;
  case Ids::openTerminal:
    if (const ConnectorStatus *connector = shownConnector(); connector && services_.openTerminal) {
      // The callback gets a copy, since the pointer would dangle if the window's status were
      // replaced during the call.
      const ConnectorStatus shown = *connector;
      services_.openTerminal(shown);
    }
    return true;
  default:
    return false;
  }
}

// `selection` is an index, not a number of seconds. The list is built again from the current
// interval, the same value the index is compared with below. If the choices were 5, 10 and 30 with
// 10 current, index 2 would send 30, index 1 would send nothing and index 3 would be ignored.
void SettingsCommands::choosePollInterval(std::optional<int> selection) {
  SettingsWindowModel &window = window_;
  const auto &settings = window.state_.settings;
  // The selection counts only while the interval control is part of the present layout; the pane
  // may have changed since it was drawn.
  const bool placed =
      std::any_of(window.layout_.controls.begin(), window.layout_.controls.end(),
                  [](const auto &control) { return control.first.id == Ids::pollInterval; });
  if (!selection || !placed || !settings) {
    return;
  }
  const auto choices = SettingsHelpers::intervalChoices(settings->pollIntervalSeconds);
  const int i = *selection;
  // The sign is tested before the conversion to an index, and picking the current value again
  // causes no request.
  if (i >= 0 && i < static_cast<int>(choices.size()) &&
      choices[i] != settings->pollIntervalSeconds) {
    SettingsUpdate update;
    update.pollIntervalSeconds = choices[i];
    window.send(settingsUpdate(update), std::nullopt);
  }
}

bool SettingsCommands::phoneCommand(int id) {
  SettingsWindowModel &window = window_;
  const auto &state = window.state_;
  switch (id) {
  case Ids::removePhone: {
    // Only a phone pane's key is a phone id; on another pane there is no phone to remove.
    if (state.pane.kind != SettingsPane::Kind::phone) {
      return true;
    }
    // The phone may have left the list since the pane was drawn, in which case the command does
    // nothing.
    auto phone = std::find_if(state.phones.begin(), state.phones.end(),
                              [&](const PhoneInfo &p) { return p.id == state.pane.key; });
    if (phone == state.phones.end()) {
      return true;
    }
    // The question is modal: the window's state may change while it is asked.
    const PhoneInfo chosen = *phone;
    const std::string question = "移除「" + chosen.name +
                                 "」？这台手机和同步了它的手表会立刻断开，要再用得重新扫码配对。"
                                 "其他手机和电脑不受影响。";
    // With no dialog available the answer counts as no, so a phone is not removed unasked.
    // `closed_` is read last because the window can close while the question is up.
    if (!services_.confirm || !services_.confirm(question, removePhoneTitle) || window.closed_) {
      return true;
    }
    window.send(AdminRequest(AdminRequest::RemovePhone{chosen.id}),
                "已移除「" + chosen.name + "」");
    // Leaves the removed phone's pane, whose key will no longer match an entry in the list.
    window.select(SettingsPane::general());
    return true;
  }
  case Ids::dissolve:
    // The same rule as for removing a phone: no dialog, a refusal or a closed window all end here
    // without a request.
    if (!services_.confirm || !services_.confirm(dissolveQuestion, dissolveTitle) ||
        window.closed_) {
      return true;
    }
    window.send(AdminRequest(AdminRequest::Unpair{}), std::string("已解散配对"));
    window.select(SettingsPane::general());
    return true;
  default:
    return false;
  }
}

bool SettingsCommands::aboutCommand(int id) {
  switch (id) {
  case Ids::checkUpdate:
    checkForUpdate();
    return true;
  case Ids::installUpdate:
    if (services_.runUpdate) {
      // Without a terminal to run it in, the update would not start and nothing would say so.
      const std::optional<std::string> failure = services_.runUpdate();
      if (failure && window_.services_.showError) {
        window_.services_.showError(*failure);
      }
    }
    return true;
  case Ids::openLog:
    openPath(services_.logPath);
    return true;
  case Ids::openData:
    openPath(services_.dataDirectory);
    return true;
  case Ids::webSite:
    openWebPage(SettingsPanes::sitePage(""));
    return true;
  case Ids::guide:
    openWebPage(SettingsPanes::sitePage(PlatformTexts::installHelpPath));
    return true;
  case Ids::security:
    openWebPage(SettingsPanes::sitePage("/docs/security"));
    return true;
  default:
    return false;
  }
}

// Takes what the other handlers passed on. Ids that match neither a fixed command nor a catalogue
// row are ignored.
void SettingsCommands::agentsCommand(int id) {
  switch (id) {
  case Ids::showAllAcp:
    // A matter of display alone, so a new layout is enough and the daemon is not asked.
    showAllAcp_ = !showAllAcp_;
    window_.relayout();
    return;
  case Ids::redetect:
    // Pressed by hand: the throttle does not apply and failures are shown.
    redetect(false);
    return;
  case Ids::connectAgent:
    openWebPage(SettingsPanes::sitePage("/docs/connect-agent.html"));
    return;
  default:
    break;
  }
  // The catalogue's rows: a web page and an install command for each entry.
  const auto entries =
      services_.catalog ? services_.catalog->all() : std::vector<AgentCatalog::Entry>{};
  // The id carries the row: `visitAgent` + 4 is the fifth entry of `all()`, counted the same way
  // whether or not `showAllAcp_` is set. Each block holds 1000 ids, and an index past the
  // catalogue's end or an entry without a website does nothing.
  if (id >= Ids::visitAgent && id < Ids::visitAgent + 1000) {
    const auto i = static_cast<std::size_t>(id - Ids::visitAgent);
    if (i < entries.size() && entries[i].website) {
      openWebPage(*entries[i].website);
    }
  } else if (id >= Ids::copyInstall && id < Ids::copyInstall + 1000) {
    const auto i = static_cast<std::size_t>(id - Ids::copyInstall);
    if (i >= entries.size() || !entries[i].installCommand || !services_.copyToClipboard) {
      return;
    }
    const AgentCatalog::Entry entry = entries[i];
    // When the clipboard refuses the text, the method leaves before the box that says it was
    // copied.
    if (!services_.copyToClipboard(*entry.installCommand)) {
      return;
    }
    if (services_.inform) {
      services_.inform("已复制：\n\n" + *entry.installCommand + "\n\n" +
                           std::string(PlatformTexts::installCommandCopiedHint),
                       "安装 " + entry.name);
    }
  }
}

// Blocks in the picker and then sends one field: `codexHome` selects the Codex folder, otherwise
// the projects folder is changed. Cancelling, an empty path or a window closed meanwhile leaves
// the setting as it was.
void SettingsCommands::chooseFolder(const std::string &title,
                                    const std::optional<std::string> &start, bool codexHome) {
  if (!services_.chooseFolder) {
    return;
  }
  const auto chosen = services_.chooseFolder(title, start);
  if (!chosen || chosen->empty() || window_.closed_) {
    return;
  }
  SettingsUpdate update;
  (codexHome ? update.codexHome : update.projectsRoot) = *chosen;
  window_.send(settingsUpdate(update), std::nullopt);
}

void SettingsCommands::openWebPage(const std::string &url) {
  // Only web pages go to the desktop from here: a catalogue entry or a configured address with
  // any other scheme (a file, a custom handler) is not opened.
  auto parsed = boost::urls::parse_uri(url);
  // An address that does not parse as an absolute URI is dropped without a message, and so is
  // plain http.
  if (parsed && parsed->scheme() == "https") {
    openWithDesktop(url);
  }
}

void SettingsCommands::openPath(const std::optional<std::string> &path) {
  if (path) {
    openWithDesktop(*path);
  }
}

// Runs the opener off the main context and reports a failure if the window is still current.
// `opensUnderWay_` counts openings that have not ended.
void SettingsCommands::openWithDesktop(const std::string &target) {
  if (!services_.open) {
    return;
  }
  SettingsWindowModel &window = window_;
  auto self = window.shared_from_this();
  // Counted down when the opening's task goes, whether it ran or was cancelled unstarted.
  ++window.opensUnderWay_;
  // A shared pointer to nothing, used for its deleter: that runs once the last copy goes, even
  // with a null pointer. The task holds one copy and this scope the other. The deleter holds the
  // model too, so the counter still exists when it is lowered.
  std::shared_ptr<void> underWay(nullptr, [self](void *) { --self->opensUnderWay_; });
  window.tasks_.spawn(
      window.services_.executor,
      [self, underWay, open = services_.open, target]() -> Awaitable<void> {
        // The desktop's opener may wait for the program it starts.
        auto attempt = [open, target] { return TrayCommands::openNow(open, target); };
        // The blocking part gets only the opener and the target, so the window's state is not
        // touched from the pool's thread.
        const std::optional<std::string> failure = co_await runBlocking(std::move(attempt));
        if (failure && self->isCurrent() && self->services_.showError) {
          self->services_.showError(*failure);
        }
      },
      "settings open");
}

// Counts taps on the version and asks the daemon for developer mode once the tap counter reports a
// full series. The series has no effect before settings are loaded, when the mode is already on,
// or while other work is under way.
void SettingsCommands::versionTapped() {
  SettingsWindowModel &window = window_;
  if (!versionTaps_.tap(window.services_.clock->now())) {
    return;
  }
  const auto &settings = window.state_.settings;
  if (!settings || settings->developerMode || window.busy_) {
    return;
  }
  // Set before the layout, which reads it, and held until `developerModeTask` has its answer.
  window.busy_ = true;
  window.relayout();
  auto self = window.shared_from_this();
  window.tasks_.spawn(
      window.services_.executor, [self]() -> Awaitable<void> { co_await developerModeTask(self); },
      "settings developer mode");
}

// Sends the change itself rather than through the window's `send`, because a plain ok is not
// enough here: the answer must also show the mode switched on.
Awaitable<void> SettingsCommands::developerModeTask(std::shared_ptr<SettingsWindowModel> window) {
  std::optional<std::string> error;
  try {
    SettingsUpdate update;
    update.developerMode = true;
    AdminRequest request = settingsUpdate(update);
    auto response = co_await window->services_.send(std::move(request), developerModeTimeout);
    if (!response.ok) {
      // An ok answer without settings, or with the mode still off, means that the daemon did not
      // carry out the field, and is reported as a version too old.
      error = response.error.value_or("后台报错");
    } else if (!response.settings || !response.settings->developerMode) {
      error = daemonTooOld;
    }
  } catch (...) {
    // The text is kept and shown further down, so that a thrown failure and a refused request
    // share one path that also clears `busy_`.
    error = adminFailureText(std::current_exception());
  }
  // After the wait the window may be gone or replaced; its state and its callbacks are then left
  // alone.
  if (!window->isCurrent()) {
    co_return;
  }
  window->busy_ = false;
  if (error) {
    if (window->services_.showError) {
      window->services_.showError(*error);
    }
  } else if (window->services_.notify) {
    window->services_.notify("已打开开发者选项（在「通用」页）");
  }
  // Runs after success and failure alike, so that the panes show the daemon's settings and not an
  // assumption.
  window->reload();
}

// Does nothing without a status, while the relay is locked, or during other work. `busy_` is
// checked before the question, so that it is not asked for a switch that could not follow.
void SettingsCommands::switchRelay(const std::string &url) {
  SettingsWindowModel &window = window_;
  const auto &status = window.state_.status;
  if (!status || status->relayLocked || window.busy_) {
    return;
  }
  // Only a paired computer is asked, since there is otherwise no pairing to lose; an unpaired one
  // switches at once.
  if (status->paired &&
      (!services_.confirm || !services_.confirm(relayQuestion, "切换 Relay") || window.closed_)) {
    return;
  }
  window.send(AdminRequest(AdminRequest::SetRelay{url, true}),
              "已切换到 " + SettingsPanes::hostOf(url) + "。点「配对手机…」在新环境重新配对。");
}

// Installing goes ahead directly, while removing needs a yes, and a missing dialog counts as no.
void SettingsCommands::setLogonTask(bool enabled) {
  SettingsWindowModel &window = window_;
  if (!enabled &&
      (!services_.confirm ||
       !services_.confirm(std::string(PlatformTexts::logonTaskRemoveQuestion), "登录时启动后台"))) {
    // The check box goes back to what it showed.
    window.relayout();
    return;
  }
  if (!services_.setLogonUnit || window.closed_) {
    return;
  }
  // Marks the window busy for the whole switch; `logonTask` clears it on success and on failure.
  window.busy_ = true;
  window.relayout();
  auto self = window.shared_from_this();
  // Not in the window's tasks, which its closing cancels: a switch cut off half-way would leave
  // the unit written but not enabled, or disabled with its files left.
  unitSwitches_.spawn(
      window.services_.executor,
      [self, enabled]() -> Awaitable<void> { co_await logonTask(self, enabled); },
      "settings logon unit switch");
}

// Holding the window keeps `commands_` and the installer's closure alive until the switch has
// ended, even when the window has closed.
Awaitable<void> SettingsCommands::logonTask(std::shared_ptr<SettingsWindowModel> window,
                                            bool enabled) {
  std::optional<std::string> error;
  try {
    co_await window->commands_->services_.setLogonUnit(enabled);
  } catch (...) {
    // A failed step must not leave the coroutine here, or `busy_` would stay set and the user
    // would not be told.
    error = adminFailureText(std::current_exception());
  }
  // Told also when the window closed meanwhile (its reload then does nothing).
  window->busy_ = false;
  if (error && window->services_.showError) {
    window->services_.showError(*error);
  }
  window->reload();
}

// Runs at once on the calling thread, without `busy_` or a task. A failure is shown and the method
// goes on, so that the check box is still brought up to date.
void SettingsCommands::setTrayAutostart(bool enabled) {
  SettingsWindowModel &window = window_;
  if (services_.setTrayAutostart) {
    try {
      services_.setTrayAutostart(enabled);
    } catch (...) {
      if (window.services_.showError) {
        window.services_.showError(describeForUser(std::current_exception()));
      }
    }
  }
  // The state is read back, not taken from `enabled`: after a failed write the box shows what is
  // really in place.
  if (window.services_.trayAutostart) {
    window.trayAutostart_ = window.services_.trayAutostart();
  }
  window.relayout();
}

// A second press starts a second check without cancelling the first; the generation decides whose
// answer is shown.
void SettingsCommands::checkForUpdate() {
  SettingsWindowModel &window = window_;
  updateCheck_ = SettingsUpdateCheck::checking();
  window.relayout();
  auto self = window.shared_from_this();
  // If one press takes generation 7 and the next takes 8, the answer of the first finds 8 current
  // and is dropped in `updateTask`, even when it arrives last.
  const std::uint64_t generation = ++updateGeneration_;
  window.tasks_.spawn(
      window.services_.executor,
      [self, generation]() -> Awaitable<void> { co_await updateTask(self, generation); },
      "settings update check");
}

// Finds the download address, fetches the release, then compares versions; a failure in either of
// the first two steps becomes a result with its text. The services come by value, so the coroutine
// reads its own copy throughout.
Awaitable<SettingsUpdateCheck> SettingsCommands::lookForUpdate(SettingsActionServices services) {
  std::string base;
  try {
    base = Updater::downloadBase(services.environment);
  } catch (...) {
    co_return SettingsUpdateCheck::failed(adminFailureText(std::current_exception()));
  }
  std::optional<LinuxRelease> release;
  std::optional<std::string> error;
  try {
    release = co_await services.latestRelease(base);
  } catch (...) {
    error = adminFailureText(std::current_exception());
  }
  if (error) {
    co_return SettingsUpdateCheck::failed(*error);
  }
  // No release, one marked unavailable and one without a version all give the same answer: nothing
  // is published.
  if (!release || !release->available || !release->version) {
    co_return SettingsUpdateCheck::failed(std::string(PlatformTexts::releaseNotPublished));
  }
  const std::string version = *release->version;
  // Recorded before the comparison, so the tray's cache also learns of a version that is not newer
  // than this one.
  if (services.recordLatest) {
    services.recordLatest(version);
  }
  // Whatever is not newer counts as up to date, also when this program is ahead: published 1.4.0
  // against a running 1.5.0 gives `latest()`.
  if (Updater::isNewer(version, services.version)) {
    co_return SettingsUpdateCheck::available(version);
  }
  co_return SettingsUpdateCheck::latest();
}

Awaitable<void> SettingsCommands::updateTask(std::shared_ptr<SettingsWindowModel> window,
                                             std::uint64_t generation) {
  SettingsCommands &commands = *window->commands_;
  auto work = lookForUpdate(commands.services_);
  // An empty result means that the limit ran out, and is shown below as no answer.
  auto result = co_await withTimeout(*window->services_.clock, std::move(work), updateCheckLimit);
  // Checked after the wait and before the write: a closed window has nothing to draw, and an older
  // check must not overwrite the newer one's state.
  if (window->closed_ || generation != commands.updateGeneration_) {
    co_return;
  }
  commands.updateCheck_ = result.value_or(SettingsUpdateCheck::failed(noAnswer));
  window->relayout();
}

// Asks the daemon to look for agents again, one run at a time. `automatic` marks a run the user
// did not ask for: it is throttled, and its failures stay silent.
void SettingsCommands::redetect(bool automatic) {
  SettingsWindowModel &window = window_;
  if (!window.state_.daemonRunning || redetecting_ || window.closed_) {
    return;
  }
  const SteadyTime now = window.services_.clock->now();
  // Only automatic runs are held back, but a run by hand also sets `lastRedetect_`, so an
  // automatic one soon after it is skipped.
  if (automatic && lastRedetect_ && now - *lastRedetect_ < redetectThrottle) {
    return;
  }
  lastRedetect_ = now;
  // Unset means that no status was known, an empty set that no agent was available. The difference
  // matters: without a known starting point, all agents would be announced as new.
  std::optional<std::set<std::string>> availableBefore;
  if (window.state_.status) {
    availableBefore.emplace();
    for (const auto &connector : window.state_.status->connectors) {
      if (connector.available) {
        availableBefore->insert(connector.key());
      }
    }
  }
  // Blocks a second run and is shown by the agents page; `redetectTask` clears it when the answer
  // is in.
  redetecting_ = true;
  window.relayout();
  auto self = window.shared_from_this();
  window.tasks_.spawn(
      window.services_.executor,
      [self, automatic, availableBefore]() -> Awaitable<void> {
        co_await redetectTask(self, automatic, availableBefore);
      },
      "settings agent re-detection");
}

Awaitable<void>
SettingsCommands::redetectTask(std::shared_ptr<SettingsWindowModel> window, bool automatic,
                               std::optional<std::set<std::string>> availableBefore) {
  // After the try block either `response` or `thrown` is set, so the branches below may read the
  // response once `thrown` is empty.
  std::optional<AdminResponse> response;
  std::optional<std::string> thrown;
  try {
    AdminRequest request = AdminRequest::RedetectAgents{};
    response = co_await window->services_.send(std::move(request), redetectTimeout);
  } catch (...) {
    thrown = adminFailureText(std::current_exception());
  }
  if (!window->isCurrent()) {
    co_return;
  }
  SettingsCommands &commands = *window->commands_;
  const auto &services = window->services_;
  // Cleared before the outcome is looked at, so that the failure branches also let a new run
  // start.
  commands.redetecting_ = false;
  if (thrown) {
    if (!automatic && services.showError) {
      services.showError(*thrown);
    }
  } else if (response->ok) {
    if (response->status) {
      // The freshest status there is: an older poll still under way must not replace it.
      window->takeNewer(++window->nextSequence_);
      window->state_.status = response->status;
    }
    // Runs after the new status is in place. Keys are compared and names are shown: with `a`
    // available before and `a`, `b` and `c` now, the notice lists the names of `b` and `c`. An
    // agent that has gone is not mentioned.
    if (availableBefore && window->state_.status) {
      std::string names;
      for (const auto &connector : window->state_.status->connectors) {
        if (connector.available && !availableBefore->contains(connector.key())) {
          names += (names.empty() ? "" : "、") + connector.name;
        }
      }
      if (!names.empty() && services.notify) {
        services.notify("发现了新的 Agent：" + names);
      }
    }
  } else if (!automatic && services.showError) {
    services.showError(TrayMenu::explain(*response));
  }
  // Reached on success and failure alike, since the page must stop showing the run as under way.
  window->relayout();
  if (services.refreshTray) {
    services.refreshTray();
  }
}

} // namespace kestro
