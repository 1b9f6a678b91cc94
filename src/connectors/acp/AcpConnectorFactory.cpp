/*
 * Turns a bundle of dependencies into a callback that builds one configured connector per agent
 * spec. The bundle is copied and its database path settled once, so later connectors start from
 * the same values; the spec and the two callbacks vary per call.
 */
#include "connectors/acp/AcpConnectorFactory.hpp"

#include "connectors/opencode/OpenCodeSessionReader.hpp"

namespace kestro::acp {

AcpHub::MakeConnector AcpConnectorFactory::make(Executor executor) const {
  // A copy, because this method is const and the returned lambda may outlive the factory.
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
    // Other specs leave the reader unset, which makes refreshLocalSessions return at once.
    if (spec.id == opencode::OpenCodeSessionReader::connectorId) {
      configuration.historyReader =
          std::make_shared<opencode::OpenCodeSessionReader>(base.openCodeDatabase);
    }
    configuration.clientVersion = base.clientVersion;
    configuration.idleTimeout = AcpConnector::defaultIdleTimeout;
    configuration.initializeTimeout = AcpConnector::defaultInitializeTimeout;
    configuration.clock = base.clock;
    configuration.onHealth = std::move(onHealth);
    configuration.onTasksChanged = std::move(onTasksChanged);
    return AcpConnector::make(executor, std::move(configuration));
  };
}

} // namespace kestro::acp
