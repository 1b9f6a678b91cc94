#pragma once

// The settings window's frame as a model: which pane shows, the daemon's data the pages are
// built from, scrolling, clicks, and the data refreshes (the status every 3 s while open,
// settings and phones on open and whenever the daemon appears, disappears or reports other
// phones; the settings also whenever another of the tray's windows learns newer ones). At most
// one exists (`current()`). It lives on the main context; the view paints the
// laid-out page and keeps its child controls in step through `syncControls`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "async/Observable.hpp"
#include "host_kit/desktop/common/AdminSender.hpp"
#include "host_kit/desktop/common/KnownSettings.hpp"
#include "host_kit/desktop/settings/SettingsCommands.hpp"
#include "host_kit/desktop/settings/SettingsPage.hpp"

namespace kestro {

class SettingsWindowModel;

struct SettingsWindowServices {
  Executor executor;
  std::shared_ptr<Clock> clock;
  AdminSender send;
  std::shared_ptr<const TextMeasurer> measure;
  SettingsPaneBuilders builders;
  // Whether the daemon holds its lock file (a probe that does not block).
  std::function<bool()> daemonLockHeld;
  // Whether the logon unit is installed; may block, so it is awaited.
  std::function<Awaitable<bool>()> taskInstalled;
  // Whether the tray starts at logon (its autostart entry exists); read once at open.
  std::function<bool()> trayAutostart;
  // An agent re-detection of the agents pane, automatic on activation.
  std::function<void()> redetectAutomatically;
  // The tray controller's view of the daemon, and its start.
  std::function<bool()> controllerDaemonRunning;
  std::function<bool()> startingDaemon;
  std::function<bool()> stoppedOnPurpose; // by `kestro down`: opening does not start it
  std::function<void()> ensureDaemon;
  // The view: child controls placed at page rectangles moved by −scroll, all of them removed,
  // a repaint, the window raised.
  std::function<void(const std::vector<std::pair<SettingsControl, PageRect>> &, int scroll)>
      syncControls;
  std::function<void()> clearControls;
  std::function<void()> changed;
  std::function<void()> bringForward;
  std::function<void()> versionTapped;
  // The page's commands: a child control was used (with the entry the user picked, for a combo
  // box). Left empty, the window's own commands act.
  std::function<void(int id, std::optional<int> selection)> command;
  // The tray: a warning box titled "Kestro", a balloon, its status refresh.
  std::function<void(const std::string &text)> showError;
  std::function<void(const std::string &text)> notify;
  std::function<void()> refreshTray;
  // The daemon's settings as the tray's windows last learnt them: the window shows the newest
  // and follows every change another window makes. Absent: only its own reads count.
  std::shared_ptr<KnownSettings> knownSettings;
  // What the pages' commands reach beyond the daemon (dialogs, installer, updater, desktop).
  // Builders, `versionTapped` and `redetectAutomatically` left empty are the window's own.
  SettingsActionServices actions;
};

class SettingsWindowModel : public std::enable_shared_from_this<SettingsWindowModel> {
public:
  static constexpr int clientWidth = 820;
  static constexpr int clientHeight = 600;
  static constexpr int wheelStep = 48; // pixels per notch of 120 units

  static std::shared_ptr<SettingsWindowModel> open(SettingsWindowServices services,
                                                   std::optional<SettingsPane> pane);
  static std::shared_ptr<SettingsWindowModel> current();

  void select(const SettingsPane &pane);
  void click(int x, int y);
  void wheel(int delta);
  // Scrolls the page to `offset` (kept within the page), as the scroll bar does.
  void scrollTo(int offset);
  // Scrolls the page as little as brings the page rectangle into view (a control that got the
  // keyboard focus); a rectangle taller than the view shows its top.
  void reveal(const PageRect &rect);
  // The sidebar scrolls on its own, by the wheel over it or its scroll bar, when its entries
  // are taller than the window (many agents and phones).
  void wheelSidebar(int delta);
  void scrollSidebarTo(int offset);
  // The keyboard's way through the sidebar: selects the pane entry `step` entries after the
  // shown one (before it when negative), stopping at the first and the last.
  void selectNeighbour(int step);
  // The height the page is seen through (the window's client height), which bounds the scroll.
  void setViewHeight(int height);
  // The window's client width: a window cut to a narrower screen lays its column out narrower,
  // so that nothing on the page lies beyond the window's edge.
  void setViewWidth(int width);
  void relayout();
  // The window became the active one: the agents pane looks for new agents.
  void activated();
  void reload();
  void refreshStatus();
  // The window is gone: its refreshes stop and late answers are dropped.
  void closed();
  // A control's command (with a combo box's new selection); nothing once the window is closed.
  void command(int id, std::optional<int> selection = std::nullopt);
  SettingsCommands &commands() { return *commands_; }
  const SettingsCommands &commands() const { return *commands_; }

