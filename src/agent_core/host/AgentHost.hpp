#pragma once

// The daemon's one central object. It owns the task store, the command dispatcher, the connector
// registry, the task-context registry and the relay session, keeps the state the command line,
// the tray and the windows show, and brings the services of the host up and down in order.
//
//   auto host = AgentHost::make(mainExecutor, settings, loadCredentials, dependencies);
//   spawnDetached(mainExecutor, host->start());     // not awaited by the daemon
//   ...
//   co_await host->shutdown();                      // when the daemon stops
//
// A serialised object on the main context: every member runs there, and every coroutine re-checks
// `isShuttingDown` (and the generation counter where there is one) after each wait before it
// writes host state. Callbacks handed to long-lived services hold the host weakly and hop to the
// main context before they touch it. Construction starts nothing that talks to the relay or runs
// an agent.
//
// The members are spread over files by concern: AgentHost.cpp (construction, the state rules),
// AgentHostStart.cpp, AgentHostShutdown.cpp, AgentHostRelay.cpp (the relay session),
// AgentHostPairing.cpp, AgentHostPhones.cpp (the paired phones), AgentHostUnpair.cpp
// (unpairing and the relay switch), AgentHostSharing.cpp (the tool server and the upkeep loops),
// AgentHostPreviews.cpp (previews and terminals), AgentHostInspection.cpp (system-permission
// dialogs) and AgentHostRemoteControl.cpp (remote control started for a task that waits at a
// password prompt). A concern that joins the host adds its members in a file of its own
// (AgentHost<Concern>.cpp), its state in a section below, and its steps to the start and shutdown
// sequences, whose order is fixed in those two files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_core/host/AgentHostDependencies.hpp"
#include "agent_core/host/PairedPhones.hpp"
#include "agent_core/host/PairingOffer.hpp"
#include "agent_core/host/TaskActivityTracker.hpp"
#include "agent_core/relay/CredentialStore.hpp"
#include "agent_core/relay/RelayClient.hpp"
#include "agent_core/relay/RelayConnectionState.hpp"
#include "agent_core/relay/RelayCredentials.hpp"
#include "agent_core/services/ArtifactSharing.hpp"
#include "agent_core/services/AttachmentInboxing.hpp"
#include "agent_core/services/CredentialsProvider.hpp"
#include "agent_core/services/HostWorkspace.hpp"
#include "agent_core/services/PreviewOrigin.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "agent_core/services/RelayUploader.hpp"
#include "agent_core/settings/AgentSettings.hpp"
#include "async/Async.hpp"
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
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class AgentHost;

// A weak holder of the host for the callbacks construction hands to services before the host is
// owned by a shared pointer; filled as soon as it is.
struct WeakHostRef {
  std::weak_ptr<AgentHost> model;
};

class AgentHost : public std::enable_shared_from_this<AgentHost> {
public:
  using Dependencies = AgentHostDependencies;
  // Reads the stored relay credentials; may block (it reads a file), so it runs off the main
  // context.
  using CredentialLoader = std::function<CredentialLoad()>;

  static constexpr std::string_view initialCodexStatus = "尚未读取 Codex";
  // Time-out the store and the dispatcher give a system-permission inspection.
  static constexpr double systemPermissionInspectionTimeout = 10.0;
  // Seconds between a change and the save of the artifact and phone-task archives.
  static constexpr double artifactSaveDelay = 1.0;
  // Seconds a project folder's access test may take.
  static constexpr double directoryProbeTimeout = 2.0;

  // Builds the host and wires its services. Without settings the host runs on default settings
  // in memory and writes nothing to disk; without a loader it has no credential store.
  static std::shared_ptr<AgentHost> make(Executor executor, std::shared_ptr<AgentSettings> settings,
                                         CredentialLoader credentialLoader,
                                         Dependencies dependencies = Dependencies());

  AgentHost(const AgentHost &) = delete;
  AgentHost &operator=(const AgentHost &) = delete;

  // ---- life ---------------------------------------------------------------------------------
  // Brings the host into service once: loads the credentials off the main context and, with
  // credentials, connects the relay before the host becomes ready. Does nothing when it already
  // ran (or runs), or once shutdown has begun. Never throws.
  Awaitable<void> start();
  // Takes the host apart in a fixed order; may run more than once, started or not. Never throws.
  Awaitable<void> shutdown();

