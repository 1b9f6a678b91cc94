#include "connectors/openclaw/OpenClawConnectorFactory.hpp"

#include "connectors/openclaw/OpenClawGateway.hpp"

namespace kestro::openclaw {

std::shared_ptr<OpenClawMessageReader>
makePreferringReader(std::weak_ptr<OpenClawConnector> connector,
                     OpenClawMessageReader::Fetch oneOff) {
  auto fetch = [connector, oneOff](std::string sessionKey, int count) -> Awaitable<Json> {
    if (auto live = connector.lock(); live && live->isConnected()) {
      co_return co_await live->chatHistory(sessionKey, count);
    }
    co_return co_await oneOff(sessionKey, count);
  };
  return std::make_shared<OpenClawMessageReader>(std::move(fetch));
}

OpenClawConnectorParts makeOpenClawConnector(OpenClawConnectorSettings settings) {
  auto transport =
      settings.transport ? settings.transport : makeOpenClawWebSocketTransport(settings.clock);
  const std::string home = settings.home;
  auto environment = settings.environment;
  std::function<OpenClawConfig()> config = [home, environment] {
    OpenClawPaths paths{std::filesystem::path(home) / ".openclaw"};
    return OpenClawConfig::load(paths, environment ? environment() : Environment{}, home);
  };

  OpenClawConnector::Dependencies deps;
  deps.store = settings.store;
  deps.config = config;
  deps.transport = transport;
  deps.clientVersion = settings.clientVersion;
  deps.onHealth = settings.onHealth;
  deps.clock = settings.clock;
  deps.timing = settings.timing;
  deps.home = home;
  auto connector = OpenClawConnector::make(settings.executor, std::move(deps));

  auto oneOff = OpenClawMessageReader::oneOffFetch(settings.executor, config, transport,
                                                   settings.clientVersion, settings.clock);
  return {connector, makePreferringReader(connector, std::move(oneOff))};
}

} // namespace kestro::openclaw
