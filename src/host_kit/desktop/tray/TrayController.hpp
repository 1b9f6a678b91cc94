#pragma once

// The one object behind the notification-area icon. It lives on the UI thread for the whole
// tray process: keeps the icon and its tooltip in step with the daemon (refreshed every 3 s by
// the view's timer; the view hears only of changes), starts the daemon when none runs, shows balloons and remembers the settings
// pane a click on the current balloon opens, and keeps what the menu shows. Every blocking step
// runs on a worker through the UI queue; completions hold the controller weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/admin/HostStatus.hpp"
#include "host_kit/desktop/common/KnownSettings.hpp"
#include "host_kit/desktop/common/SettingsPane.hpp"
#include "host_kit/desktop/common/UiQueue.hpp"
#include "host_kit/desktop/common/WindowOpener.hpp"
#include "host_kit/desktop/tray/TrayIconView.hpp"
#include "host_kit/desktop/tray/TrayServices.hpp"
#include "host_kit/desktop/tray/TrayState.hpp"

namespace kestro {

class TrayController : public std::enable_shared_from_this<TrayController> {
public:
  // What one refresh found, made on a worker. `sequence` orders refreshes by their start.
  struct Snapshot {
    std::uint64_t sequence = 0;
    bool running = false;
    bool stoppedOnPurpose = false;
    std::optional<HostStatus> status;
    std::optional<std::vector<PhoneTaskInfo>> tasks; // absent: the phone-tasks request failed
    std::map<std::string, std::int64_t> counts;
  };

  static constexpr Duration adminTimeout = std::chrono::seconds(3);
  static constexpr Duration phonesTimeout = std::chrono::seconds(10);
  static constexpr Duration readyTimeout = std::chrono::seconds(15);
  static constexpr Duration startPoll = std::chrono::milliseconds(200);
  static constexpr std::size_t tooltipCharacters = 120;
  static constexpr std::chrono::seconds phonesReloadAfter{60};
  static constexpr std::chrono::seconds updateCheckEvery{3600};

  static constexpr const char *agentHintTitle = "这台电脑上还没检测到 Agent";
  static constexpr const char *agentHintText =
      "装一个 Claude Code、Codex 或其他支持的 Agent，手机上才能看到和发起任务。点这里看怎么装。";

  // `view` and `windows` must outlive the controller.
  TrayController(std::shared_ptr<const TrayServices> services, std::shared_ptr<UiQueue> queue,
                 TrayIconView &view, WindowOpener &windows);

  // Shows the icon, makes sure the daemon runs (5 s grace), refreshes.
  void start();
  // One refresh: a snapshot on a worker, applied on the UI thread unless a refresh started
  // later was applied already.
  void refresh();
  // Makes sure the daemon runs: waits `grace` seconds for its lock, else starts it and waits
  // up to 15 s for it to be ready; a failure is shown in a warning box. A daemon that
  // `kestro down` stopped is left stopped (the menu says so and offers `startDaemon`).
  void ensureDaemon(Duration grace);
  // The menu's "启动后台": starts the daemon also when it was stopped on purpose.
  void startDaemon();
  // The menu or the home window is opening: a daemon that is not running is started, unless it
  // was stopped on purpose.
  void ensureDaemonOnOpen();
  // Shows a balloon; a click on it opens the settings window at `target`.
  void notify(const std::string &title, const std::string &text,
              std::optional<SettingsPane> target);

  // From the view: the icon was clicked (opens home), the current balloon was clicked, a balloon
  // ended unclicked, the notification area came back (the icon is shown again).
  void iconActivated();
  void balloonClicked();
  void balloonEnded(std::uint64_t serial);
  void trayHostRestarted();
  // The menu opened on a paired daemon: the phone list is read again for the next menu.
  void reloadPhones();
  // Called on the UI thread whenever what the menu shows may have changed (a refresh applied,
  // the phone list read), so that the menu is ready before it is opened.
  void onChanged(std::function<void()> changed) { changed_ = std::move(changed); }

  TrayState state() const { return state_; }
  std::string tooltip() const;
  bool daemonRunning() const { return daemonRunning_; }
  bool startingDaemon() const { return startingDaemon_; }
  bool stoppedOnPurpose() const { return stoppedOnPurpose_; }
  const std::optional<HostStatus> &status() const { return status_; }
  const std::vector<PhoneInfo> &phones() const { return phones_; }
  const std::vector<PhoneTaskInfo> &phoneTasks() const { return phoneTasks_; }
  const std::map<std::string, std::int64_t> &phoneTaskCounts() const { return phoneTaskCounts_; }
  const std::optional<std::string> &availableUpdate() const { return availableUpdate_; }
  const std::optional<SettingsPane> &balloonTarget() const { return balloonTarget_; }
  // An admin request started from the menu is under way.
  bool busy() const { return busy_; }
  void setBusy(bool busy) { busy_ = busy; }
  UiQueue &queue() const { return *queue_; }
  const TrayServices &services() const { return *services_; }
  WindowOpener &windows() const { return windows_; }
  // The daemon's settings as the tray's windows last learnt them.
  const std::shared_ptr<KnownSettings> &knownSettings() const { return knownSettings_; }

  // The running and pending counts as one text ("2 个任务在跑 · 1 个待处理"); absent when both
  // are 0.
  static std::optional<std::string> activityText(const HostStatus &status);
  // The snapshot a refresh makes: lock, then phone tasks (with the status), else the status.
  static Snapshot takeSnapshot(const TrayServices &services, std::uint64_t sequence);

private:
  void applySnapshot(Snapshot snapshot);
  void launchDaemon(Duration grace, bool evenIfStopped);
  void apply(bool running, std::optional<HostStatus> status);
  void hintAboutAgentsIfNeeded();
  void checkForUpdateIfDue();
  void loadPhones();
  // Shows the icon when its state or tooltip differs from what the view shows, or `again`.
  void showIcon(bool again = false);

  std::shared_ptr<const TrayServices> services_;
  std::shared_ptr<UiQueue> queue_;
  TrayIconView &view_;
  WindowOpener &windows_;
  std::shared_ptr<KnownSettings> knownSettings_ = std::make_shared<KnownSettings>();

  std::optional<HostStatus> status_;
  std::vector<PhoneInfo> phones_;
  std::optional<WallTime> phonesLoadedAt_;
  bool loadingPhones_ = false;
  std::optional<HostStatus> phonesAskedUnder_; // the status when the list was last asked for
  std::vector<PhoneTaskInfo> phoneTasks_;
  std::map<std::string, std::int64_t> phoneTaskCounts_;
  std::optional<std::string> availableUpdate_;
  std::optional<WallTime> updateCheckedAt_;
  bool daemonRunning_ = false;
  TrayState state_ = TrayState::stopped;
  // What the view was last given; none before the first showing.
  std::optional<TrayState> shownState_;
  std::string shownTooltip_;
  bool busy_ = false;
  bool startingDaemon_ = false;
  bool stoppedOnPurpose_ = false;
  int readyRefreshes_ = 0;
  bool hintedNoAgents_ = false;
  std::optional<bool> agentHintRemembered_; // read from the services on first need
  std::optional<SettingsPane> balloonTarget_;
  std::uint64_t balloonSerial_ = 0;
  std::uint64_t refreshesStarted_ = 0;
  std::uint64_t lastAppliedRefresh_ = 0;
  std::function<void()> changed_;
};

} // namespace kestro
