#pragma once

// One family of connectors under the host's supervision, and what it reaches of the supervisor
// that owns it.
//
// The supervisor keeps the run rule, the published connector state, the controls and switches
// and the re-probing; each family keeps its own connectors, its starts, stops and transitions and
// their private state. A family is made with a context naming the host's shared parts and the
// supervisor's narrow side (FamilySupervision); the supervisor calls the family through
// ConnectorFamily. Both live on the main context.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/settings/AgentSettings.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

// The end of a family's start and stop chain at its shutdown: both handles are taken at the call,
// then the start (which waits for the stop before it) and the stop after it are joined.
inline Awaitable<void> joinStartAndStop(TaskHandle start, TaskHandle stop) {
  co_await start.join();
  co_await stop.join();
}

// What a family asks of the supervisor that owns it. The supervisor outlives its families, and
// every task a family spawns here holds the supervisor.
class FamilySupervision {
public:
  virtual ~FamilySupervision() = default;
  virtual bool isReady() const = 0;
  virtual bool isShuttingDown() const = 0;
  // Paired and not replaced at the relay.
  virtual bool isActiveForPhone() const = 0;
  // Not shutting down, paired, not replaced at the relay, and the kind switched on.
  virtual bool shouldRunConnector(ConnectorKind kind) const = 0;
  // The host's last error for the status report; none clears it.
  virtual void setLastError(std::optional<std::string> error) = 0;
  // The tasks waiting for the phone, as the Codex observer counted them.
  virtual void setPendingCount(std::int64_t count) = 0;
  // Starts `work` in the supervisor's scope, which its last step cancels and joins.
  virtual TaskHandle spawn(std::string label, std::function<Awaitable<void>()> work) = 0;
  // Republishes the connector list, task lists and counts.
  virtual Awaitable<void> refreshConnectorInfos() = 0;
  // The same, then a snapshot for the phone.
  virtual Awaitable<void> connectorHealthChanged() = 0;
  // Re-runs the install probes off the main context; the connectors report their health again.
  virtual Awaitable<void> reprobeConnectors() = 0;
  // Brings every family in line with pairing, relay state and switches.
  virtual void syncConnectors() = 0;
  // A callback a connector may call from any thread: on the main context, while the host is not
  // shutting down, it starts `step` under `label`.
  virtual std::function<void()>
  onMainWhileRunning(std::string label, Awaitable<void> (FamilySupervision::*step)()) = 0;
};

// The host's parts a family works with, fixed when it is made.
struct ConnectorFamilyContext {
  FamilySupervision *supervision = nullptr;
  Executor executor;
  std::shared_ptr<AgentSettings> settings;
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<TaskContextRegistry> taskContexts;
  // The task-tools settings agents get now (none while the tool server is down); any thread.
  std::function<std::optional<AgentToolsConfiguration>()> tools;
  DirectoryProbe directoryProbe;
  std::shared_ptr<Clock> clock;
  // The per-user support folder, and the user's home folder under which agents keep their files.
  std::filesystem::path supportDirectory;
  std::string home;
};

// What the supervisor calls on each family.
class ConnectorFamily {
public:
  virtual ~ConnectorFamily() = default;
  // Brings the family's connectors and observers in line with the run rule and the switches.
  virtual void sync() = 0;
  // What a control that stops a connector of `kind` waits for at `step` (0: the connector's own
  // stop, 1: its observer's transition); none for a kind of another family.
  virtual TaskHandle stopWork(ConnectorKind kind, int step) const = 0;
  // After the install probes ran again: the connectors that report their own health report again.
  virtual Awaitable<void> reannounceHealth() { co_return; }
  // At the host's shutdown, once the shutting-down flag is set: every connector and observer of
  // the family ends after its last transition.
  virtual Awaitable<void> shutdown() = 0;
};

} // namespace kestro
