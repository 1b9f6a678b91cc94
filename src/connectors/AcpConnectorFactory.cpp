#include "connectors/AcpConnectorFactory.hpp"

#include "connectors/opencode/OpenCodeSessionReader.hpp"

namespace kestro::acp {

namespace {

Awaitable<void> reportThenNotify(AcpConnector::HealthReport hub, std::function<void()> after,
                                 std::string agentId, ConnectorInfo::Status status,
                                 std::optional<std::string> detail, bool flag) {
  co_await hub(std::move(agentId), status, std::move(detail), flag);
  if (after) {
    after();
  }
}

} // namespace

AcpHub::MakeConnector AcpConnectorFactory::make(Executor executor) const {
  AcpConnectorFactory base = *this;
  if (base.openCodeDatabase.empty()) {
    base.openCodeDatabase = opencode::OpenCodeSessionReader::defaultDatabaseURL();
  }
  return [base, executor](const AcpAgentSpec &spec, AcpConnector::HealthReport onHealth,
                          AcpConnector::TasksChanged onTasksChanged) {
    AcpConnector::Configuration configuration;
    configuration.spec = spec;
    configuration.store = base.store;
    configuration.launcher = base.launcher;
    configuration.tools = base.tools;
    configuration.registry = base.registry;
    configuration.archive = base.archive;
    if (spec.origin == AcpAgentSpec::Origin::builtin &&
        spec.id == opencode::OpenCodeSessionReader::connectorId) {
      configuration.historyReader =
          std::make_shared<opencode::OpenCodeSessionReader>(base.openCodeDatabase);
    }
    configuration.clientVersion = base.clientVersion;
    configuration.idleTimeout = AcpConnector::defaultIdleTimeout;
    configuration.initializeTimeout = AcpConnector::defaultInitializeTimeout;
    configuration.clock = base.clock;
    if (base.healthReported) {
      configuration.onHealth = [hub = std::move(onHealth), after = base.healthReported](
                                   std::string agentId, ConnectorInfo::Status status,
                                   std::optional<std::string> detail, bool flag) {
        return reportThenNotify(hub, after, std::move(agentId), status, std::move(detail), flag);
      };
    } else {
      configuration.onHealth = std::move(onHealth);
    }
    configuration.onTasksChanged = std::move(onTasksChanged);
    return AcpConnector::make(executor, std::move(configuration));
  };
}

} // namespace kestro::acp
