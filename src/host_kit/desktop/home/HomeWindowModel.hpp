#pragma once

// The home window without its drawing: what it knows of the daemon (read on workers through
// the tray's services), the detected desktop apps, the scroll, and what its buttons do. The
// view lays the page out from `pageState()`, forwards the timer, activation, wheel and button
// commands, and repaints when `changed` is called. Completions hold the model weakly and act
// only while it is open; polls and reloads apply only results newer than the last applied. The
// settings it shows follow what any of the tray's windows learns of them (`KnownSettings`).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Observable.hpp"
#include "host_kit/desktop/common/KnownSettings.hpp"
#include "host_kit/desktop/home/HomePage.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"

namespace kestro {

// What the home window reaches of other windows and of the desktop, injected so that the
// tray's program can plug in its own and tests can record them.
struct HomeWindowActions {
  // UI thread: the pairing window (button 401).
  std::function<void()> openPairing;
  // UI thread: the agent's command-line program in a terminal, errors shown by itself.
  std::function<void(const ConnectorStatus &)> openTerminal;
  // The colour of the header's dot for a running daemon.
  HomePage::ConnectionColor connectionColor;
  // Worker: the installed agent desktop apps.
  std::function<DesktopApps()> detectApps;
  // Worker: opens a desktop entry, file or URL; true when it started.
  std::function<bool(const std::string &)> open;
  // The daemon's log file (button 402).
  std::string logPath;

  // `AgentLauncher` for the apps and `open`, this process's environment, the log path and the
  // settings window's connection colour; pairing and terminal are left for the caller.
  static HomeWindowActions system(std::string logPath);
};

class HomeWindowModel : public std::enable_shared_from_this<HomeWindowModel> {
public:
  static constexpr Duration settingsTimeout = std::chrono::seconds(10);
  static constexpr Duration statusFallbackTimeout = std::chrono::seconds(5);
  static constexpr Duration pollTimeout = std::chrono::seconds(3);
  static constexpr Duration hooksTimeout = std::chrono::seconds(60);
  static constexpr std::chrono::seconds redetectAfter{10};
  static constexpr const char *hooksInstalledText =
      "已装上 Claude hooks，电脑上的会话会出现在手机上";
  static constexpr const char *hooksFailedPrefix =
      "没能装上 Claude hooks，这次打开的会话不会出现在手机上：";

  // What an install button says when no program could open its page.
  static std::string installPageFailure(const std::string &url);

  HomeWindowModel(std::weak_ptr<TrayController> controller, HomeWindowActions actions,
                  std::function<void()> changed);

  // Reads the daemon's status and settings and detects the desktop apps again.
  void reload();
  // The 3-second poll (paused while `busy`); a change of `daemonRunning` reloads.
  void refreshStatus();
  // The window became active: reloads when the last detection started over 10 s ago.
  void activated();
  // A button's command id: 401 pairing, 402 the log, 1000 + 10 × card + button a card's action.
  void command(std::int32_t id);
  // The window closed: later completions are dropped.
  void close();

  HomePageState pageState() const;
  std::vector<AgentCard> cards() const;
  std::pair<std::string, std::uint32_t> headerSummary() const;

  // The page's height from the latest layout, for the scroll's limits; the scroll is clamped.
  void setContentHeight(std::int32_t height, std::int32_t clientHeight, double scale);
  // A wheel turn (120 a notch); true when the scroll moved.
  bool wheel(std::int32_t delta, std::int32_t clientHeight, double scale);
  // Scrolls to `offset`, or as little as shows the page rows `top` to `bottom` (a button that
  // got the keyboard focus); true when the scroll moved.
  bool scrollTo(std::int32_t offset, std::int32_t clientHeight, double scale);
  bool reveal(std::int32_t top, std::int32_t bottom, std::int32_t clientHeight, double scale);

  std::int32_t scroll() const { return scroll_; }
  std::int32_t contentHeight() const { return contentHeight_; }
  bool busy() const { return busy_; }
  bool loaded() const { return loaded_; }
  bool daemonRunning() const { return daemonRunning_; }
  bool isOpen() const { return open_; }

private:
  struct Reading {
    std::uint64_t sequence = 0;
    bool running = false;
    std::optional<HostStatus> status;
    std::optional<HostSettings> settings;
  };

  // Follows the settings the tray's other windows learn (from the first reload on).
  void watchSettings(TrayController &controller);
  void checkApps();
  bool apply(const Reading &reading);
  void perform(const AgentCard::Action &action, const AgentCard &card);
  void prepare(const AgentCard &card, std::function<void()> then);
  void notifyChanged();

  std::weak_ptr<TrayController> controller_;
  HomeWindowActions actions_;
  std::function<void()> changed_;
  std::optional<HostStatus> status_;
  std::optional<HostSettings> settings_;
  DesktopApps apps_;
  std::optional<WallTime> appsCheckedAt_;
  bool daemonRunning_ = true;
  bool loaded_ = false;
  bool busy_ = false;
  bool open_ = true;
  std::int32_t scroll_ = 0;
  std::int32_t contentHeight_ = 0;
  std::uint64_t readingsStarted_ = 0;
  std::uint64_t lastApplied_ = 0;
  std::uint64_t lastSettingsApplied_ = 0;
  std::uint64_t detectionsStarted_ = 0;
  bool watchingSettings_ = false;
  Subscription settingsWatch_;
};

} // namespace kestro
