#pragma once

// What the settings window's actions reach beyond the daemon: the view's dialogs, the clipboard,
// the desktop opener, the tray's windows, the logon unit and tray autostart, the release
// manifest and the update cache. The live set serves a user's paths; tests give their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "host_kit/admin/HostStatus.hpp"
#include "host_kit/desktop/agents/AgentCatalog.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/update/ReleaseManifest.hpp"
#include "platform/Environment.hpp"

namespace kestro {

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
  // Blocking (run on the shared pool): opens a file, folder or web page with the desktop
  // (`xdg-open` with one argument); false when nothing could open it.
  std::function<bool(const std::string &target)> open;
  // The tray's pairing window, its terminal command for a connector, and `kestro update` in a
  // terminal (the failure's text when no terminal could be opened).
  std::function<void()> openPairing;
  std::function<void(const ConnectorStatus &)> openTerminal;
  std::function<std::optional<std::string>()> runUpdate;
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
  // folder, on `clock`. Dialogs, the clipboard, pairing and the terminal command are the
  // caller's.
  static SettingsActionServices live(const HostPaths &paths, const Environment &environment,
                                     std::shared_ptr<Clock> clock);

  // The logon unit switch over an installer: on installs the unit for `windowedBinary`; off
  // disables it (a failure throws like the install's steps) and removes its files.
  static std::function<Awaitable<void>(bool)>
  logonUnitSwitch(ServiceInstaller installer, ToolRunner run, std::string windowedBinary);
};

} // namespace kestro