  // Sends one admin request of a page action (60 s): the page is busy meanwhile (its controls
  // that start admin work are disabled and status polls pause); a failure shows a warning box,
  // a success its balloon when there is a text; then the page and the tray reload.
  void send(AdminRequest request, std::optional<std::string> success);
  // Marks the window's own admin request as running (status polls pause meanwhile).
  void setBusy(bool busy) { busy_ = busy; }

  const SettingsPageState &state() const { return state_; }
  const PageLayout &layout() const { return layout_; }
  std::vector<SidebarItem> sidebar() const { return SettingsPage::sidebarItems(state_); }
  const std::optional<bool> &taskInstalled() const { return taskInstalled_; }
  bool trayAutostart() const { return trayAutostart_; }
  const std::optional<std::string> &problem() const { return problem_; }
  bool busy() const { return busy_; }
  // Openings handed to the desktop's opener on the pool that have not come back yet.
  std::size_t opensUnderWay() const { return opensUnderWay_; }
  int scroll() const { return scroll_; }
  int contentHeight() const { return contentHeight_; }
  int sidebarScroll() const { return sidebarScroll_; }
  int sidebarHeight() const { return SettingsPage::sidebarHeight(sidebar()); }
  int viewHeight() const { return viewHeight_; }

  explicit SettingsWindowModel(SettingsWindowServices services);
  SettingsWindowModel(const SettingsWindowModel &) = delete;
  SettingsWindowModel &operator=(const SettingsWindowModel &) = delete;

private:
  friend class SettingsCommands;

  bool isCurrent() const;
  void startTimer();
  static Awaitable<void> timerTask(std::shared_ptr<SettingsWindowModel> self);
  static Awaitable<void> reloadTask(std::shared_ptr<SettingsWindowModel> self,
                                    std::uint64_t sequence, std::uint64_t reloadSequence);
  static Awaitable<void> taskInstalledTask(std::shared_ptr<SettingsWindowModel> self);
  static Awaitable<void> sendTask(std::shared_ptr<SettingsWindowModel> self, AdminRequest request,
                                  std::optional<std::string> success);
  static Awaitable<void> refreshTask(std::shared_ptr<SettingsWindowModel> self,
                                     std::uint64_t sequence);
  // Keeps the sidebar's scroll within its entries, and with `revealShown` the shown pane's
  // entry in view.
  void clampSidebar(bool revealShown);
  // Whether a result started as `sequence` is newer than every one applied so far.
  bool takeNewer(std::uint64_t sequence);

  SettingsWindowServices services_;
  SettingsPageState state_;
  PageLayout layout_;
  std::optional<bool> taskInstalled_;
  bool trayAutostart_ = false;
  std::optional<std::string> problem_;
  bool busy_ = false;
  std::size_t opensUnderWay_ = 0;
  bool closed_ = false;
  int scroll_ = 0;
  int sidebarScroll_ = 0;
  bool revealSidebar_ = false; // the shown pane's entry is to be scrolled into view
  int viewHeight_ = clientHeight;
  int viewWidth_ = clientWidth;
  int contentHeight_ = 0;
  // Status results (of reloads and polls) and settings results (of reloads) are applied only
  // when newer than the last applied, so a slow old answer never undoes a newer one.
  std::uint64_t nextSequence_ = 0;
  std::uint64_t appliedSequence_ = 0;
  std::uint64_t nextReload_ = 0;
  std::uint64_t appliedReload_ = 0;
  Subscription settingsWatch_;
  TaskScope tasks_;
  std::unique_ptr<SettingsCommands> commands_;
};

} // namespace kestro
