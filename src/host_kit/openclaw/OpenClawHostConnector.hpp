#pragma once

// The OpenClaw gateway connector as the host's supervision holds it: the seam the supervisor
// calls (`reannounceHealth`), the connector the dispatcher drives, and its transcript reader.

#include <memory>

#include "agent_core/host/ConnectorSeams.hpp"
#include "connectors/openclaw/OpenClawConnectorFactory.hpp"

namespace kestro {

class OpenClawHostConnector final : public HostOpenClawConnector {
public:
  explicit OpenClawHostConnector(openclaw::OpenClawConnectorParts parts)
      : parts_(std::move(parts)) {}

  Awaitable<void> reannounceHealth() override;

  // What the dispatcher registers for the `openclaw` kind.
  std::shared_ptr<TaskConnector> connector() const { return parts_.connector; }
  std::shared_ptr<MessageReader> reader() const { return parts_.reader; }
  // Starts the connection loop (nothing when it runs); stops it and marks the tasks not
  // controllable.
  void start() const { parts_.connector->start(); }
  void stop() const { parts_.connector->stop(); }
  // Stops and waits for every task of the connector; the last call.
  Awaitable<void> shutdown() const;

private:
  openclaw::OpenClawConnectorParts parts_;
};

// Builds the connector for the daemon: its configuration from "<home>/.openclaw/openclaw.json"
// and the process environment, its health to `settings.onHealth`.
std::shared_ptr<OpenClawHostConnector>
makeOpenClawHostConnector(openclaw::OpenClawConnectorSettings settings);

} // namespace kestro
