#pragma once

// What the tray controller needs of the world, injected so that its cases run as unit tests.
// Every member but `warn` is called on a worker thread.

#include <functional>
#include <optional>
#include <string>

#include "async/Clock.hpp"
#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "platform/Environment.hpp"

namespace kestro {

struct TrayServices {
  // Whether the daemon holds its instance lock.
  std::function<InstanceLock::State()> probeLock;
  // One admin request with a time-out; throws on any failure.
  std::function<AdminResponse(const AdminRequest &, Duration timeout)> send;
  // Starts the background daemon (KESTRO_NO_TRAY set for it); throws with a user text.
  std::function<void()> startDaemon;
  // Whether `kestro down` stopped the daemon and nothing has started it since. Missing: never.
  std::function<bool()> stoppedOnPurpose;
  // Waits up to the time-out for a ready daemon; its status, or nothing.
  std::function<std::optional<HostStatus>(Duration timeout)> waitForReady;
  // A newer version from the update cache, starting the cache's daily refresh when due.
  std::function<std::optional<std::string>(WallTime now)> availableUpdate;
  // Blocks the calling worker for the span.
  std::function<void(Duration span)> sleep;
  // The clock the tray and its windows run on; its wall time dates the tray's reloads.
  std::shared_ptr<Clock> clock;
  // UI thread: a modal warning box titled "Kestro".
  std::function<void(const std::string &text)> warn;
  // UI thread: whether the "no Agent" balloon was shown and no agent has turned up since (kept
  // across tray starts), and changing that. Missing: the balloon is shown once per process.
  std::function<bool()> agentHintShown;
  std::function<void(bool shown)> rememberAgentHint;

  // The real services for the user of these paths: the daemon's lock and admin socket, the
  // console program beside the running one, on `clock`. `warn` is left to the view.
  static TrayServices forUser(const HostPaths &paths, const Environment &environment,
                              std::shared_ptr<Clock> clock);
};

} // namespace kestro
