#include "host_kit/openclaw/OpenClawHostConnector.hpp"

#include "connector_kit/system/AgentIdentity.hpp"

namespace kestro {

Awaitable<void> OpenClawHostConnector::reannounceHealth() {
  auto connector = parts_.connector;
  co_await connector->reannounceHealth();
}

Awaitable<void> OpenClawHostConnector::start() {
  parts_.connector->start();
  co_return;
}

Awaitable<void> OpenClawHostConnector::stop() {
  auto connector = parts_.connector;
  co_await connector->shutdown();
}

std::shared_ptr<OpenClawHostConnector>
makeOpenClawHostConnector(openclaw::OpenClawConnectorSettings settings) {
  return std::make_shared<OpenClawHostConnector>(
      openclaw::makeOpenClawConnector(std::move(settings)));
}

std::shared_ptr<HostOpenClawConnector> makeOpenClawForHost(SessionConnectorSettings settings) {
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
  return makeOpenClawHostConnector(std::move(made));
}

} // namespace kestro