  // A connector's reported health changed: republish the connector list and a snapshot.
  Awaitable<void> connectorHealthChanged();

  // ---- connector state and control (AgentHostConnectors.cpp) ---------------------------------
  enum class ConnectorControl { start, restart, stop };
  // The stop and transition work of each connector family, filled by its supervision; a control
  // that stops a connector waits for what is current here.
  struct ConnectorTransitions {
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
  // The one-line state of a connector for the status report.
  static std::string connectorSummary(const ConnectorInfo &info);
  // Starts, restarts or stops one connector. Throws ConnectorControlRefusal: unavailable before
  // the host is ready or once it shuts down, busy while another control of `ref` runs.
  Awaitable<void> performConnectorControl(ConnectorRef ref, ConnectorControl action);
  // The same, refusals swallowed.
  Awaitable<void> controlConnector(ConnectorRef ref, ConnectorControl action);
  // Records, persists and applies a built-in kind's switch; false (and nothing changed) before
  // the host is ready or once it shuts down.
  Awaitable<bool> applyConnectorEnabled(ConnectorKind kind, bool enabled);
  // The same for one ACP agent.
  Awaitable<bool> applyAcpConnectorEnabled(std::string id, bool enabled);
  // Fire-and-forget forms of the two above.
  void setConnectorEnabled(ConnectorKind kind, bool enabled);
  void setAcpConnectorEnabled(std::string id, bool enabled);
  // Re-runs the install probes (off the main context) and brings everything in line; only when
  // ready.
  Awaitable<void> redetectConnectors();
  // Its fire-and-forget form, run in the host's scope (shutdown cancels it).
  void redetectConnectorsLater();
  // Brings the connectors in line with pairing, relay state and switches; ends with the session
  // connectors.
  void syncCodexConnector();
  // Registers the session connectors and the ACP hub while the host is active for phone
  // commands, and stops the agents' processes when it stops being active.
  void syncSessionConnectors();
  // Paired, not shutting down and not replaced by another computer at the relay.
  bool isActiveForPhone() const;
  ConnectorTransitions &connectorTransitions() { return transitions_; }

  ObservableView<std::vector<TaskRecord>> phoneTasks() const { return ObservableView(phoneTasks_); }
  ObservableView<std::vector<TaskRecord>> pendingTasks() const {
    return ObservableView(pendingTasks_);
  }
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

  // ---- session connectors and observers (AgentHostSessions.cpp, AgentHostObservers.cpp) -------
  // Seconds between two polls of a Pi or Hermes session observer.
  static constexpr double sessionObserverInterval = 3.0;
  // Makes and starts the Codex observer once, then brings the session observers in line.
  void startObserving();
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

  // ---- ACP supervision (AgentHostAcp.cpp) ------------------------------------------------------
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

  // ---- Claude Code and Codex supervision (AgentHostClaude.cpp, AgentHostCodex.cpp,
  //      AgentHostCodexBridge.cpp) ----------------------------------------------------------------
  static constexpr std::string_view claudeHookPath = "/hooks/claude";
  static constexpr std::size_t claudeHookMaxBodyBytes = 1048576;
  static constexpr std::string_view codexBinaryMissingText =
      "未找到 codex 可执行文件，无法执行命令，只能只读展示";
  // The wait for a desktop bridge: this many passes, each ending with this pause.
  static constexpr int codexBridgeWaitPasses = 100;
  static constexpr double codexBridgeWaitPauseSeconds = 0.2;
  // The limit of each bridge status probe.
  static constexpr double codexBridgeProbeTimeout = 1;

