// Construction of the host, its parts and services, and the rules of its state.

#include "agent_core/host/AgentHost.hpp"
#include "agent_core/host/HostConnectorRestarter.hpp"
#include "agent_core/host/HostConnectorSwitcher.hpp"

#include "agent_core/services/ArtifactUpload.hpp"
#include "agent_core/worktrees/WorkingChangesService.hpp"
#include "agent_core/worktrees/WorktreeManager.hpp"
#include "connector_kit/files/OutsideProjectRule.hpp"
#include "connector_kit/files/WorktreeResolver.hpp"

namespace kestro {

std::shared_ptr<AgentHost> AgentHost::make(Executor executor,
                                           std::shared_ptr<AgentSettings> settings,
                                           CredentialLoader credentialLoader,
                                           Dependencies dependencies) {
  std::shared_ptr<AgentHost> host(new AgentHost(std::move(executor), std::move(settings),
                                                std::move(credentialLoader),
                                                std::move(dependencies)));
  host->weakRef_->model = host;
  host->wireServices();
  return host;
}

AgentHost::AgentHost(Executor executor, std::shared_ptr<AgentSettings> settings,
                     CredentialLoader credentialLoader, Dependencies dependencies)
    : executor_(std::move(executor)), dependencies_(std::move(dependencies)),
      clock_(Clock::required(dependencies_.clock, "AgentHost")),
      log_(PlatformLogger::agent("model")), taskContexts_(TaskContextRegistry::create(clock_)),
      toolsConfiguration_(
          std::make_shared<LockedValue<std::optional<AgentToolsConfiguration>>>(std::nullopt)),
      credentialLoader_(std::move(credentialLoader)), settings_(std::move(settings)) {
  dependencies_.fillClockedDefaults();
  if (!credentialLoader_) {
    credentialLoader_ = [] { return UnconfiguredCredentialStore().load(); };
  }
  if (!settings_) {
    // Defaults that are never written to disk.
    settings_ = std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>(), clock_,
                                                dependencies_.home);
  }
  // The Codex home the catalogue's probe and the Codex family read, from the settings.
  dependencies_.families.codex.home = std::make_shared<CodexHomeBox>(settings_->codexHomeURL());
  directoryProbe_ = DirectoryProbe::live(dependencies_.home, clock_, directoryProbeTimeout);
  makeStore();
  makeUploadServices();
  makeDispatcher();
  makeParts();
}

void AgentHost::makeStore() {

  // The built-in connector catalogue, its Codex probe reading the host's Codex home; the
  // registry runs every probe once here, with the user's saved switches kept for all.
  const FamilyDependencies &families = dependencies_.families;
  auto descriptors = families.catalogue ? families.catalogue(families.codex.home)
                                        : dependencies_.connectorDescriptors;
  registry_ =
      std::make_shared<ConnectorRegistry>(std::move(descriptors), settings_->connectorStates.get(),
                                          settings_->acpEnabledOverrides.get());

  TaskStore::Configuration store;
  store.identity =
      AgentIdentity("", AgentIdentity::localComputerName(), AgentIdentity::bundleVersion());
  store.host = dependencies_.host;
  store.connectors = registry_;
  store.artifactsURL = dependencies_.artifactsURL;
  store.phoneTasksURL = dependencies_.phoneTasksURL;
  store.autoApproveURL = dependencies_.autoApproveURL;
  store.hiddenTasksURL = dependencies_.hiddenTasksURL;
  // The phone is offered only what this host can do: the workspace needs its makers.
  store.supportsWorktrees = true;
  store.supportsWorkspace = dependencies_.previewTunnelTransport && dependencies_.previewManager &&
                            dependencies_.workspace;
  store.supportsConnectorRestart = true;
  store.supportsProjectParent = true;
  store.artifactSaveDelay = artifactSaveDelay;
  store.outsideProjects =
      OutsideProjectRule{dependencies_.home, {}, settings_->projectsRootPath.get()};
  store.worktrees = std::make_shared<WorktreeResolver>(dependencies_.worktreesURL, clock_);
  store.systemPermissionInspectionTimeout = systemPermissionInspectionTimeout;
  store.directoryProbe = directoryProbe_;
  store.clock = clock_;
  store_ = TaskStore::make(executor_, std::move(store));
}

