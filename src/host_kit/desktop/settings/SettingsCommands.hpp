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
#include "host_kit/desktop/settings/SettingsPanes.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/settings/VersionTapCounter.hpp"
#include "host_kit/update/ReleaseManifest.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class SettingsWindowModel;

struct SettingsActionServices {
  // The view's dialogs, owned by the settings window: an OK/Cancel question whose default
  // button is Cancel (true for OK), an information box, and the folder picker (nothing when
  // cancelled). Warnings go through the window's `showError`.
  std::function<bool(const std::string &text, const std::string &title)> confirm;
  std::function<void(const std::string &text, const std::string &title)> inform;
  std::function<std::optional<std::string>(const std::string &title,
                                           const std::optional<std::string> &start)>
      chooseFolder;
  // True when the text is on the clipboard.
  std::function<bool(const std::string &text)> copyToClipboard;
  // Opens a file, folder or web page with the desktop (`xdg-open` with one argument).
  std::function<void(const std::string &target)> open;
  // The tray's pairing window, its terminal command for a connector, and `kestro update` in a
  // terminal.
  std::function<void()> openPairing;
  std::function<void(const ConnectorStatus &)> openTerminal;
  std::function<void()> runUpdate;
  // Installs the logon unit for this program (true) or removes it (false); a failure throws
  // with its user text.
  std::function<Awaitable<void>(bool install)> setLogonUnit;
  // Writes (true) or removes (false) the tray's autostart entry; a failed write throws with its
  // user text.
  std::function<void(bool install)> setTrayAutostart;
  // The release manifest's Linux release below a download base (20 s); nothing when it has
  // none. Throws with the user text.
  std::function<Awaitable<std::optional<LinuxRelease>>(std::string base)> latestRelease;
  // Records a published version in the update cache the tray reads.
  std::function<void(const std::string &version)> recordLatest;
  // The environment the download base is read from.
  Environment environment;
  // This program's version, and what the about page names.
  std::string version;
  std::optional<std::string> logPath;
  std::optional<std::string> dataDirectory;
  std::shared_ptr<const AgentCatalog> catalog;

  // The live services for the user of these paths: the logon unit and autostart entry of the
  // installer (with the running kestrow), the release manifest over the network and the update
  // cache, `xdg-open`, the update terminal, the built-in agent catalogue, the log and data
  // folder. Dialogs, the clipboard, pairing and the terminal command are the caller's.
  static SettingsActionServices live(const HostPaths &paths, const Environment &environment);

  // The logon unit switch over an installer: on installs the unit for `windowedBinary`; off
  // disables it (a failure throws like the install's steps) and removes its files.
  static std::function<Awaitable<void>(bool)>
  logonUnitSwitch(ServiceInstaller installer, ToolRunner run, std::string windowedBinary);
};

class SettingsCommands {
public:
  static constexpr double developerModeTimeout = 30;
  static constexpr double redetectTimeout = 60;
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
  void chooseFolder(const std::string &title, const std::optional<std::string> &start,
                    bool codexHome);
  void openWebPage(const std::string &url);
  void openPath(const std::optional<std::string> &path);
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
  VersionTapCounter versionTaps_;
};

} // namespace kestro
