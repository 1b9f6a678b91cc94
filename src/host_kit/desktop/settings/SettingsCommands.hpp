#pragma once

// What the settings window's controls do: the command of each control id (admin requests with
// their confirmations and success texts, folder choices, pane switches, web pages), and the
// window's own actions that go beyond one request: developer mode by tapping the version, the
// relay switch, the logon unit, the tray autostart, the manual update check and the agent
// re-detection. Dialogs, the clipboard, the desktop opener and the tray's windows are injected
// (the view's Qt dialogs, or a test's answers); the commands live inside their window model.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "host_kit/desktop/settings/SettingsActionServices.hpp"
#include "host_kit/desktop/settings/SettingsPanes.hpp"
#include "host_kit/settings/VersionTapCounter.hpp"

namespace kestro {

class SettingsWindowModel;

class SettingsCommands {
public:
  static constexpr Duration developerModeTimeout = std::chrono::seconds(30);
  static constexpr Duration redetectTimeout = std::chrono::seconds(60);
  static constexpr Duration updateCheckLimit = std::chrono::seconds(30);
  static constexpr Duration redetectThrottle = std::chrono::seconds(10);

  // The window owns its commands; `services` with gaps do nothing for those actions.
  SettingsCommands(SettingsWindowModel &window, SettingsActionServices services);

  // A control's command: a button press or a check box click, or, with `selection`, the new
  // selection of a combo box. Ids the pages do not use, or whose preconditions are gone (no
  // settings, another pane, an unknown phone or connector, an index past the catalogue), do
  // nothing.
  void command(int id, std::optional<int> selection = std::nullopt);

  void versionTapped();
  void switchRelay(const std::string &url);
  void setLogonTask(bool enabled);
  void setTrayAutostart(bool enabled);
  void checkForUpdate();
  void redetect(bool automatic);

  // What the pages are built from, and the pane builders over it.
  SettingsPaneInput paneInput() const;
  SettingsPaneBuilders builders();

  const SettingsUpdateCheck &updateCheck() const { return updateCheck_; }
  bool showAllAcp() const { return showAllAcp_; }
  bool redetecting() const { return redetecting_; }

  // The update check's work without its 30 s cap: the result for a download base read from
  // `services.environment`.
  static Awaitable<SettingsUpdateCheck> lookForUpdate(SettingsActionServices services);

private:
  // The commands of each pane's controls; false for an id the pane does not have. The agents
  // pane takes what is left, its catalogue rows included.
  bool generalCommand(int id);
  bool connectorCommand(int id, std::optional<int> selection);
  bool phoneCommand(int id);
  bool aboutCommand(int id);
  void agentsCommand(int id);
  void choosePollInterval(std::optional<int> selection);
  void chooseFolder(const std::string &title, const std::optional<std::string> &start,
                    bool codexHome);
  void openWebPage(const std::string &url);
  void openPath(const std::optional<std::string> &path);
  // Opens a target with the desktop on the shared pool; a failure is shown as an error.
  void openWithDesktop(const std::string &target);
  const ConnectorStatus *shownConnector() const;

  static Awaitable<void> developerModeTask(std::shared_ptr<SettingsWindowModel> window);
  static Awaitable<void> logonTask(std::shared_ptr<SettingsWindowModel> window, bool enabled);
  static Awaitable<void> updateTask(std::shared_ptr<SettingsWindowModel> window,
                                    std::uint64_t generation);
  static Awaitable<void> redetectTask(std::shared_ptr<SettingsWindowModel> window, bool automatic,
                                      std::optional<std::set<std::string>> availableBefore);

  SettingsWindowModel &window_;
  SettingsActionServices services_;
  SettingsUpdateCheck updateCheck_;
  // Only the latest update check reports: an earlier one still running is superseded.
  std::uint64_t updateGeneration_ = 0;
  bool showAllAcp_ = false;
  bool redetecting_ = false;
  std::optional<SteadyTime> lastRedetect_;
  // The logon unit switches, which run to their end even when the window closes.
  TaskScope unitSwitches_;
  VersionTapCounter versionTaps_;
};

} // namespace kestro