void AgentHost::makeUploadServices() {
  // The attachment and fetch services exist only when their files are named.
  if (dependencies_.attachmentIndexURL && dependencies_.messageAttachments) {
    messageAttachments_ = dependencies_.messageAttachments(
        *dependencies_.attachmentIndexURL, relayUploader(credentialsProvider(weakRef_)));
  }
  if (dependencies_.attachmentInboxRoot && dependencies_.attachmentInbox) {
    inbox_ = dependencies_.attachmentInbox(*dependencies_.attachmentInboxRoot,
                                           credentialsProvider(weakRef_), messageAttachments_);
  }
  if (dependencies_.fileFetchIndexURL && dependencies_.fileFetch) {
    fileFetch_ = dependencies_.fileFetch(*dependencies_.fileFetchIndexURL,
                                         relayUploader(credentialsProvider(weakRef_)),
                                         credentialsProvider(weakRef_));
  }
}

void AgentHost::makeDispatcher() {
  CommandDispatcher::Configuration dispatch;
  dispatch.store = store_;
  dispatch.attachments = messageAttachments_;
  dispatch.inbox = inbox_;
  dispatch.files = fileFetch_;
  dispatch.systemPermissionInspectionTimeout = systemPermissionInspectionTimeout;
  dispatch.directoryProbe = directoryProbe_;
  dispatch.clock = clock_;
  dispatch.restarter = std::make_shared<HostConnectorRestarter>(weakRef_);
  dispatch.switcher = std::make_shared<HostConnectorSwitcher>(weakRef_);
  dispatch.onTaskStarted = [ref = weakRef_](std::string commandId, std::string taskId) {
    return noteTaskStarted(ref->model, std::move(commandId), std::move(taskId));
  };
  dispatch.onPromptSent = [ref = weakRef_](std::string commandId, std::string taskId) {
    return noteTaskStarted(ref->model, std::move(commandId), std::move(taskId), true);
  };
  makeWorktreeServices(dispatch);
  dispatcher_ = CommandDispatcher::make(executor_, std::move(dispatch));
}

void AgentHost::makeWorktreeServices(CommandDispatcher::Configuration &dispatch) {
  worktrees_ = WorktreeManager::make(dependencies_.kestroWorktreesURL,
                                     WorktreeManager::makeRunner({}, clock_));
  dispatch.worktrees = worktrees_;
  // The host is not yet shared while it is being built: the callbacks find it through the
  // weak reference that `make` fills in.
  auto clock = clock_;
  WorkingChangesReader reader(WorkingChangesReader::runGit(clock), clock);
  workingChanges_ =
      WorkingChangesService::make(std::move(reader), relayUploader(credentialsProvider(weakRef_)),
                                  credentialsProvider(weakRef_), clock_);
  dispatch.changes = workingChanges_;
}

namespace {

// What the connectors do in each upkeep round of the sharing. A coroutine of its own rather than
// a capturing coroutine lambda, so that its state never depends on the function object.
Awaitable<void> connectorUpkeep(std::shared_ptr<ConnectorSupervisor> connectors,
                                std::shared_ptr<AgentHostState> state) {
  // The Codex connector follows a desktop bridge that appeared, changed or went away.
  co_await connectors->codex().reconcileDesktopBridge();
  if (state->isShuttingDown.get()) {
    co_return;
  }
  // A Codex home change still waiting for a command that was under way at a turn's end.
  co_await connectors->codex().moveToNewHomeIfIdle();
}

} // namespace

void AgentHost::makeParts() {
  PhonePairing::Configuration pairing;
  pairing.state = state_;
  pairing.settings = settings_;
  pairing.api = dependencies_.api;
  pairing.saveCredentials = dependencies_.saveCredentials;
  pairing.deleteCredentials = dependencies_.deleteCredentials;
  pairing.setAgentId = [store = store_](const std::string &agentId) { store->setAgentId(agentId); };
  pairing.clock = clock_;
  pairing.host = pairingSide();
  pairing_ = PhonePairing::make(executor_, std::move(pairing));

  ConnectorSupervisor::Configuration connectors;
  connectors.state = state_;
  connectors.settings = settings_;
  connectors.registry = registry_;
  connectors.store = store_;
  connectors.dispatcher = dispatcher_;
  connectors.taskContexts = taskContexts_;
  connectors.toolsConfiguration = toolsConfiguration_;
  connectors.directoryProbe = directoryProbe_;
  connectors.clock = clock_;
  connectors.dependencies = dependencies_;
  connectors_ = ConnectorSupervisor::make(executor_, std::move(connectors));

  HostSharing::Configuration sharing;
  sharing.state = state_;
  sharing.store = store_;
  sharing.taskContexts = taskContexts_;
  sharing.toolsConfiguration = toolsConfiguration_;
  sharing.inbox = inbox_;
  sharing.credentials = credentialsProvider(weakRef_);
  sharing.uploader = relayUploader(credentialsProvider(weakRef_));
  sharing.connectorUpkeep = [connectors = connectors_, state = state_] {
    return connectorUpkeep(connectors, state);
  };
  sharing.clock = clock_;
  sharing.dependencies = dependencies_;
  sharing_ = HostSharing::make(executor_, std::move(sharing));
}

