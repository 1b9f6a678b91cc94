#pragma once

// The daemon's one central object. It owns the task store, the command dispatcher, the connector
// registry, the task-context registry and the relay session, is made of three parts with state of
// their own (the phone pairing, the connector supervisor and what is shared with the phones),
// keeps the system-permission dialogs, and brings all of it up and down in order.
//
//   auto host = AgentHost::make(mainExecutor, settings, loadCredentials, dependencies);
//   spawnDetached(mainExecutor, host->start());     // not awaited by the daemon
//   ...
//   co_await host->shutdown();                      // when the daemon stops
//
// A serialised object on the main context: every member runs there, and every coroutine re-checks
// the shutting-down flag (and the generation counter where there is one) after each wait before
// it writes host state. Callbacks handed to long-lived services hold the host weakly and hop to
// the main context before they touch it. Construction starts nothing that talks to the relay or
// runs an agent.
//
// Its parts: PhonePairing (the offer, the phones, unpairing and the relay switch),
// ConnectorSupervisor (every connector family, its controls and the published connector state)
// and HostSharing (the tool server, the upkeep loops, previews, terminals and remote control),
// all sharing the host's life, credentials, relay connection and last error through
// AgentHostState. The host's own members are spread over files by concern: AgentHost.cpp
// (construction, the state rules, the worktree services), AgentHostLife.cpp (the start and shutdown
// sequences, whose order is fixed there), AgentHostRelay.cpp (the relay session) and
// AgentHostInspection.cpp (system-permission dialogs). The daemon calls the parts directly,
// through `phonePairing()`, `connectors()` and `sharing()`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_core/host/AgentHostDependencies.hpp"
#include "agent_core/host/AgentHostState.hpp"
#include "agent_core/host/ConnectorSupervisor.hpp"
#include "agent_core/host/HostSharing.hpp"
#include "agent_core/host/PairedPhones.hpp"
#include "agent_core/host/PairingOffer.hpp"
#include "agent_core/host/PhonePairing.hpp"
#include "agent_core/relay/CredentialStore.hpp"
#include "agent_core/relay/RelayClient.hpp"
#include "agent_core/relay/RelayConnectionState.hpp"
#include "agent_core/relay/RelayCredentials.hpp"
#include "agent_core/services/AttachmentInboxing.hpp"
#include "agent_core/services/CredentialsProvider.hpp"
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
#include "connector_kit/store/TaskStore.hpp"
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

  // Time-out the store and the dispatcher give a system-permission inspection.
  static constexpr Duration systemPermissionInspectionTimeout = std::chrono::seconds(10);
  // Time between a change and the save of the artifact and phone-task archives.
  static constexpr Duration artifactSaveDelay = std::chrono::seconds(1);
  // How long a project folder's access test may take.
  static constexpr Duration directoryProbeTimeout = std::chrono::seconds(2);
  // The answer to a phone command that comes once the host has begun to stop.
  static constexpr std::string_view stoppingText = "Kestro 正在退出";

  // Builds the host and wires its services. Without settings the host runs on default settings
  // in memory and writes nothing to disk; without a loader it has no credential store.
  static std::shared_ptr<AgentHost> make(Executor executor, std::shared_ptr<AgentSettings> settings,
                                         CredentialLoader credentialLoader,
                                         Dependencies dependencies = Dependencies());

  AgentHost(const AgentHost &) = delete;
  AgentHost &operator=(const AgentHost &) = delete;

  // ---- life (AgentHostLife.cpp) -----------------------------------------------------------------
  // Brings the host into service once: loads the credentials off the main context and, with
  // credentials, connects the relay before the host becomes ready. Does nothing when it already
  // ran (or runs), or once shutdown has begun. Never throws.
  Awaitable<void> start();
  // Takes the host apart in a fixed order; may run more than once, started or not. Never throws.
  Awaitable<void> shutdown();

  // ---- fixed services ---------------------------------------------------------------------------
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
  // The attachment inbox; none unless its folder and maker are given.
  const std::shared_ptr<AttachmentInboxing> &inbox() const { return inbox_; }
  const Dependencies &dependencies() const { return dependencies_; }
  // The parts: the daemon reaches pairing, phones, connectors and what is shared through them.
  const std::shared_ptr<PhonePairing> &phonePairing() const { return pairing_; }
  const std::shared_ptr<ConnectorSupervisor> &connectors() const { return connectors_; }
  const std::shared_ptr<HostSharing> &sharing() const { return sharing_; }

  // ---- the shared state -------------------------------------------------------------------------
  ObservableView<std::optional<RelayCredentials>> credentials() const {
    return ObservableView(state_->credentials);
  }
  bool isPaired() const { return state_->isPaired(); }
  // Paired, not shutting down and not replaced by another computer at the relay.
  bool isActiveForPhone() const { return state_->isActiveForPhone(); }
  ObservableView<RelayConnectionState> connectionState() const {
    return ObservableView(state_->connectionState);
  }
  // The latest failure for the user (Chinese), shown by the status and the tray.
  ObservableView<std::optional<std::string>> lastError() const {
    return ObservableView(state_->lastError);
  }
  // Shows a message as the last error.
  void reportError(std::string message);
  // True once start has dealt with the stored credentials; false again at shutdown.
  ObservableView<bool> isReady() const { return ObservableView(state_->isReady); }
  ObservableView<bool> isShuttingDown() const { return ObservableView(state_->isShuttingDown); }

  // ---- relay session (AgentHostRelay.cpp) -------------------------------------------------------
  // The one-line relay status the status command and the tray show.
  std::string statusText() const;

  // ---- settings changes (AgentHost.cpp) ---------------------------------------------------------
  // The projects root setting changed: stores the settings and hands the new root to the task
  // store, where new projects are made from now on.
  void projectsRootChanged();

  // ---- system-permission dialogs (AgentHostInspection.cpp) --------------------------------------
  static constexpr std::size_t permissionDialogTextLimit = 1600;
  static constexpr std::size_t permissionScreenshotLimit = 4194304;
  static constexpr Duration permissionNoticeLifetime = std::chrono::seconds(600);
  static constexpr std::size_t maxPermissionNotices = 32;
  static constexpr std::string_view permissionScreenshotTitle = "系统授权弹窗";
  // Installs the inspector in the store and the dispatcher when the host is paired, not
  // shutting down and can capture dialogs; removes it otherwise. Forgets what was found.
  Awaitable<void> configureSystemPermissionInspection();
  // Looks for a permission dialog once; callers that come while a look runs share its answer.
  Awaitable<std::optional<SystemPermissionNotice>> inspectSystemPermission();
  std::size_t rememberedPermissionNoticeCount() const { return permissionNotices_.size(); }

