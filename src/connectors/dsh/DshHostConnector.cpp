#include "connectors/dsh/DshHostConnector.hpp"

#include <utility>

#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connector_kit/system/AgentIdentity.hpp"
#include "connectors/acp/AcpSessionArchive.hpp"
#include "connectors/dsh/DshConnector.hpp"
#include "connectors/dsh/DshInstallation.hpp"
#include "connectors/dsh/DshTranscriptDecoder.hpp"
#include "connectors/dsh/DshWebClient.hpp"
#include "connectors/dsh/DshWebLocator.hpp"

namespace kestro {

namespace {

class DshHostConnector final : public HostDshConnector {
public:
  explicit DshHostConnector(std::shared_ptr<dsh::DshConnector> connector)
      : connector_(std::move(connector)) {}

  Awaitable<std::optional<std::int64_t>> webPort() override { co_return connector_->webPort(); }

  Awaitable<void> reannounceHealth() override {
    auto connector = connector_;
    co_await connector->reannounceHealth();
  }

  Awaitable<void> start() override {
    connector_->start();
    co_return;
  }

  Awaitable<void> stop() override {
    auto connector = connector_;
    co_await connector->stop();
  }

  Awaitable<void> stopSubprocesses() override {
    auto connector = connector_;
    co_await connector->stopSubprocesses();
  }

  Awaitable<void> shutdown() override {
    auto connector = connector_;
    co_await connector->shutdown();
  }

  std::shared_ptr<TaskConnector> connector() override { return connector_; }
  std::shared_ptr<MessageReader> reader() override {
    return std::make_shared<dsh::DshMessageReader>(connector_);
  }

private:
  std::shared_ptr<dsh::DshConnector> connector_;
};

} // namespace

std::shared_ptr<HostDshConnector> makeDshHostConnector(SessionConnectorSettings settings) {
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