  // Installs or removes Claude Code's hook entries, then re-reads the probes; only when ready.
  void setClaudeHooksInstalled(bool installed);
  // Whether the hook entries are in Claude Code's settings, read from disk.
  bool claudeHooksInstalled() const;
  // Not shutting down, paired, not replaced at the relay, and the kind switched on.
  bool shouldRunConnector(ConnectorKind kind) const;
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
  // The projects root setting changed: stores the settings and hands the new root to the task
  // store, where new projects are made from now on.
  void projectsRootChanged();
  // The Codex home setting changed: applies it, re-reads the probes and the Codex history, and
  // moves a connector that runs its own app-server to the new home once none of its turns is
  // live (at once when idle, otherwise after the last live turn ends), so no turn is cut off.
  void codexHomeChanged();
  // A home change waits for the Codex connector's live turns to end.
  bool codexHomeMovePending() const { return codexHomeMovePending_; }
  // Whether a desktop bridge answers ready for this descriptor: POST /status on loopback with its
  // token, within a second. The token is never logged.
  static Awaitable<bool> probeCodexBridge(codex::CodexBridgeDescriptor descriptor,
                                          std::shared_ptr<Clock> clock = nullptr);
  // The Codex line of the status report; none unless Codex should run.
  std::optional<std::string> codexServerSummary() const;
  bool codexDesktopBridgeReady() const;

  const std::shared_ptr<HostClaudeConnector> &claudeConnector() const { return claudeConnector_; }
  const std::shared_ptr<LocalHookServer> &hookServer() const { return hookServer_; }
  bool claudeConnectorRunning() const { return claudeConnectorRunning_; }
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

  // ---- fixed services -------------------------------------------------------------------------
  const Executor &executor() const { return executor_; }
  const std::shared_ptr<AgentSettings> &settings() const { return settings_; }
  const std::shared_ptr<TaskStore> &store() const { return store_; }
  const std::shared_ptr<CommandDispatcher> &dispatcher() const { return dispatcher_; }
  const std::shared_ptr<ConnectorRegistry> &registry() const { return registry_; }
  const std::shared_ptr<TaskContextRegistry> &taskContexts() const { return taskContexts_; }
  // The task-tools settings connectors give agents; none until the tool server listens.
  const std::shared_ptr<LockedValue<std::optional<AgentToolsConfiguration>>> &
  toolsConfiguration() const {
    return toolsConfiguration_;
  }
  const std::shared_ptr<CodexHomeBox> &codexHome() const { return codexHome_; }
  const Dependencies &dependencies() const { return dependencies_; }

  // ---- observable state -----------------------------------------------------------------------
  ObservableView<std::optional<RelayCredentials>> credentials() const {
    return ObservableView(credentials_);
  }
  bool isPaired() const { return credentials_.get().has_value(); }
  ObservableView<RelayConnectionState> connectionState() const {
    return ObservableView(connectionState_);
  }
  ObservableView<std::int64_t> pendingCount() const { return ObservableView(pendingCount_); }
  ObservableView<std::string> codexStatus() const { return ObservableView(codexStatus_); }
  // How many connector-list refreshes have begun; each one reads the store once.
  std::int64_t storeReadSequence() const { return storeReadSequence_; }
  // The latest failure for the user (Chinese), shown by the status and the tray.
  ObservableView<std::optional<std::string>> lastError() const {
    return ObservableView(lastError_);
  }
  // True once start has dealt with the stored credentials; false again at shutdown.
  ObservableView<bool> isReady() const { return ObservableView(isReady_); }
  ObservableView<bool> isShuttingDown() const { return ObservableView(isShuttingDown_); }
  ObservableView<std::vector<ConnectorInfo>> connectorInfos() const {
    return ObservableView(connectorInfos_);
  }
  ObservableView<std::int64_t> terminalSessionCount() const {
    return ObservableView(terminalSessionCount_);
  }

  // ---- relay session (AgentHostRelay.cpp) -----------------------------------------------------
  // The one-line relay status the status command and the tray show.
  std::string statusText() const;
  // Republishes the connector list and the task lists the tray menu and the windows show.
  Awaitable<void> refreshMenuTasks();
  // Whether a phone has claimed the pairing.
  ObservableView<bool> hasBeenClaimed() const { return ObservableView(hasBeenClaimed_); }

