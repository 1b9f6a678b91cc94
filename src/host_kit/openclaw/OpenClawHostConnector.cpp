#include "host_kit/openclaw/OpenClawHostConnector.hpp"

namespace kestro {

Awaitable<void> OpenClawHostConnector::reannounceHealth() {
  auto connector = parts_.connector;
  co_await connector->reannounceHealth();
}

Awaitable<void> OpenClawHostConnector::shutdown() const {
  auto connector = parts_.connector;
  co_await connector->shutdown();
}

std::shared_ptr<OpenClawHostConnector>
makeOpenClawHostConnector(openclaw::OpenClawConnectorSettings settings) {
  return std::make_shared<OpenClawHostConnector>(
      openclaw::makeOpenClawConnector(std::move(settings)));
}

} // namespace kestro
