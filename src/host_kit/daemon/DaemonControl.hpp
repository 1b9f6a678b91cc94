#pragma once

// How the command line (and the tray) start, stop, restart and query the per-user daemon.
// Whether a daemon runs is decided by its instance lock, never by process names; requests go
// over the admin socket.
//
// The daemon normally runs under the windowless program's launcher (`kestrow daemon`), started by
// the logon unit or detached. A build without the windowless program beside the console program
// starts the console program's daemon itself, detached, with its output appended to daemon.log
// (rotated first), which is what the launcher would do.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/console/Output.hpp"
#include "host_kit/daemon/DaemonRestarting.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/install/ServiceError.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class DaemonControl : public DaemonRestarting {
public:
  static constexpr Duration readyTimeout = std::chrono::seconds(15);

  DaemonControl(HostPaths paths, Environment environment, ServiceInstaller installer, Output output,
                std::shared_ptr<Clock> clock);

  // The windowless program beside `binary`.
  static std::filesystem::path windowedBinary(const std::filesystem::path &binary);
  // Whether the daemon is started through the logon unit: KESTRO_NO_SCHEDULED_TASK unset, the
  // windowless program beside `binary`, and a user manager that answers.
  Awaitable<bool> usesLogonTask(const std::string &binary) const;

  InstanceLock::State lockState() const { return InstanceLock::probe(paths_.lockFileURL()); }

  // Starts the daemon unless one holds the lock, through the logon unit (registered first with
  // `installingTask`) or detached; then the tray (unless KESTRO_NO_TRAY) and the program entry.
  // Throws ServiceError or DetachedSpawn::Failure when no daemon could be started.
  Awaitable<void> start(std::string binary, bool installingTask);
  // True when no daemon holds the lock afterwards: asks it to shut down, waits `timeout`
  // seconds, then ends the lock holder's process tree (never this process), then the unit.
  Awaitable<bool> stop(Duration timeout);
  // One request; throws AdminClientFailure (`unsupportedRequest` for an older daemon, `io` with
  // the daemon's text, or "后台报错", for a refusal).
  Awaitable<AdminResponse> send(AdminRequest request, Duration timeout);
  // The first status that is ready or carries an error, polled every 0.2 s; at the deadline the
  // last status seen, if any.
  Awaitable<std::optional<HostStatus>> waitForReady(Duration timeout);
  // Stops the daemon, starts `binary`'s and waits for it to report `expectedVersion`.
  Awaitable<std::variant<HostStatus, ServiceError>> restartDaemon(std::string binary,
                                                                  std::string expectedVersion);
  // Polls until the lock is free, its file gone, or its holder's pid names no process.
  static Awaitable<bool> waitForExit(std::filesystem::path lockFile, Duration timeout,
                                     Duration poll, std::shared_ptr<Clock> clock);

  // For the updater.
  Awaitable<bool> daemonRunning() override;
  Awaitable<void> restart(std::string binary, std::string expectedVersion) override;

private:
  Awaitable<void> startDirect(const std::string &binary);
  Awaitable<bool> lockHeldWithin(Duration limit);
  Awaitable<bool> runTaskOrNotice();
  void terminateHolder();

  HostPaths paths_;
  Environment environment_;
  ServiceInstaller installer_;
  Output output_;
  std::shared_ptr<Clock> clock_;
};

} // namespace kestro