  // ---- pairing (AgentHostPairing.cpp) ---------------------------------------------------------
  // Offers a pairing: an invite into the existing group when this computer holds its pair key,
  // otherwise a fresh registration whose offer key the claiming phone seals the pair key to.
  // Does nothing before the host is ready or while a pairing runs. Outcomes show in `pairing`,
  // `credentials`, the relay session and `lastError`; never throws.
  Awaitable<void> beginPairing();
  ObservableView<std::optional<PairingOffer>> pairing() const { return ObservableView(pairing_); }
  ObservableView<bool> isPairing() const { return ObservableView(isPairing_); }
  // The link of an offer with the current credentials (never logged: a join link holds the key).
  std::string pairingPayload(const PairingOffer &offer) const;
  // The fingerprint of the pair key; none without a 32-byte pair key.
  std::optional<std::string> keyFingerprint() const;
  PairingStage pairingStage() const;

  // ---- paired phones (AgentHostPhones.cpp) ----------------------------------------------------
  static constexpr double devicePollIntervalSeconds = 30;
  // One poll of the phones now; returns when it is done.
  Awaitable<void> refreshDevices();
  ObservableView<std::vector<PairedDevice>> devices() const { return ObservableView(devices_); }
  ObservableView<std::vector<PairedClient>> pairedClients() const {
    return ObservableView(pairedClients_);
  }
  // The phone whose removal runs.
  ObservableView<std::optional<std::string>> removingClientId() const {
    return ObservableView(removingClientId_);
  }
  std::vector<PairedPhone> pairedPhones() const;
  std::vector<PairedDevice> unassignedDevices() const;
  // Removes one phone from the pair; nothing on success, else the user's text of the failure:
  // also when the computer is not paired, another removal runs, or the relay knows no phone of
  // that id.
  Awaitable<std::optional<std::string>> removeClient(std::string id);

  // ---- unpairing and relay switch (AgentHostUnpair.cpp) ---------------------------------------
  // Forgets the pairing here at once and asks the relay, in the background, to revoke it. Does
  // nothing before the host is ready.
  void unpair();
  // Stores a new relay address, unpairing first when this computer is paired to (or pairing
  // with) another relay. Does nothing before the host is ready.
  void switchRelay(const std::string &url);
  // The relay of the credentials, else the settings' relay when it is a usable URL.
  std::optional<std::string> activeRelayURL() const;
  bool showsDeveloperOptions() const;
  void reportError(std::string message);

  // ---- tool server and upkeep loops (AgentHostSharing.cpp) -------------------------
  static constexpr double sharingRefreshIntervalSeconds = 15;
  static constexpr double inboxCleanupIntervalSeconds = 86400;
  // Seconds the tool API waits for a task token it does not know yet.
  static constexpr double toolAPIResolveWait = 5;
  static constexpr std::size_t toolServerMaxBodyBytes = 65536;
  // The task-tools program installed beside the running one.
  static std::string embeddedCLIPath();
  // Brings up the loopback server of the task tools once; listening completes in a task of its
  // own, which then publishes `toolsConfiguration`.
  void startToolServer();
  // (Re)starts the loop that runs `refreshSharing` at once and then every 15 s.
  void startSharingMaintenance();
  // (Re)starts the daily clean-up of the attachment inbox, when there is an inbox.
  void startInboxCleanup();
  // Prunes expired artifacts and mirrors the live previews into `activePreviews`.
  Awaitable<void> refreshSharing();
  const std::shared_ptr<LocalHookServer> &toolServer() const { return toolServer_; }
  const std::shared_ptr<ArtifactSharing> &artifactService() const { return artifactService_; }
  const std::shared_ptr<AttachmentInboxing> &inbox() const { return inbox_; }
  // The live previews, latest expiry first.
  ObservableView<std::vector<ActivePreview>> activePreviews() const {
    return ObservableView(activePreviews_);
  }

  // ---- previews and terminals (AgentHostPreviews.cpp) -----------------------------------------
  // The preview service itself; none without a tunnel transport and a preview manager.
  const std::shared_ptr<PreviewSharing> &previewTunnels() const { return previewTunnels_; }
  // The same service when agents may share previews on this computer, else none.
  const std::shared_ptr<PreviewSharing> &previewSharing() const { return previewSharing_; }
  const std::shared_ptr<HostWorkspace> &workspace() const { return workspace_; }
  // An agent shared a preview: refresh the list, and make a thumbnail when that is offered.
  void previewDidShare(PreviewShareEvent event);
  // A preview ended: the workspace goes when its last preview did (its terminals stay).
  Awaitable<void> previewDidEnd(PreviewOrigin origin);
  // Ends one listed preview and removes its artifact; completes in a task.
  void stopSharing(const std::string &previewId);
  // Ends everything the phones were given: previews, the workspace and its terminals.
  void stopAllSharing();
  void endAllTerminals();
  Awaitable<void> endAllTerminalsAndWait();
  Awaitable<void> refreshTerminalSessionCount();
  // The title of a preview's thumbnail: the preview's title cut so that with " 截图" it stays
  // within 80 characters.
  static std::string thumbnailTitle(const std::string &title);

