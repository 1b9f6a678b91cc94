// Construction of the host and the rules of its state.

#include "agent_core/host/AgentHost.hpp"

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
  return host;
}

AgentHost::AgentHost(Executor executor, std::shared_ptr<AgentSettings> settings,
                     CredentialLoader credentialLoader, Dependencies dependencies)
    : executor_(std::move(executor)), dependencies_(std::move(dependencies)),
      clock_(dependencies_.clock ? dependencies_.clock : Clock::system()),
      log_(PlatformLogger::agent("model")), taskContexts_(TaskContextRegistry::create(clock_)),
      toolsConfiguration_(
          std::make_shared<LockedValue<std::optional<AgentToolsConfiguration>>>(std::nullopt)),
      credentialLoader_(std::move(credentialLoader)), settings_(std::move(settings)) {
  if (!credentialLoader_) {
    credentialLoader_ = [] { return UnconfiguredCredentialStore().load(); };
  }
  if (!settings_) {
    // Defaults that are never written to disk.
    settings_ = std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>(), clock_,
                                                dependencies_.home);
  }
  codexHome_ = std::make_shared<CodexHomeBox>(settings_->codexHomeURL());
  directoryProbe_ = DirectoryProbe::live(dependencies_.home, directoryProbeTimeout);

  // The built-in connector catalogue is not part of the host yet: the registry starts with the
  // kinds the dependencies name (none by default), with the user's saved switches kept for all.
  registry_ = std::make_shared<ConnectorRegistry>(dependencies_.connectorDescriptors,
                                                  settings_->connectorStates.get(),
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
  // The phone is offered only what this host can do: worktrees, the workspace and connector
  // restarts need services it does not have yet.
  store.supportsWorktrees = false;
  store.supportsWorkspace = false;
  store.supportsConnectorRestart = false;
  store.supportsProjectParent = true;
  store.artifactSaveDelay = artifactSaveDelay;
  store.outsideProjects =
      OutsideProjectRule{dependencies_.home, {}, settings_->projectsRootPath.get()};
  auto clock = clock_;
  store.worktrees = std::make_shared<WorktreeResolver>(dependencies_.worktreesURL,
                                                       [clock] { return clock->wallNow(); });
  store.systemPermissionInspectionTimeout = systemPermissionInspectionTimeout;
  store.directoryProbe = directoryProbe_;
  store.clock = clock_;
  store_ = TaskStore::make(executor_, std::move(store));

  CommandDispatcher::Configuration dispatch;
  dispatch.store = store_;
  dispatch.systemPermissionInspectionTimeout = systemPermissionInspectionTimeout;
  dispatch.directoryProbe = directoryProbe_;
  dispatch.clock = clock_;
  dispatcher_ = CommandDispatcher::make(executor_, std::move(dispatch));

  connectorInfos_.set(registry_->connectors({}));
}

void AgentHost::setCredentials(std::optional<RelayCredentials> credentials) {
  credentials_.set(std::move(credentials));
}

Awaitable<void> AgentHost::refreshConnectorInfos() {
  auto self = shared_from_this();
  Snapshot snapshot = store_->snapshot();
  if (!snapshot.agents.empty()) {
    connectorInfos_.set(snapshot.agents.front().connectors);
  }
  co_return;
}

Awaitable<void> AgentHost::connectorHealthChanged() {
  auto self = shared_from_this();
  co_await refreshConnectorInfos();
  store_->broadcastSnapshot();
}

} // namespace kestro
