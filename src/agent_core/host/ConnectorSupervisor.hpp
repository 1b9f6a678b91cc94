#pragma once

// The supervision of the host's connectors. It owns every connector family the host runs, each
// reached through its seam (families/) and made by the factory the dependencies give:
// when each is made, started, stopped and registered with the dispatcher by the run rule (paired,
// not replaced at the relay, switched on), the one start or stop of a family under way, the
// controls and switches of one connector, the re-probing of what is installed, the settings
// changes that move a connector (the Codex home, the Claude hooks), the session observers, the
// Codex desktop bridge moves, and the connector list, task lists and activity counts the status,
// the tray and the windows show.
//
//   auto connectors = ConnectorSupervisor::make(mainExecutor, configuration);
//   connectors->startObserving();        // at the host's start
//   connectors->syncCodexConnector();    // whenever pairing, relay state or a switch changed
//   co_await connectors->shutdown();     // at the host's shutdown, then
//   co_await connectors->endTasks();     // as its last step
//
// A serialised object on the main context. It reads the host's life, pairing and relay state
// from the shared AgentHostState and writes only the last error there; every coroutine
// re-checks the shutting-down flag (and the generation counter where there is one) after each
// wait before it writes state. Callbacks handed to connectors hold the supervisor weakly and hop
// to the main context.
//
// The members are spread over files by family: ConnectorSupervisor.cpp (construction, the
// published state, control and switches, ACP), ConnectorSupervisorClaude.cpp,
// ConnectorSupervisorCodex.cpp (with the desktop bridge) and ConnectorSupervisorSessions.cpp
// (Pi, Hermes, OpenClaw, the DeepSeek harness and the session observers).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/host/AgentHostDependencies.hpp"
#include "agent_core/host/AgentHostState.hpp"
#include "agent_core/host/TaskActivityTracker.hpp"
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
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/process/CodexBridgeDescriptor.hpp"
#include "connector_kit/store/SessionObserver.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class ConnectorSupervisor : public std::enable_shared_from_this<ConnectorSupervisor> {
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
    std::shared_ptr<CodexHomeBox> codexHome;
    DirectoryProbe directoryProbe;
    std::shared_ptr<Clock> clock;
    // The connector makers, the agents' folders and the Codex bridge's members.
    AgentHostDependencies dependencies;
  };

  static constexpr std::string_view initialCodexStatus = "尚未读取 Codex";
  // Time between two polls of a Pi or Hermes session observer.
  static constexpr Duration sessionObserverInterval = std::chrono::seconds(3);
  static constexpr std::string_view claudeHookPath = "/hooks/claude";
  static constexpr std::size_t claudeHookMaxBodyBytes = 1048576;
  static constexpr std::string_view codexBinaryMissingText =
      "未找到 codex 可执行文件，无法执行命令，只能只读展示";
  // The wait for a desktop bridge: this many passes, each ending with this pause.
  static constexpr int codexBridgeWaitPasses = 100;
  static constexpr Duration codexBridgeWaitPause = std::chrono::milliseconds(200);
  // The limit of each bridge status probe.
  static constexpr Duration codexBridgeProbeTimeout = std::chrono::seconds(1);

  // Makes the supervisor and publishes the registry's connector list; starts nothing.
  static std::shared_ptr<ConnectorSupervisor> make(Executor executor, Configuration configuration);

  ConnectorSupervisor(const ConnectorSupervisor &) = delete;
  ConnectorSupervisor &operator=(const ConnectorSupervisor &) = delete;

  // ---- life -------------------------------------------------------------------------------------
  // Makes the harness and OpenClaw connectors, which live as long as the host, and registers
  // their transcript readers.
  void makeSessionServices();
  // Makes and starts the Codex observer once, then brings the session observers in line.
  void startObserving();
  // Builds the ACP side once, at start.
  void startAcp();
  // Brings the connectors in line with pairing, relay state and switches: Claude Code and Codex,
  // the session observers, and last the session connectors.
  void syncCodexConnector();
  // At the host's shutdown, once the shutting-down flag is set: the ACP hub ends its agents, the
  // Claude and Codex chains end and both connectors stop, then every observer and session
  // connector after its last transition.
  Awaitable<void> shutdown();
  // Cancels whatever the supervisor still runs and waits for it; the host's last step.
  Awaitable<void> endTasks();

  // ---- the published state and the control of one connector (ConnectorSupervisor.cpp) -----------
  enum class Control { start, restart, stop };
  // The stop and transition work of each connector family; a control that stops a connector
  // waits for what is current here.
  struct Transitions {
    TaskHandle codexStopTask;
    TaskHandle claudeStopTask;
    std::map<TaskSource, TaskHandle> sessionStopTasks;
    std::map<TaskSource, TaskHandle> sessionObserverTransitions;
    TaskHandle openClawTransition;
    TaskHandle dshTransition;
  };
  // Rebuilds the published connector list, task lists and activity counts from one reading of
  // the store; a refresh overtaken by a newer one publishes nothing. Never throws.
  Awaitable<void> refreshConnectorInfos();
  // A connector's reported health changed: republish the connector list and a snapshot.
  Awaitable<void> connectorHealthChanged();
  // The one-line state of a connector for the status report.
  static std::string connectorSummary(const ConnectorInfo &info);
  // Starts, restarts or stops one connector. Throws ConnectorControlRefusal: unavailable before
  // the host is ready or once it shuts down, busy while another control of `ref` runs.
  Awaitable<void> performConnectorControl(ConnectorRef ref, Control action);
  // The same, refusals swallowed.
  Awaitable<void> controlConnector(ConnectorRef ref, Control action);
  // Records, persists and applies a built-in kind's switch; false (and nothing changed) before
  // the host is ready or once it shuts down. A switch that cannot be stored is taken back and
  // its SettingsSaveError thrown.
  Awaitable<bool> applyConnectorEnabled(ConnectorKind kind, bool enabled);
  // The same for one ACP agent.
  Awaitable<bool> applyAcpConnectorEnabled(std::string id, bool enabled);
  // Fire-and-forget forms of the two above.
  void setConnectorEnabled(ConnectorKind kind, bool enabled);
  void setAcpConnectorEnabled(std::string id, bool enabled);
  // A phone switched `ref` (on before when `wasEnabled`) through the dispatcher: the registry's
  // switches are stored and applied. A switch that cannot be stored is taken back and its
  // SettingsSaveError thrown.
  Awaitable<void> connectorsChangedRemotely(ConnectorRef ref, bool wasEnabled);
  // Whether `ref` is switched on (an ACP agent by its own switch).
  bool isSwitchedOn(const ConnectorRef &ref) const;
  // Shows (or, with none, clears) a problem of the Claude hook server on the Claude connector.
  void showClaudeHookProblem(std::optional<std::string> problem);
  // Re-runs the install probes (off the main context) and brings everything in line; only when
  // ready.
  Awaitable<void> redetectConnectors();
  // Its fire-and-forget form, run in the supervisor's scope (its shutdown cancels it).
  void redetectConnectorsLater();
  // Registers the session connectors and the ACP hub while the host is active for phone
  // commands, and stops the agents' processes when it stops being active.
  void syncSessionConnectors();
  Transitions &transitions() { return transitions_; }
  // How many connector-list refreshes have begun; each one reads the store once.
  std::int64_t storeReadSequence() const { return storeReadSequence_; }

  ObservableView<std::vector<ConnectorInfo>> connectorInfos() const {
    return ObservableView(connectorInfos_);
  }
  ObservableView<std::vector<TaskRecord>> phoneTasks() const { return ObservableView(phoneTasks_); }
  ObservableView<std::vector<TaskRecord>> pendingTasks() const {
    return ObservableView(pendingTasks_);
  }
  // The tasks waiting for the phone: the Codex observer's count, then the store's.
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
  // The Codex observer's one-line status.
  ObservableView<std::string> codexStatus() const { return ObservableView(codexStatus_); }

  // ---- ACP (ConnectorSupervisor.cpp) ------------------------------------------------------------
  // Runs discovery off the main context and hands its agents to the hub; a discovery overtaken
  // by a newer one is dropped. Never throws.
  Awaitable<void> refreshAcpAgents();
  // Registers the hub with the dispatcher once `paired` is first true; the change from true to
  // false stops the agents' processes.
  void syncAcpCommands(bool paired);
  const std::shared_ptr<HostAcpSide> &acpHub() const { return acpHub_; }
  ObservableView<std::vector<AcpManifestProblem>> acpProblems() const {
    return ObservableView(acpProblems_);
  }
  bool acpRegistered() const { return acpRegistered_; }
  bool acpCommandsActive() const { return acpCommandsActive_; }

  // ---- session connectors and observers (ConnectorSupervisorSessions.cpp) -----------------------
  // Starts or stops the Pi and Hermes observers and the harness's run loop by the switches and
  // install probes, paired or not. Each start or stop waits for the one before it.
  void syncSessionObservers();
  // One read of a source's observer now, running or not; nothing without an observer.
  Awaitable<void> pollSessionObserver(TaskSource source);
  const std::map<TaskSource, std::shared_ptr<SessionObserver>> &sessionObservers() const {
    return sessionObservers_;
  }
  const std::shared_ptr<HostSessionConnector> &piConnector() const { return piConnector_; }
  const std::shared_ptr<HostSessionConnector> &hermesConnector() const { return hermesConnector_; }
  const std::shared_ptr<HostHarnessConnector> &dshConnector() const { return dshConnector_; }
  const std::shared_ptr<HostOpenClawConnector> &openClawConnector() const {
    return openClawConnector_;
  }
  const std::shared_ptr<HostCodexObserver> &codexObserver() const { return codexObserver_; }
  bool sessionConnectorsRegistered() const { return sessionConnectorsRegistered_; }
  bool openClawRunning() const { return openClawRunning_; }
  bool dshRunning() const { return dshRunning_; }
  bool dshRegistered() const { return dshRegistered_; }

  // ---- Claude Code (ConnectorSupervisorClaude.cpp) ----------------------------------------------
  // Installs or removes Claude Code's hook entries, then re-reads the probes; only when ready.
  void setClaudeHooksInstalled(bool installed);
  // Whether the hook entries are in Claude Code's settings, read from disk.
  bool claudeHooksInstalled() const;
  // Not shutting down, paired, not replaced at the relay, and the kind switched on.
  bool shouldRunConnector(ConnectorKind kind) const;
  const std::shared_ptr<HostClaudeConnector> &claudeConnector() const { return claudeConnector_; }
  const std::shared_ptr<LocalHookServer> &hookServer() const { return hookServer_; }
  bool claudeConnectorRunning() const { return claudeConnectorRunning_; }

  // ---- Codex and its desktop bridge (ConnectorSupervisorCodex.cpp) ------------------------------
  bool shouldRunCodexConnector() const { return shouldRunConnector(ConnectorKind::codex); }
  // The published bridge descriptor when its process runs, read afresh.
  std::optional<codex::CodexBridgeDescriptor> liveCodexBridgeDescriptor() const;
  // Takes the Codex connector down for a move between its own app-server and a desktop bridge;
  // false when the move may not go on (shutting down, another move, a busy connector).
  Awaitable<bool> prepareCodexDesktopLaunch();
  // Brings the Codex connector up after a prepare; with `waitForBridge` waits up to about 20 s
  // for it to be ready on the live bridge. True when the move is complete.
  Awaitable<bool> finishCodexDesktopLaunch(bool waitForBridge);
  // Compares the live bridge with the connector's and moves the connector when they differ;
  // part of every sharing refresh.
  Awaitable<void> reconcileCodexDesktopBridge();
  // Stops and drops the Codex connector; the next start makes a new one.
  Awaitable<void> resetCodexConnector();
  // The Codex home setting changed: applies it, re-reads the probes and the Codex history, and
  // moves a connector that runs its own app-server to the new home once none of its turns is
  // live (at once when idle, otherwise after the last live turn ends), so no turn is cut off.
  void codexHomeChanged();
  // Restarts a connector on its own app-server in the new Codex home when a home change waits
  // and no turn of it is live; otherwise the move keeps waiting. Tried after the change, at each
  // status report of the connector (a turn's end changes it) and in the sharing upkeep.
  Awaitable<void> moveCodexToNewHomeIfIdle();
  // A home change waits for the Codex connector's live turns to end.
  bool codexHomeMovePending() const { return codexHomeMovePending_; }
  // Whether a desktop bridge answers ready for this descriptor: POST /status on loopback with its
  // token, within a second. The token is never logged.
  static Awaitable<bool> probeCodexBridge(codex::CodexBridgeDescriptor descriptor,
                                          std::shared_ptr<Clock> clock);
  // The Codex line of the status report; none unless Codex should run.
  std::optional<std::string> codexServerSummary() const;
  bool codexDesktopBridgeReady() const;
  const std::shared_ptr<HostCodexConnector> &codexConnector() const { return codexConnector_; }
  bool codexConnectorRunning() const { return codexConnectorRunning_; }
  ObservableView<std::optional<CodexServerStatus>> codexServerStatus() const {
    return ObservableView(codexServerStatus_);
  }
  ObservableView<bool> codexBinaryMissing() const { return ObservableView(codexBinaryMissing_); }
  std::int64_t codexStatusGeneration() const { return codexStatusGeneration_; }
  bool codexUsingDesktopBridge() const { return codexUsingDesktopBridge_; }
  const std::optional<codex::CodexBridgeDescriptor> &codexBridgeDescriptor() const {
    return codexBridgeDescriptor_;
  }
  const std::optional<codex::CodexBridgeDescriptor> &codexFailedBridgeDescriptor() const {
    return codexFailedBridgeDescriptor_;
  }
  bool codexBridgeLaunching() const { return codexBridgeLaunching_; }
  bool codexBridgeAwaitingDesktop() const { return codexBridgeAwaitingDesktop_; }

