#pragma once

// The DeepSeek harness connector as this computer assembles it for the host: the harness home the
// daemon names, the installation the shared probe finds, loopback HTTP and WebSocket transports,
// this user's process listing, and health reported into the connector registry.

#include <memory>

#include "connector_kit/roles/HostHarnessConnector.hpp"
#include "connector_kit/roles/SessionConnectorSettings.hpp"
#include "connectors/dsh/DshConnector.hpp"

namespace kestro {

class DshHostConnector final : public HostHarnessConnector {
public:
  explicit DshHostConnector(std::shared_ptr<dsh::DshConnector> connector)
      : connector_(std::move(connector)) {}

  Awaitable<std::optional<std::int64_t>> webPort() override;
  Awaitable<void> reannounceHealth() override;
  Awaitable<void> start() override;
  Awaitable<void> stop() override;
  Awaitable<void> stopSubprocesses() override;
  Awaitable<void> shutdown() override;
  std::shared_ptr<TaskConnector> connector() override { return connector_; }
  std::shared_ptr<MessageReader> reader() override {
    return std::make_shared<dsh::DshMessageReader>(connector_);
  }
  const std::shared_ptr<dsh::DshConnector> &harness() const { return connector_; }

private:
  std::shared_ptr<dsh::DshConnector> connector_;
};

// Makes the connector from what the host's supervision hands its makers; none without a harness
// home.
std::shared_ptr<HostHarnessConnector> makeHarnessHostConnector(SessionConnectorSettings settings);

} // namespace kestro
