#pragma once

// Stopping and starting one connector again, which the host does for a restart from the phone,
// and whether it is doing so already, during which a switch or restart of that connector is
// refused. Optional: without it restarts are refused. Awaited on the main context.

#include "async/Async.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "util/Error.hpp"

namespace kestro {

// Why the host refused to control a connector.
class ConnectorControlRefusal : public Error {
public:
  enum class Reason {
    // A start, restart or stop of the same connector is already under way.
    busy,
    // The host cannot control connectors now (not ready, or shutting down); nothing was done.
    unavailable
  };

  explicit ConnectorControlRefusal(Reason reason)
      : Error(reason == Reason::busy ? "connector control busy" : "connector control unavailable"),
        reason_(reason) {}
  static ConnectorControlRefusal busy() { return ConnectorControlRefusal(Reason::busy); }
  static ConnectorControlRefusal unavailable() {
    return ConnectorControlRefusal(Reason::unavailable);
  }

  Reason reason() const { return reason_; }
  bool operator==(const ConnectorControlRefusal &other) const { return reason_ == other.reason_; }

private:
  Reason reason_;
};

class ConnectorRestarting {
public:
  virtual ~ConnectorRestarting() = default;
  // Stops and starts the connector again. Throws ConnectorControlRefusal or another error.
  virtual Awaitable<void> restartConnector(ConnectorRef ref) = 0;
  // Whether a start, restart or stop of the connector is under way. Never throws. Default: no.
  virtual Awaitable<bool> isControllingConnector(ConnectorRef ref);
};

} // namespace kestro