private:
  ConnectorSupervisor(Executor executor, Configuration configuration);

  template <typename F> TaskHandle spawn(std::string label, F function) {
    return tasks_.spawn(executor_, std::move(function), std::move(label));
  }
  std::function<std::optional<AgentToolsConfiguration>()> tools() const;
  // A callback a connector may call from any thread: on the main context, while the host is not
  // shutting down, it starts `step` under `label`.
  std::function<void()> onMainWhileRunning(std::string label,
                                           Awaitable<void> (ConnectorSupervisor::*step)());

  // Control and switches.
  Awaitable<bool> applyEnabled(ConnectorRef ref, bool enabled);
  // Re-runs the install probes off the main context, then has the health reports repeated.
  Awaitable<void> reprobeConnectors();

  // Claude Code.
  // The Codex and Claude steps of `syncCodexConnector`.
  void syncClaudeAndCodex();
  void startClaudeConnector();
  void stopClaudeConnector();
  void upgradeClaudeHooksIfNeeded();
  // Re-reads the probes, has the health reports repeated and republishes; after the Claude hooks
  // changed.
  void claudeHooksChanged();
  // At shutdown: the chains end, then the hook server and both connectors stop.
  Awaitable<void> stopClaudeAndCodex();

  // Codex.
  void startCodexConnector(std::optional<codex::CodexBridgeDescriptor> bridge);
  void stopCodexConnector();
  std::shared_ptr<HostCodexConnector>
  makeCodexConnectorIfNeeded(std::optional<codex::CodexBridgeDescriptor> bridge);
  // The desktop move's two halves without the clean-up after a cancellation.
  Awaitable<bool> prepareCodexMove();
  Awaitable<bool> finishCodexMove(bool waitForBridge);
  // The last step of the desktop move: a connector on the host's own app-server.
  Awaitable<bool> fallBackFromCodexBridge(bool waitForBridge,
                                          std::optional<codex::CodexBridgeDescriptor> live);

  // Session connectors and observers: the steps of `syncSessionConnectors`.
  void registerSessionConnectorsOnce();
  void stopSessionRunsOffThePhone(bool active);
  void syncHarnessCommands(bool active);
  void syncOpenClaw(bool active);
  SessionConnectorSettings sessionConnectorSettings();
  std::shared_ptr<SessionObserver> makeSessionObserver(TaskSource source);
  void syncDshObservation();
  // Whether the registry reports the kind enabled and installed, while not shutting down.
  bool isObserved(ConnectorKind kind) const;
  // Stops every observer and session connector and waits for their transitions; at shutdown.
  Awaitable<void> shutdownSessions();

  // ---- fixed at construction --------------------------------------------------------------------
  Executor executor_;
  std::shared_ptr<AgentHostState> state_;
  std::shared_ptr<AgentSettings> settings_;
  std::shared_ptr<ConnectorRegistry> registry_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<TaskContextRegistry> taskContexts_;
  std::shared_ptr<LockedValue<std::optional<AgentToolsConfiguration>>> toolsConfiguration_;
  std::shared_ptr<CodexHomeBox> codexHome_;
  DirectoryProbe directoryProbe_;
  std::shared_ptr<Clock> clock_;
  AgentHostDependencies dependencies_;
  PlatformLogger log_;

  // ---- the published state ----------------------------------------------------------------------
  Observable<std::vector<ConnectorInfo>> connectorInfos_;
  Observable<std::vector<TaskRecord>> phoneTasks_;
  Observable<std::vector<TaskRecord>> pendingTasks_;
  Observable<std::int64_t> pendingCount_{0};
  Observable<std::string> codexStatus_{std::string(initialCodexStatus)};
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
  Transitions transitions_;

  // ---- Claude Code ------------------------------------------------------------------------------
  std::shared_ptr<HostClaudeConnector> claudeConnector_;
  // Claude Code's hook entries; none without their maker.
  std::shared_ptr<HostClaudeHooks> claudeHooks_;
  std::shared_ptr<LocalHookServer> hookServer_;
  bool claudeConnectorRunning_ = false;
  TaskHandle claudeStartTask_;

  // ---- Codex ------------------------------------------------------------------------------------
  std::shared_ptr<HostCodexConnector> codexConnector_;
  bool codexConnectorRunning_ = false;
  TaskHandle codexStartTask_;
  Observable<std::optional<CodexServerStatus>> codexServerStatus_;
  Observable<bool> codexBinaryMissing_{false};
  // Status reports of a connector made under an older value are dropped.
  std::int64_t codexStatusGeneration_ = 0;
  bool codexUsingDesktopBridge_ = false;
  std::optional<codex::CodexBridgeDescriptor> codexBridgeDescriptor_;
  std::optional<codex::CodexBridgeDescriptor> codexFailedBridgeDescriptor_;
  bool codexBridgeLaunching_ = false;
  bool codexBridgeAwaitingDesktop_ = false;
  bool codexHomeMovePending_ = false;
  bool codexHomeMoving_ = false;

  // ---- session connectors and observers ---------------------------------------------------------
  std::map<TaskSource, std::shared_ptr<SessionObserver>> sessionObservers_;
  std::shared_ptr<HostSessionConnector> piConnector_;
  std::shared_ptr<HostSessionConnector> hermesConnector_;
  std::shared_ptr<HostHarnessConnector> dshConnector_;
  std::shared_ptr<HostOpenClawConnector> openClawConnector_;
  std::shared_ptr<HostCodexObserver> codexObserver_;
  bool sessionConnectorsRegistered_ = false;
  bool openClawRunning_ = false;
  bool dshRunning_ = false;
  bool dshRegistered_ = false;

  // ---- ACP --------------------------------------------------------------------------------------
  std::shared_ptr<HostAcpSide> acpHub_;
  bool acpRegistered_ = false;
  bool acpCommandsActive_ = false;
  std::int64_t acpDiscoveryGeneration_ = 0;
  Observable<std::vector<AcpManifestProblem>> acpProblems_;

  TaskScope tasks_;
};

} // namespace kestro