  // ---- system-permission dialogs (AgentHostInspection.cpp) ------------------------------------
  static constexpr std::size_t permissionDialogTextLimit = 1600;
  static constexpr std::size_t permissionScreenshotLimit = 4194304;
  static constexpr double permissionNoticeLifetime = 600;
  static constexpr std::size_t maxPermissionNotices = 32;
  static constexpr std::string_view permissionScreenshotTitle = "系统授权弹窗";
  // Installs the inspector in the store and the dispatcher when the host is paired, not
  // shutting down and can capture dialogs; removes it otherwise. Forgets what was found.
  Awaitable<void> configureSystemPermissionInspection();
  // Looks for a permission dialog once; callers that come while a look runs share its answer.
  Awaitable<std::optional<SystemPermissionNotice>> inspectSystemPermission();
  std::size_t rememberedPermissionNoticeCount() const { return permissionNotices_.size(); }

  // ---- remote control for a task at a password prompt (AgentHostRemoteControl.cpp) ------------
  static constexpr std::string_view remoteControlTitle = "电脑屏幕";
  // Installs (or removes) the store's password-prompt probe and its trigger.
  Awaitable<void> configureRemoteControlAutoStart();
  // Shares the computer's screen with the phone for the task, when remote control is allowed.
  Awaitable<void> autoStartRemoteControl(std::string taskId);

private:
  AgentHost(Executor executor, std::shared_ptr<AgentSettings> settings,
            CredentialLoader credentialLoader, Dependencies dependencies);

  // Starts a coroutine of the host on the main context; shutdown cancels and joins what still
  // runs at its end.
  template <typename F> TaskHandle spawn(std::string label, F function) {
    return tasks_.spawn(executor_, std::move(function), std::move(label));
  }

  // Makes the services whose callbacks need the host, once it is owned.
  void wireServices();
  // The credentials, followed by what depends on them.
  void setCredentials(std::optional<RelayCredentials> credentials);
  // Runs both configurations that follow the pairing (permission inspection, then remote-control
  // auto start) in a task of the host.
  void reconfigureForPairing();
  // Answers the current credentials of the host `ref` names; call it on the main context.
  static CredentialsProvider credentialsProvider(std::shared_ptr<WeakHostRef> ref);
  // The one relay uploader of the host's services: seals the bytes for the credentials in force
  // when it is called, through a client the dependencies' factory makes, and fails with the
  // unpaired error when there are none.
  RelayUploader relayUploader(CredentialsProvider credentials) const;

  // Sharing.
  std::shared_ptr<PreviewSharing>
  makePreviewTunnels(std::shared_ptr<PreviewTunnelTransport> transport);
  // Remote control is allowed: not shutting down, a workspace, and a 32-byte pair key (and,
  // when `checkCapability`, the host identity does not rule it out).
  bool remoteControlAllowed(bool checkCapability) const;
  static Awaitable<std::optional<SystemPermissionNotice>>
  runPermissionInspection(std::weak_ptr<AgentHost> weak, std::int64_t generation,
                          RelayCredentials credentials);
  bool permissionInspectionIsCurrent(std::int64_t generation,
                                     const RelayCredentials &credentials) const;

  // Relay session.
  void connect(const RelayCredentials &credentials);
  void handle(const RelayConnectionState &state, std::int64_t generation);
  void adoptPairId(const std::string &pairId, const RelayCredentials &built,
                   std::int64_t generation);
  void adoptPairKey(const PairKey &key, const RelayCredentials &built, std::int64_t generation);
  Awaitable<void> connectorsChangedRemotely();
  static Awaitable<CommandResult> runCommand(std::shared_ptr<CommandDispatcher> dispatcher,
                                             std::weak_ptr<AgentHost> host, Command command);

