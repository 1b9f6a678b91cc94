#pragma once

// What the updater needs of daemon control once new programs are in place: whether a daemon
// runs, and bringing it onto the new version. Daemon control provides it; the updater only
// calls it.

#include <string>

#include "async/Async.hpp"

namespace kestro {

class DaemonRestarting {
public:
  virtual ~DaemonRestarting() = default;

  // Whether a daemon holds the instance lock now.
  virtual Awaitable<bool> daemonRunning() = 0;
  // Stops the running daemon, starts the one of `binary` and waits until it reports
  // `expectedVersion`. Throws ServiceError with the reason when it does not.
  virtual Awaitable<void> restart(std::string binary, std::string expectedVersion) = 0;
};

} // namespace kestro
