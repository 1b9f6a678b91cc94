#include "connectors/openclaw/OpenClawHostConnector.hpp"

#include <utility>

#include "connector_kit/system/AgentIdentity.hpp"
#include "connectors/openclaw/OpenClawConnectorFactory.hpp"

namespace kestro {

namespace {

class OpenClawHostConnector final : public HostOpenClawConnector {
public:
  explicit OpenClawHostConnector(openclaw::OpenClawConnectorParts parts)
      : parts_(std::move(parts)) {}

  Awaitable<void> reannounceHealth() override {
    auto connector = parts_.connector;
    co_await connector->reannounceHealth();
  }

  // Starts the connection loop (nothing when it runs).
  Awaitable<void> start() override {
    parts_.connector->start();
    co_return;
  }

  // Stops the loop, marks the tasks not controllable and waits for every task of the connector
  // to end, so nothing holds it until the next start.
  Awaitable<void> stop() override {
    auto connector = parts_.connector;
    co_await connector->shutdown();
  }

  // What the dispatcher registers for the `openclaw` kind.
  std::shared_ptr<TaskConnector> connector() override { return parts_.connector; }
  std::shared_ptr<MessageReader> reader() override { return parts_.reader; }

private:
  openclaw::OpenClawConnectorParts parts_;
};

} // namespace

std::shared_ptr<HostOpenClawConnector>
makeOpenClawHostConnector(SessionConnectorSettings settings) {
  openclaw::OpenClawConnectorSettings made;
  made.executor = settings.executor;
  made.store = settings.store;
  made.clientVersion = AgentIdentity::bundleVersion();
  made.clock = Clock::required(settings.clock, "OpenClawHostConnector");
  made.home = settings.home;
  made.onHealth = [registry = settings.registry, changed = settings.healthChanged](
                      ConnectorInfo::Status status,
                      std::optional<std::string> lastError) -> Awaitable<void> {
    if (registry &&
        registry->reportRuntime(status, std::move(lastError), ConnectorKind::openclaw) && changed) {
      changed();
    }
    co_return;
  };
  return std::make_shared<OpenClawHostConnector>(openclaw::makeOpenClawConnector(std::move(made)));
}

} // namespace kestro