  // Pairing.
  enum class InviteOutcome { offered, registerAgain, abandoned };
  Awaitable<InviteOutcome> offerInvite(RelayCredentials credentials, std::int64_t generation);
  Awaitable<void> registerFresh(std::string relayURL, std::int64_t generation);
  Awaitable<void> failRegistration(std::exception_ptr failure,
                                   std::optional<RelayCredentials> previous,
                                   std::optional<RelayCredentials> fresh, std::string relayURL,
                                   std::int64_t generation);
  bool pairingIsCurrent(std::int64_t generation) const;
  // The text that follows "配对失败：" and its kin: the relay's status and answer for a refusal
  // by the relay, the user text of any other failure.
  static std::string describeFailure(std::exception_ptr failure);

  // Task worktrees and working changes (AgentHostWorktrees.cpp): builds both services and hands
  // them to the dispatcher's configuration.
  void makeWorktreeServices(CommandDispatcher::Configuration &dispatch);

  // Claude Code and Codex.
  // The Codex and Claude steps of `syncCodexConnector`.
  void syncClaudeAndCodex();
  void startClaudeConnector();
  void stopClaudeConnector();
  void upgradeClaudeHooksIfNeeded();
  // Re-reads the probes, has the health reports repeated and republishes; after the Claude hooks
  // changed.
  void claudeHooksChanged();
  // Re-runs the install probes off the main context, then has the health reports repeated.
  Awaitable<void> reprobeConnectors();
  ClaudePaths defaultClaudePaths() const;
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
  // At shutdown: the chains end, then the hook server and both connectors stop.
  Awaitable<void> stopClaudeAndCodex();
  // Restarts a connector on its own app-server in the new Codex home when a home change waits
  // and no turn of it is live; otherwise the move keeps waiting. Tried after the change, at each
  // status report of the connector (a turn's end changes it) and in the sharing upkeep.
  Awaitable<void> moveCodexToNewHomeIfIdle();

  // Connectors.
  Awaitable<bool> applyEnabled(ConnectorRef ref, bool enabled);
  // Builds the ACP side once, at start.
  void startAcp();

  // Session connectors and observers.
  // Makes the harness and OpenClaw connectors, which live as long as the host.
  void makeSessionServices();
  SessionConnectorSettings sessionConnectorSettings();
  std::shared_ptr<SessionObserver> makeSessionObserver(TaskSource source);
  void syncDshObservation();
  // Whether the registry reports the kind enabled and installed, while not shutting down.
  bool isObserved(ConnectorKind kind) const;
  // Stops every observer and session connector and waits for their transitions; at shutdown.
  Awaitable<void> shutdownSessions();

  // Phones.
  void startDevicePolling();
  // Cancels the poll and empties both lists.
  void stopDevicePolling();
  Awaitable<void> pollDevices();

  // ---- fixed at construction --------------------------------------------------------------
  Executor executor_;
  Dependencies dependencies_;
  std::shared_ptr<Clock> clock_;
  PlatformLogger log_;
  std::shared_ptr<TaskContextRegistry> taskContexts_;
  std::shared_ptr<LockedValue<std::optional<AgentToolsConfiguration>>> toolsConfiguration_;
  CredentialLoader credentialLoader_;
  std::shared_ptr<AgentSettings> settings_;
  std::shared_ptr<CodexHomeBox> codexHome_;
  DirectoryProbe directoryProbe_;
  std::shared_ptr<ConnectorRegistry> registry_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<WorktreeManaging> worktrees_;
  std::shared_ptr<WorkingChangesUploading> workingChanges_;

  // ---- relay state ----------------------------------------------------------------------------
  Observable<std::optional<RelayCredentials>> credentials_;
  Observable<RelayConnectionState> connectionState_{RelayConnectionState::disconnected()};
  Observable<std::int64_t> pendingCount_{0};
  Observable<std::string> codexStatus_{std::string(initialCodexStatus)};
  Observable<std::optional<std::string>> lastError_;
  Observable<bool> hasBeenClaimed_{false};
  std::shared_ptr<RelayClient> relay_;
  // Reports of a client made under an older generation are ignored.
  std::int64_t relayGeneration_ = 0;

