#pragma once

// The supervision of the host's connectors. It keeps the run rule (paired, not replaced at the
// relay, switched on), the controls and switches of one connector, the re-probing of what is
// installed, and the connector list, task lists and activity counts the status, the tray and the
// windows show. Each family of connectors (families/) holds its own connectors, starts, stops
// and transitions; the supervisor owns the families and calls them through ConnectorFamily, and
// they reach it through FamilySupervision.
//
//   auto connectors = ConnectorSupervisor::make(mainExecutor, configuration);
//   connectors->startObserving();        // at the host's start
//   connectors->syncConnectors();        // whenever pairing, relay state or a switch changed
//   co_await connectors->shutdown();     // at the host's shutdown, then
//   co_await connectors->endTasks();     // as its last step
//
// A serialised object on the main context. It reads the host's life, pairing and relay state
// from the shared AgentHostState and writes only the last error there; every coroutine
// re-checks the shutting-down flag (and the generation counter where there is one) after each
// wait before it writes state. Callbacks handed to connectors hold the supervisor or their family
// weakly and hop to the main context.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_core/host/AgentHostDependencies.hpp"
#include "agent_core/host/AgentHostState.hpp"
#include "agent_core/host/TaskActivityTracker.hpp"
#include "agent_core/host/families/AcpFamily.hpp"
#include "agent_core/host/families/ClaudeFamily.hpp"
#include "agent_core/host/families/CodexFamily.hpp"
#include "agent_core/host/families/ConnectorFamily.hpp"
#include "agent_core/host/families/SessionFamilies.hpp"
#include "agent_core/settings/AgentSettings.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/LockedValue.hpp"
#include "async/Observable.hpp"
#include "async/ObservableView.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/services/ConnectorSwitching.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class ConnectorSupervisor : public FamilySupervision,
                            public std::enable_shared_from_this<ConnectorSupervisor> {
public:
  struct Configuration {
    std::shared_ptr<AgentHostState> state;
    std::shared_ptr<AgentSettings> settings;
    std::shared_ptr<ConnectorRegistry> registry;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<CommandDispatcher> dispatcher;
    std::shared_ptr<TaskContextRegistry> taskContexts;
    // The task-tools settings connectors give agents; none until the tool server listens.
    std::shared_ptr<LockedValue<std::optional<AgentToolsConfiguration>>> toolsConfiguration;
    DirectoryProbe directoryProbe;
    std::shared_ptr<Clock> clock;
    // The families' makers and folders, the support folder and the home folder.
    AgentHostDependencies dependencies;
  };

  // Makes the supervisor and its families and publishes the registry's connector list; starts
  // nothing.
  static std::shared_ptr<ConnectorSupervisor> make(Executor executor, Configuration configuration);

  ConnectorSupervisor(const ConnectorSupervisor &) = delete;
  ConnectorSupervisor &operator=(const ConnectorSupervisor &) = delete;

  // ---- life -------------------------------------------------------------------------------------
  // Starts the observers that read desktop sessions paired or not, each family's once.
  void startObserving();
  // Builds the ACP side once, at start.
  void startAcp();
  // Brings every family in line with pairing, relay state and switches.
  void syncConnectors() override;
  // At the host's shutdown, once the shutting-down flag is set: each family in turn ends its
  // connectors and observers, each after its last transition.
  Awaitable<void> shutdown();
  // Cancels whatever the supervisor and its families still run and waits for it; the host's last
  // step.
  Awaitable<void> endTasks();

  // ---- the families -----------------------------------------------------------------------------
  ClaudeFamily &claude() const { return *claude_; }
  CodexFamily &codex() const { return *codex_; }
  SessionFamilies &sessions() const { return *sessions_; }
  AcpFamily &acp() const { return *acp_; }

  // ---- the published state and the control of one connector -------------------------------------
  enum class Control { start, restart, stop };
  // Rebuilds the published connector list, task lists and activity counts from one reading of
  // the store; a refresh overtaken by a newer one publishes nothing. Never throws.
  Awaitable<void> refreshConnectorInfos() override;
  // A connector's reported health changed: republish the connector list and a snapshot.
  Awaitable<void> connectorHealthChanged() override;
  // The one-line state of a connector for the status report.
  static std::string connectorSummary(const ConnectorInfo &info);
  // Starts, restarts or stops one connector. Throws ConnectorControlRefusal: unavailable before
  // the host is ready or once it shuts down, busy while another control of `ref` runs.
  Awaitable<void> performConnectorControl(ConnectorRef ref, Control action);
  // The same, refusals swallowed.
  Awaitable<void> controlConnector(ConnectorRef ref, Control action);
  // The one switch of a connector, for the phone and the console: checked against the registry
  // (unknownConnector, nothing changed), refused before the host is ready or once it shuts down
  // (unavailable), otherwise stored in the settings first, then recorded in the store, which
  // publishes once, and applied. A switch that cannot be stored changes and publishes nothing
  // and throws its SettingsSaveError.
  Awaitable<ConnectorSwitchOutcome> applyConnectorEnabled(ConnectorRef ref, bool enabled);
  // Re-runs the install probes (off the main context) and brings everything in line; only when
  // ready.
  Awaitable<void> redetectConnectors();
  // Its fire-and-forget form, run in the supervisor's scope (its shutdown cancels it).
  void redetectConnectorsLater();
  // How many connector-list refreshes have begun; each one reads the store once.
  std::int64_t storeReadSequence() const { return storeReadSequence_; }

  ObservableView<std::vector<ConnectorInfo>> connectorInfos() const {
    return ObservableView(connectorInfos_);
  }
  ObservableView<std::vector<TaskRecord>> phoneTasks() const { return ObservableView(phoneTasks_); }
  ObservableView<std::vector<TaskRecord>> pendingTasks() const {
    return ObservableView(pendingTasks_);
  }
  // The tasks waiting for the phone: an observer's count, then the store's.
  ObservableView<std::int64_t> pendingCount() const { return ObservableView(pendingCount_); }
  ObservableView<std::int64_t> runningTaskCount() const {
    return ObservableView(runningTaskCount_);
  }
  ObservableView<std::int64_t> approvalTaskCount() const {
    return ObservableView(approvalTaskCount_);
  }
  ObservableView<std::int64_t> inputTaskCount() const { return ObservableView(inputTaskCount_); }
  ObservableView<std::int64_t> completedTaskCount() const {
    return ObservableView(completedTaskCount_);
  }
  ObservableView<std::int64_t> failedTaskCount() const { return ObservableView(failedTaskCount_); }
  ObservableView<bool> hasConnectorError() const { return ObservableView(hasConnectorError_); }
  ObservableView<std::set<ConnectorRef>> runningAcpConnectors() const {
    return ObservableView(runningAcpConnectors_);
  }
  ObservableView<std::optional<std::int64_t>> dshWebPort() const {
    return ObservableView(dshWebPort_);
  }
  ObservableView<std::set<ConnectorRef>> connectorControlsInProgress() const {
    return ObservableView(connectorControlsInProgress_);
  }

  // ---- what the families reach ------------------------------------------------------------------
  bool isReady() const override;
  bool isShuttingDown() const override;
  bool isActiveForPhone() const override;
  // Not shutting down, paired, not replaced at the relay, and the kind switched on.
  bool shouldRunConnector(ConnectorKind kind) const override;
  void setLastError(std::optional<std::string> error) override;
  void setPendingCount(std::int64_t count) override;
  TaskHandle spawn(std::string label, std::function<Awaitable<void>()> work) override;
  // Re-runs the install probes off the main context, then has the health reports repeated.
  Awaitable<void> reprobeConnectors() override;
  std::function<void()> onMainWhileRunning(std::string label,
                                           Awaitable<void> (FamilySupervision::*step)()) override;

private:
  ConnectorSupervisor(Executor executor, Configuration configuration);

  // The families in the order a sync brings them in line.
  std::vector<ConnectorFamily *> families() const;

  // ---- fixed at construction --------------------------------------------------------------------
  Executor executor_;
  std::shared_ptr<AgentHostState> state_;
  std::shared_ptr<AgentSettings> settings_;
  std::shared_ptr<ConnectorRegistry> registry_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<Clock> clock_;
  PlatformLogger log_;

  // ---- the families -----------------------------------------------------------------------------
  std::shared_ptr<ClaudeFamily> claude_;
  std::shared_ptr<CodexFamily> codex_;
  std::shared_ptr<SessionFamilies> sessions_;
  std::shared_ptr<AcpFamily> acp_;

  // ---- the published state ----------------------------------------------------------------------
  Observable<std::vector<ConnectorInfo>> connectorInfos_;
  Observable<std::vector<TaskRecord>> phoneTasks_;
  Observable<std::vector<TaskRecord>> pendingTasks_;
  Observable<std::int64_t> pendingCount_{0};
  Observable<std::int64_t> runningTaskCount_{0};
  Observable<std::int64_t> approvalTaskCount_{0};
  Observable<std::int64_t> inputTaskCount_{0};
  Observable<std::int64_t> completedTaskCount_{0};
  Observable<std::int64_t> failedTaskCount_{0};
  Observable<bool> hasConnectorError_{false};
  Observable<std::set<ConnectorRef>> runningAcpConnectors_;
  Observable<std::optional<std::int64_t>> dshWebPort_;
  Observable<std::set<ConnectorRef>> connectorControlsInProgress_;
  TaskActivityTracker taskTracker_;
  // The store's list of visible tasks the last refresh read, and how many of them were pending.
  std::shared_ptr<const std::vector<TaskRecord>> refreshedTasks_;
  std::int64_t refreshedPendingTotal_ = 0;
  // A refresh started under an older value publishes nothing.
  std::int64_t storeReadSequence_ = 0;

  TaskScope tasks_;
};

} // namespace kestro