private:
  AgentHost(Executor executor, std::shared_ptr<AgentSettings> settings,
            CredentialLoader credentialLoader, Dependencies dependencies);

  // Starts a coroutine of the host on the main context; shutdown cancels and joins what still
  // runs at its end.
  template <typename F> TaskHandle spawn(std::string label, F function) {
    return tasks_.spawn(executor_, std::move(function), std::move(label));
  }

  // Construction.
  void makeStore();
  void makeUploadServices();
  void makeDispatcher();
  void makeParts();
  // What the parts hand each other once the host is owned: the workspace's remote control to the
  // dispatcher, and the connectors' session services.
  void wireServices();
  // Task worktrees and working changes: builds both services and hands them to the dispatcher's
  // configuration.
  void makeWorktreeServices(CommandDispatcher::Configuration &dispatch);
  // What the pairing asks of the host.
  PhonePairing::HostSide pairingSide();
  // The credentials, followed by what depends on them.
  void setCredentials(std::optional<RelayCredentials> credentials);
  // Answers the current credentials of the host `ref` names; call it on the main context.
  static CredentialsProvider credentialsProvider(std::shared_ptr<WeakHostRef> ref);
  // The one relay uploader of the host's services: seals the bytes for the credentials in force
  // when it is called, through a client the dependencies' factory makes, and fails with the
  // unpaired error when there are none.
  RelayUploader relayUploader(CredentialsProvider credentials) const;

  // Relay session.
  void connect(const RelayCredentials &credentials);
  void handle(const RelayConnectionState &state, std::int64_t generation);
  void adoptPairId(const std::string &pairId, const RelayCredentials &built,
                   std::int64_t generation);
  void adoptPairKey(const PairKey &key, const RelayCredentials &built, std::int64_t generation);
  // Stores credentials the relay session changed and keeps track of a pair key that is not
  // stored yet; false when the save failed.
  bool storeCredentials(const RelayCredentials &credentials, bool carriesNewKey);
  // Takes the relay session away: nothing it reports is applied from then on.
  std::shared_ptr<RelayClient> detachRelay();
  // Hands a phone's command to the dispatcher, or refuses it once the host has begun to stop.
  static Awaitable<CommandResult>
  dispatchUnlessStopping(std::shared_ptr<CommandDispatcher> dispatcher,
                         std::weak_ptr<AgentHost> host, Command command);
  // The task a phone's start made goes into the relay session's command journal, and later
  // that its prompt was handed to the agent (`promptSent`).
  static Awaitable<void> noteTaskStarted(std::weak_ptr<AgentHost> host, std::string commandId,
                                         std::string taskId, bool promptSent = false);

  // System-permission dialogs.
  static Awaitable<std::optional<SystemPermissionNotice>>
  runPermissionInspection(std::weak_ptr<AgentHost> weak, std::int64_t generation,
                          RelayCredentials credentials);
  bool permissionInspectionIsCurrent(std::int64_t generation,
                                     const RelayCredentials &credentials) const;

  // ---- fixed at construction --------------------------------------------------------------------
  Executor executor_;
  Dependencies dependencies_;
  std::shared_ptr<Clock> clock_;
  PlatformLogger log_;
  // The life flags, credentials, relay connection and last error the host's parts share.
  std::shared_ptr<AgentHostState> state_ = std::make_shared<AgentHostState>();
  std::shared_ptr<WeakHostRef> weakRef_ = std::make_shared<WeakHostRef>();
  std::shared_ptr<TaskContextRegistry> taskContexts_;
  std::shared_ptr<LockedValue<std::optional<AgentToolsConfiguration>>> toolsConfiguration_;
  CredentialLoader credentialLoader_;
  std::shared_ptr<AgentSettings> settings_;
  DirectoryProbe directoryProbe_;
  std::shared_ptr<ConnectorRegistry> registry_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<WorktreeManaging> worktrees_;
  std::shared_ptr<WorkingChangesUploading> workingChanges_;
  std::shared_ptr<AttachmentInboxing> inbox_;
  std::shared_ptr<MessageAttachmentResolving> messageAttachments_;
  std::shared_ptr<FileFetching> fileFetch_;

  // ---- the parts --------------------------------------------------------------------------------
  std::shared_ptr<PhonePairing> pairing_;
  std::shared_ptr<ConnectorSupervisor> connectors_;
  std::shared_ptr<HostSharing> sharing_;

  // ---- life and the relay session ---------------------------------------------------------------
  // `start` has run and not given up.
  bool started_ = false;
  std::shared_ptr<RelayClient> relay_;
  // Reports of a client made under an older generation are ignored.
  std::int64_t relayGeneration_ = 0;
  // The credentials in force when a save that carried a newly adopted pair key failed; each
  // connection tries that save again, and the failure stays shown until one succeeds.
  std::optional<RelayCredentials> keyUnsaved_;

  // ---- system-permission dialogs ----------------------------------------------------------------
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

  TaskScope tasks_;
};

} // namespace kestro
