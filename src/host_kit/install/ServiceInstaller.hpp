#pragma once

// Registers the host with the user's session so that the daemon comes back at every logon, and
// removes those registrations again. Four per-user registrations, none needing root:
//
//   logon task         the systemd user unit "kestro.service" (in ${XDG_CONFIG_HOME}/systemd/user),
//                      enabled for default.target, running `kestrow daemon`, with the daemon's
//                      variables and the proxies in the owner-only "daemon.env" beside the
//                      uninstall entry (a relay or proxy URL may hold a password);
//   tray autostart     the XDG autostart entry "kestro-tray.desktop" (`kestrow tray`);
//   uninstall entry    an owner-only record "uninstall-entry.json" in ${XDG_CONFIG_HOME}/kestro;
//   menu entry         the applications entry "kestro.desktop" (`kestrow tray --home`).
//
// Without a systemd user manager (or with KESTRO_NO_SCHEDULED_TASK set) there is no logon task
// and callers start the daemon detached instead. Also starts the daemon or the tray detached
// and rotates the daemon log. Tools (systemctl) run through the injected runner, each with a
// time limit; paths and values go to them as arguments, never inside a shell text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "host_kit/install/ProcessResult.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "host_kit/process/DetachedSpawn.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class ServiceInstaller {
public:
  enum class Mode { scheduledTask, detached };
  // "scheduledTask" or "detached".
  static std::string_view toWire(Mode mode);

  // The logon task's unit name.
  static constexpr std::string_view taskName = "kestro.service";
  // The variables handed on to a daemon that the logon task or a detached start runs, in this
  // order: the three service keys, then the two XDG folders, so that a daemon started by the
  // user manager (whose environment may lack them) finds the same support and key folders as
  // the command line. They reach it through its environment, never its command line, which
  // every user of the computer can read.
  static const std::vector<std::string> &serviceEnvironmentKeys();
  // The proxy variables a daemon of the logon unit reads from its environment file: never on a
  // command line or in the world-readable unit.
  static const std::vector<std::string> &proxyEnvironmentKeys();
  // 10 MiB: the daemon log is rotated once it is larger.
  static constexpr std::uintmax_t daemonLogLimit = 10 * 1024 * 1024;

  // The tools run through `run` (required); `spawn` defaults to `DetachedSpawn::spawn`.
  ServiceInstaller(HostPaths paths, Environment environment, ToolRunner run,
                   DetachedSpawner spawn = {});
  // The tools run on this computer, their time limits on `clock`.
  ServiceInstaller(HostPaths paths, Environment environment, std::shared_ptr<Clock> clock);

  const HostPaths &paths() const { return paths_; }
  const Environment &environment() const { return environment_; }

  // `detached` when the environment holds KESTRO_NO_SCHEDULED_TASK (any value, even empty;
  // then no tool runs); otherwise `scheduledTask` when a systemd user manager answers and
  // `detached` when none does.
  Awaitable<Mode> mode() const;
  // Whether `systemctl --user show-environment` succeeds.
  Awaitable<bool> userManagerAnswers() const;
  // Each of `serviceEnvironmentKeys` set to a non-empty value, with that value: what a daemon
  // this installer starts is given in its environment.
  Environment daemonEnvironment() const;

  // Whether the unit is enabled (`systemctl --user is-enabled --quiet`).
  Awaitable<bool> taskInstalled() const;
  // Writes the unit for `windowedBinary daemon` and, with `renewEnvironment` or when there is
  // none, its environment file from this environment (a path systemd cannot take, or a write
  // failure, throws ServiceError before any tool runs), reloads the user manager and enables the
  // unit. Without `renewEnvironment` (the settings window's switch, whose environment is the
  // desktop's and may lack a proxy) the file `kestro up` wrote stays as it is. A failed tool
  // throws ServiceError with its label ("systemctl --user daemon-reload", "systemctl --user
  // enable kestro.service").
  Awaitable<void> installTask(std::string windowedBinary, bool renewEnvironment = false) const;
  // `systemctl --user start`; failure throws ServiceError "systemctl --user start kestro.service
  // 失败（退出码 …）".
  Awaitable<void> runTask() const;
  // `systemctl --user stop`; the result is ignored.
  Awaitable<void> endTask() const;
  // Disables the unit and deletes its file and its wants link, and with `removeEnvironment` (the
  // uninstall) its environment file too; every failure is ignored.
  Awaitable<void> removeTask(bool removeEnvironment = false) const;

  // Starts `windowedBinary daemon` detached with `daemonEnvironment`; a start failure is thrown.
  void startDetached(const std::string &windowedBinary) const;
  // Starts `windowedBinary tray` detached; a failure is ignored.
  void startTray(const std::string &windowedBinary) const;

  // The autostart entry's text; nothing when it is missing, empty or unreadable.
  std::optional<std::string> readTrayAutostart() const;
  bool trayAutostartInstalled() const { return readTrayAutostart().has_value(); }
  // Writes the autostart entry unless it already holds exactly the wanted text. Throws
  // ServiceError when it cannot be written.
  void installTrayAutostart(const std::string &windowedBinary) const;
  // Deletes the autostart entry; every failure is ignored.
  void removeTrayAutostart() const;

  // False when KESTRO_NO_APP_ENTRY is exactly "1"; otherwise whether `binary` lies directly in
  // the program folder (a copy run from elsewhere never registers itself).
  bool shouldRegisterApp(const std::string &binary) const;
  // Writes the uninstall entry and, when the version changed or the menu entry is missing, the
  // menu entry. Throws ServiceError; the uninstall entry stays written when the menu entry
  // fails.
  void installAppEntry(const std::string &version) const;
  // Removes the uninstall entry and the menu entry when they belong to this program folder:
  // nothing when KESTRO_NO_APP_ENTRY is "1" or the entry names another folder; only the menu
  // entry when the entry names no folder.
  void removeAppEntry() const;
  // One text value of the uninstall entry; nothing when it is missing, empty or unreadable.
  std::optional<std::string> readAppEntryString(std::string_view name) const;

  std::filesystem::path serviceUnitFile() const;
  // The logon unit's environment file, mode 0600.
  std::filesystem::path serviceEnvironmentFile() const;
  // Writes the environment file anew from this environment: `daemonEnvironment`, then the proxy
  // variables (empty when none is set). Throws ServiceError.
  void writeServiceEnvironment() const;
  std::filesystem::path trayAutostartFile() const;
  std::filesystem::path appEntryFile() const;
  // The applications menu entry.
  std::filesystem::path startMenuShortcut() const;

  // Passes status 0; otherwise throws ServiceError: label, " 失败（退出码 ", the status, "）",
  // then "：" and the trimmed output when there is any.
  static void check(const ProcessResult &result, std::string_view label);

  // Moves `file` to the same name plus ".1" (replacing an older one) once it is larger than
  // `limit` bytes; every failure is ignored.
  static void rotateLog(const std::filesystem::path &file, std::uintmax_t limit);

private:
  std::filesystem::path configHome() const;
  std::filesystem::path dataHome() const;
  Awaitable<ProcessResult> systemctl(std::vector<std::string> arguments) const;

  HostPaths paths_;
  Environment environment_;
  ToolRunner run_;
  DetachedSpawner spawn_;
};

} // namespace kestro