  // ---- pairing --------------------------------------------------------------------------------
  Observable<std::optional<PairingOffer>> pairing_;
  Observable<bool> isPairing_{false};
  // Steps of a superseded pairing drop their results.
  std::int64_t pairingGeneration_ = 0;

  // ---- paired phones --------------------------------------------------------------------------
  Observable<std::vector<PairedDevice>> devices_;
  Observable<std::vector<PairedClient>> pairedClients_;
  Observable<std::optional<std::string>> removingClientId_;
  TaskHandle devicePollTask_;

  // ---- life -----------------------------------------------------------------------------------
  Observable<bool> isReady_{false};
  Observable<bool> isShuttingDown_{false};
  // `start` has run and not given up.
  bool started_ = false;

  // ---- connectors and terminals as shown on the computer ---------------------------------------
  Observable<std::vector<ConnectorInfo>> connectorInfos_;
  Observable<std::int64_t> terminalSessionCount_{0};

  // ---- connector state and control --------------------------------------------------------------
  Observable<std::vector<TaskRecord>> phoneTasks_;
  Observable<std::vector<TaskRecord>> pendingTasks_;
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
  ConnectorTransitions transitions_;
  // The families reached through their seams; absent until their supervision makes them.
  std::shared_ptr<HostHarnessConnector> dshConnector_;
  std::shared_ptr<HostOpenClawConnector> openClawConnector_;
  std::shared_ptr<HostCodexObserver> codexObserver_;

  // ---- Claude Code and Codex supervision -------------------------------------------------------
  std::shared_ptr<HostClaudeConnector> claudeConnector_;
  std::shared_ptr<LocalHookServer> hookServer_;
  bool claudeConnectorRunning_ = false;
  TaskHandle claudeStartTask_;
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
  bool sessionConnectorsRegistered_ = false;
  bool openClawRunning_ = false;
  bool dshRunning_ = false;
  bool dshRegistered_ = false;

  // ---- ACP supervision ------------------------------------------------------------------------
  std::shared_ptr<HostAcpSide> acpHub_;
  bool acpRegistered_ = false;
  bool acpCommandsActive_ = false;
  std::int64_t acpDiscoveryGeneration_ = 0;
  Observable<std::vector<AcpManifestProblem>> acpProblems_;

  // ---- sharing and the tool server -------------------------------------------------------------
  std::shared_ptr<WeakHostRef> weakRef_ = std::make_shared<WeakHostRef>();
  std::shared_ptr<AttachmentInboxing> inbox_;
  std::shared_ptr<MessageAttachmentResolving> messageAttachments_;
  std::shared_ptr<FileFetching> fileFetch_;
  std::shared_ptr<PreviewSharing> previewTunnels_;
  std::shared_ptr<PreviewSharing> previewSharing_;
  std::shared_ptr<HostWorkspace> workspace_;
  std::shared_ptr<LocalHookServer> toolServer_;
  // The work of the tool server's requests, which may outlast each request.
  std::shared_ptr<TaskScope> toolWork_ = std::make_shared<TaskScope>();
  std::shared_ptr<ArtifactSharing> artifactService_;
  Observable<std::vector<ActivePreview>> activePreviews_;
  TaskHandle sharingTask_;
  TaskHandle inboxCleanupTask_;

  // ---- system-permission dialogs ---------------------------------------------------------------
  struct PermissionInspection {
    TaskHandle task;
    std::shared_ptr<std::optional<SystemPermissionNotice>> result;
  };
  struct RememberedNotice {
    SystemPermissionNotice notice;
    SteadyTime at;
  };
  std::optional<PermissionInspection> permissionInspection_;
  // An inspection started under an older value drops its result.
  std::int64_t permissionInspectionGeneration_ = 0;
  std::map<std::string, RememberedNotice> permissionNotices_;

  // ---- remote-control auto start ---------------------------------------------------------------
  // A configuration overtaken by a newer one stops between its two calls to the store.
  std::int64_t remoteControlAutoStartGeneration_ = 0;

  TaskScope tasks_;
};

} // namespace kestro
