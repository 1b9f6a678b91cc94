#include "host_kit/daemon/HarnessHostSide.hpp"

#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connector_kit/system/AgentIdentity.hpp"

namespace kestro {

Awaitable<std::optional<std::int64_t>> DshHostConnector::webPort() {
  co_return connector_->webPort();
}

Awaitable<void> DshHostConnector::reannounceHealth() {
  auto connector = connector_;
  co_await connector->reannounceHealth();
}

Awaitable<void> DshHostConnector::start() {
  connector_->start();
  co_return;
}

Awaitable<void> DshHostConnector::stop() {
  auto connector = connector_;
  co_await connector->stop();
}

Awaitable<void> DshHostConnector::stopSubprocesses() {
  auto connector = connector_;
  co_await connector->stopSubprocesses();
}

Awaitable<void> DshHostConnector::shutdown() {
  auto connector = connector_;
  co_await connector->shutdown();
}

std::shared_ptr<HostHarnessConnector> makeHarnessHostConnector(SessionConnectorSettings settings) {
  if (!settings.dshHome) {
    return nullptr;
  }
  auto clock = Clock::required(settings.clock, "DshHostConnector");
  dsh::DshConnector::Configuration made;
  made.store = settings.store;
  made.paths = dsh::DshPaths{*settings.dshHome};
  made.installation = [clock] { return dsh::DshInstallationProbe::shared(clock).current(); };
  made.tools = settings.tools;
  made.registry = settings.taskContexts;
  made.archive = std::make_shared<acp::AcpSessionArchive>(settings.dshSessionsURL, clock);
  made.http = std::make_shared<dsh::LoopbackDshHTTPTransport>(clock);
  BeastWebSocketTransport::Settings local;
  local.checksRelayVersion = false;
  local.clock = clock;
  made.webSocket = std::make_shared<BeastWebSocketTransport>(local);
  made.listing = std::make_shared<dsh::SystemDshProcessListing>();
  made.transcriptRunner = dsh::DshTranscriptDecoder::processRunner(clock);
  made.clientVersion = AgentIdentity::bundleVersion();
  made.clock = clock;
  made.directoryProbe = settings.directoryProbe;
  made.homeDirectory = settings.home;
  made.onHealth = [registry = settings.registry, changed = settings.healthChanged](
                      ConnectorInfo::Status status,
                      std::optional<std::string> message) -> Awaitable<void> {
    if (registry && registry->reportRuntime(status, std::move(message), ConnectorKind::dsh) &&
        changed) {
      changed();
    }
    co_return;
  };
  return std::make_shared<DshHostConnector>(
      dsh::DshConnector::make(settings.executor, std::move(made)));
}

} // namespace kestro
