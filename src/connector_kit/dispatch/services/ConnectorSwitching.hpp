#pragma once

// Switching one connector on or off, which the host does for the phone's switch and the
// console's alike: the switch is checked against the host's connectors, stored, and only then
// applied and published. Optional: without it switches are refused. Awaited on the main context.

#include "async/Async.hpp"
#include "protocol/records/ConnectorRef.hpp"

namespace kestro {

enum class ConnectorSwitchOutcome {
  // Stored and applied (also when the switch already stood so).
  switched,
  // No connector of that kind, or no ACP agent of that id, on this computer; nothing changed.
  unknownConnector,
  // The host cannot switch connectors now (not ready, or shutting down); nothing changed.
  unavailable
};

class ConnectorSwitching {
public:
  virtual ~ConnectorSwitching() = default;
  // Throws the settings' save error when the switch cannot be stored; then nothing changed and
  // nothing was published.
  virtual Awaitable<ConnectorSwitchOutcome> switchConnector(ConnectorRef ref, bool enabled) = 0;
};

} // namespace kestro