Awaitable<void> HostConnectorRestarter::restartConnector(ConnectorRef ref) {
  auto host = host_->model.lock();
  if (!host) {
    throw ConnectorControlRefusal::unavailable();
  }
  co_await host->connectors()->performConnectorControl(ref, ConnectorSupervisor::Control::restart);
}

Awaitable<bool> HostConnectorRestarter::isControllingConnector(ConnectorRef ref) {
  auto host = host_->model.lock();
  co_return host && host->connectors()->connectorControlsInProgress().get().contains(ref);
}

Awaitable<ConnectorSwitchOutcome> HostConnectorSwitcher::switchConnector(ConnectorRef ref,
                                                                         bool enabled) {
  auto host = host_->model.lock();
  if (!host) {
    co_return ConnectorSwitchOutcome::unavailable;
  }
  co_return co_await host->connectors()->applyConnectorEnabled(std::move(ref), enabled);
}

void AgentHost::wireServices() {
  if (const auto &workspace = sharing_->workspace()) {
    dispatcher_->setRemoteControl(workspace->remoteControl());
  }
  connectors_->sessions().makeServices();
}

void AgentHost::setCredentials(std::optional<RelayCredentials> credentials) {
  state_->credentials.set(std::move(credentials));
  sharing_->credentialsChanged();
  // Pairing decides whether the connectors serve the phone.
  connectors_->syncConnectors();
}

namespace {

// A coroutine of its own rather than a capturing coroutine lambda, so that its state never
// depends on the lifetime of the function object that started it.
Awaitable<std::optional<RelayCredentials>> currentCredentials(std::shared_ptr<WeakHostRef> ref) {
  if (auto host = ref->model.lock()) {
    co_return host->credentials().get();
  }
  co_return std::nullopt;
}

} // namespace

CredentialsProvider AgentHost::credentialsProvider(std::shared_ptr<WeakHostRef> ref) {
  return [ref] { return currentCredentials(ref); };
}

namespace {

// Both configurations that follow the pairing: permission inspection, then remote-control auto
// start.
Awaitable<void> runPairingConfiguration(std::shared_ptr<WeakHostRef> ref) {
  if (auto host = ref->model.lock()) {
    co_await host->configureSystemPermissionInspection();
    co_await host->sharing()->configureRemoteControlAutoStart();
  }
}

} // namespace

PhonePairing::HostSide AgentHost::pairingSide() {
  // The pairing is made before the host is owned: it reaches the host through the weak
  // reference that `make` fills in.
  PhonePairing::HostSide side;
  auto ref = weakRef_;
  side.setCredentials = [ref](std::optional<RelayCredentials> credentials) {
    if (auto host = ref->model.lock()) {
      host->setCredentials(std::move(credentials));
    }
  };
  side.configureForPairing = [ref] { return runPairingConfiguration(ref); };
  side.detachRelay = [ref]() -> std::shared_ptr<RelayClient> {
    auto host = ref->model.lock();
    return host ? host->detachRelay() : nullptr;
  };
  side.connect = [ref](const RelayCredentials &credentials) {
    if (auto host = ref->model.lock()) {
      host->connect(credentials);
    }
  };
  side.stopAllSharing = [ref] {
    if (auto host = ref->model.lock()) {
      host->sharing()->stopAllSharing();
    }
  };
  side.claimSeen = [ref] {
    if (auto host = ref->model.lock(); host && host->relay_) {
      host->relay_->claimSeen();
    }
  };
  return side;
}

RelayUploader AgentHost::relayUploader(CredentialsProvider credentials) const {
  return ArtifactUpload::relayUploader(std::move(credentials), dependencies_.api);
}

void AgentHost::reportError(std::string message) { state_->lastError.set(std::move(message)); }

void AgentHost::projectsRootChanged() {
  settings_->persist();
  store_->setProjectsRoot(settings_->projectsRootPath.get());
}

} // namespace kestro
