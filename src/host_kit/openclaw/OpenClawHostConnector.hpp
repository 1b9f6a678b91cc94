#pragma once

// The OpenClaw gateway connector as the host's supervision holds it: the seam the supervisor
// calls (`reannounceHealth`), the connector the dispatcher drives, and its transcript reader.

#include <memory>

#include "connector_kit/roles/HostOpenClawConnector.hpp"
#include "connector_kit/roles/SessionConnectorSettings.hpp"
#include "connectors/openclaw/OpenClawConnectorFactory.hpp"

namespace kestro {

class OpenClawHostConnector final : public HostOpenClawConnector {
public:
  explicit OpenClawHostConnector(openclaw::OpenClawConnectorParts parts)
      : parts_(std::move(parts)) {}

  Awaitable<void> reannounceHealth() override;
  // Starts the connection loop (nothing when it runs).
  Awaitable<void> start() override;
  // Stops the loop, marks the tasks not controllable and waits for every task of the connector
  // to end, so nothing holds it until the next start.
  Awaitable<void> stop() override;
  // What the dispatcher registers for the `openclaw` kind.
  std::shared_ptr<TaskConnector> connector() override { return parts_.connector; }
  std::shared_ptr<MessageReader> reader() override { return parts_.reader; }

private:
  openclaw::OpenClawConnectorParts parts_;
};

// Builds the connector for the daemon: its configuration from "<home>/.openclaw/openclaw.json"
// and the process environment, its health to `settings.onHealth`.
std::shared_ptr<OpenClawHostConnector>
makeOpenClawHostConnector(openclaw::OpenClawConnectorSettings settings);

// The same from what the host's supervision hands its makers: health goes to the registry and,
// when it changed there, to the host's refresh.
std::shared_ptr<HostOpenClawConnector> makeOpenClawForHost(SessionConnectorSettings settings);

} // namespace kestro
