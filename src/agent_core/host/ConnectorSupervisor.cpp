// Construction, the published connector state, the control and switching of one connector, and
// the ACP side: made once at start, kept in line with discovery, and handed to the dispatcher
// while the host is paired.

#include "agent_core/host/ConnectorSupervisor.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace kestro {

std::shared_ptr<ConnectorSupervisor> ConnectorSupervisor::make(Executor executor,
                                                               Configuration configuration) {
  return std::shared_ptr<ConnectorSupervisor>(
      new ConnectorSupervisor(std::move(executor), std::move(configuration)));
}

ConnectorSupervisor::ConnectorSupervisor(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), state_(std::move(configuration.state)),
      settings_(std::move(configuration.settings)), registry_(std::move(configuration.registry)),
      store_(std::move(configuration.store)), dispatcher_(std::move(configuration.dispatcher)),
      taskContexts_(std::move(configuration.taskContexts)),
      toolsConfiguration_(std::move(configuration.toolsConfiguration)),
      codexHome_(std::move(configuration.codexHome)),
      directoryProbe_(std::move(configuration.directoryProbe)),
      clock_(std::move(configuration.clock)), dependencies_(std::move(configuration.dependencies)),
      log_(PlatformLogger::agent("model")) {
  if (dependencies_.claudeHooks) {
    claudeHooks_ =
        dependencies_.claudeHooks(dependencies_.claudeHome, dependencies_.supportDirectory);
  }
  connectorInfos_.set(registry_->connectors({}));
}

std::function<void()>
ConnectorSupervisor::onMainWhileRunning(std::string label,
                                        Awaitable<void> (ConnectorSupervisor::*step)()) {
  std::weak_ptr<ConnectorSupervisor> weak = weak_from_this();
  Executor main = executor_;
  return [weak, main, label = std::move(label), step] {
    boost::asio::post(main, [weak, label, step] {
      if (auto supervisor = weak.lock(); supervisor && !supervisor->state_->isShuttingDown.get()) {
        supervisor->spawn(
            label, [supervisor, step]() -> Awaitable<void> { co_await ((*supervisor).*step)(); });
      }
    });
  };
}

std::function<std::optional<AgentToolsConfiguration>()> ConnectorSupervisor::tools() const {
  return [tools = toolsConfiguration_] { return tools->get(); };
}

void ConnectorSupervisor::syncCodexConnector() {
  // The Codex and Claude connectors and the session observers join here with their
  // supervision; the session connectors come last.
  syncClaudeAndCodex();
  syncSessionObservers();
  syncSessionConnectors();
}

Awaitable<void> ConnectorSupervisor::shutdown() {
  auto self = shared_from_this();
  // The ACP hub ends its agents; no registration or discovery follows once the flag is set.
  if (auto hub = std::exchange(acpHub_, nullptr)) {
    co_await hub->shutdown();
  }
  // The Claude hook server and the Claude and Codex connectors; the run rule is false now, so
  // no start task brings them up again.
  co_await stopClaudeAndCodex();
  // The session observers and session connectors, each after its last transition.
  co_await shutdownSessions();
}

Awaitable<void> ConnectorSupervisor::endTasks() {
  auto self = shared_from_this();
  co_await tasks_.shutdown();
}

Awaitable<void> ConnectorSupervisor::connectorHealthChanged() {
  auto self = shared_from_this();
  co_await refreshConnectorInfos();
  store_->broadcastSnapshot();
}

bool ConnectorSupervisor::isSwitchedOn(const ConnectorRef &ref) const {
  if (ref.kind() == ConnectorKind::acp && ref.id()) {
    return registry_->isAcpEnabled(*ref.id());
  }
  return registry_->isEnabled(ref.kind());
}

Awaitable<void> ConnectorSupervisor::connectorsChangedRemotely(ConnectorRef ref, bool wasEnabled) {
  auto self = shared_from_this();
  try {
    settings_->persistEnabledConnectors(registry_->enabledKinds());
    settings_->persistAcpEnabled(registry_->acpEnabledOverrides());
  } catch (const SettingsSaveError &) {
    if (ref.kind() == ConnectorKind::acp && ref.id()) {
      store_->setAcpConnectorEnabled(*ref.id(), wasEnabled);
    } else {
      store_->setConnectorEnabled(ref.kind(), wasEnabled);
    }
    throw;
  }
  if (auto hub = acpHub_) {
    co_await hub->applyEnabledState();
  }
  co_await refreshConnectorInfos();
  syncCodexConnector();
}

namespace {

// What stopping a connector of `kind` waits for at `step`: the connector's stop, then (hermes and
// pi) its observer's transition.
TaskHandle currentStopWork(ConnectorSupervisor::Transitions &transitions, ConnectorKind kind,
                           int step) {
  switch (kind) {
  case ConnectorKind::codex:
    return step == 0 ? transitions.codexStopTask : TaskHandle();
  case ConnectorKind::claude:
    return step == 0 ? transitions.claudeStopTask : TaskHandle();
  case ConnectorKind::hermes:
  case ConnectorKind::pi: {
    const TaskSource source = kind == ConnectorKind::pi ? TaskSource::pi : TaskSource::hermes;
    auto &tasks = step == 0 ? transitions.sessionStopTasks : transitions.sessionObserverTransitions;
    auto found = tasks.find(source);
    return found == tasks.end() ? TaskHandle() : found->second;
  }
  case ConnectorKind::openclaw:
    return step == 0 ? transitions.openClawTransition : TaskHandle();
  case ConnectorKind::dsh:
    return step == 0 ? transitions.dshTransition : TaskHandle();
  case ConnectorKind::acp:
    return TaskHandle();
  }
  return TaskHandle();
}

} // namespace

Awaitable<void> ConnectorSupervisor::refreshConnectorInfos() {
  auto self = shared_from_this();
  const std::int64_t generation = ++storeReadSequence_;
  // Expired artifacts are pruned first, as for a snapshot; the overview shares the store's list
  // of visible tasks, which stays the same list while no visible task changes.
  store_->pruneExpiredArtifacts();
  TaskStore::Overview overview = store_->overview();
  std::vector<TaskRecord> phone = store_->phoneStartedTasks();
  std::optional<std::int64_t> port;
  if (auto harness = dshConnector_) {
    try {
      port = co_await harness->webPort();
    } catch (const std::exception &failure) {
      log_.error(LogMessage() << "harness web port: " << logPublic(failure.what()));
    }
  }
  std::set<std::string> running;
  if (auto hub = acpHub_) {
    try {
      running = co_await hub->runningAgentIds();
    } catch (const std::exception &failure) {
      log_.error(LogMessage() << "acp running agents: " << logPublic(failure.what()));
    }
  }
  // A newer refresh started while this one waited: only the newest publishes.
  if (generation != storeReadSequence_) {
    co_return;
  }

  // From here on nothing suspends, so observers never see two refreshes mixed.
  std::vector<ConnectorInfo> infos = std::move(overview.connectors);
  std::set<ConnectorRef> runningRefs;
  for (const auto &id : running) {
    runningRefs.insert(ConnectorRef(ConnectorKind::acp, id));
  }
  const bool error = std::any_of(infos.begin(), infos.end(), [](const ConnectorInfo &info) {
    return info.available && info.enabled && info.status == ConnectorInfo::Status::error;
  });
  // The pending list and the task counts follow the visible tasks alone: while they are the list
  // the last refresh read, what it found stands (and the observables hold it already), so an
  // idle poll does not walk every task again.
  const bool tasksChanged = overview.tasks != refreshedTasks_;
  std::vector<TaskRecord> pending;
  if (tasksChanged) {
    for (const auto &task : *overview.tasks) {
      if (task.status == TaskStatus::waitingApproval || task.status == TaskStatus::waitingInput) {
        pending.push_back(task);
      }
    }
    std::stable_sort(pending.begin(), pending.end(), [](const TaskRecord &a, const TaskRecord &b) {
      return a.updatedAt > b.updatedAt;
    });
    refreshedPendingTotal_ = static_cast<std::int64_t>(pending.size());
  }

  connectorInfos_.set(std::move(infos));
  runningAcpConnectors_.set(std::move(runningRefs));
  hasConnectorError_.set(error);
  dshWebPort_.set(port);
  phoneTasks_.set(std::move(phone));
  if (tasksChanged) {
    pendingTasks_.set(std::move(pending));
  }
  pendingCount_.set(refreshedPendingTotal_);
  if (!tasksChanged) {
    co_return;
  }
  refreshedTasks_ = overview.tasks;
  const auto changes = taskTracker_.observe(*overview.tasks, clock_->now());
  runningTaskCount_.set(taskTracker_.runningCount());
  approvalTaskCount_.set(taskTracker_.approvalCount());
  inputTaskCount_.set(taskTracker_.inputCount());
  if (changes.completed > 0) {
    completedTaskCount_.set(completedTaskCount_.get() + changes.completed);
  }
  if (changes.failed > 0) {
    failedTaskCount_.set(failedTaskCount_.get() + changes.failed);
  }
}

std::string ConnectorSupervisor::connectorSummary(const ConnectorInfo &info) {
  if (!info.enabled) {
    return "已停用";
  }
  if (!info.available) {
    return info.lastError.value_or("本机未检测到");
  }
  const std::string tasks = " · " + std::to_string(info.taskCount) + " 个任务";
  if (info.status == ConnectorInfo::Status::ok) {
    return "可用" + tasks;
  }
  return info.lastError.value_or("状态异常") + tasks;
}

Awaitable<void> ConnectorSupervisor::performConnectorControl(ConnectorRef ref, Control action) {
  auto self = shared_from_this();
  if (!state_->isReady.get() || state_->isShuttingDown.get()) {
    throw ConnectorControlRefusal::unavailable();
  }
  auto controlling = connectorControlsInProgress_.get();
  if (!controlling.insert(ref).second) {
    throw ConnectorControlRefusal::busy();
  }
  connectorControlsInProgress_.set(std::move(controlling));

  std::exception_ptr failure;
  try {
    if (action != Control::start) {
      co_await applyEnabled(ref, false);
      // Wait for the stop work current at each step, so that the connector and its observer
      // have really stopped before it is switched on again.
      for (int step = 0; step < 2; ++step) {
        TaskHandle work = currentStopWork(transitions_, ref.kind(), step);
        if (work) {
          co_await work.join();
        }
      }
    }
    if (state_->isShuttingDown.get()) {
      throw ConnectorControlRefusal::unavailable();
    }
    if (action != Control::stop) {
      co_await applyEnabled(ref, true);
    }
    co_await refreshConnectorInfos();
  } catch (...) {
    failure = std::current_exception();
  }
  auto after = connectorControlsInProgress_.get();
  after.erase(ref);
  connectorControlsInProgress_.set(std::move(after));
  if (failure) {
    std::rethrow_exception(failure);
  }
}

Awaitable<void> ConnectorSupervisor::controlConnector(ConnectorRef ref, Control action) {
  auto self = shared_from_this();
  try {
    co_await performConnectorControl(ref, action);
  } catch (const std::exception &failure) {
    log_.info(LogMessage() << "connector control refused: " << logPublic(failure.what()));
  }
}

Awaitable<bool> ConnectorSupervisor::applyEnabled(ConnectorRef ref, bool enabled) {
  if (ref.kind() == ConnectorKind::acp && ref.id()) {
    co_return co_await applyAcpConnectorEnabled(*ref.id(), enabled);
  }
  co_return co_await applyConnectorEnabled(ref.kind(), enabled);
}

Awaitable<bool> ConnectorSupervisor::applyConnectorEnabled(ConnectorKind kind, bool enabled) {
  auto self = shared_from_this();
  if (!state_->isReady.get() || state_->isShuttingDown.get()) {
    co_return false;
  }
  const bool wasEnabled = registry_->isEnabled(kind);
  store_->setConnectorEnabled(kind, enabled);
  try {
    settings_->persistEnabledConnectors(registry_->enabledKinds());
  } catch (const SettingsSaveError &) {
    store_->setConnectorEnabled(kind, wasEnabled);
    throw;
  }
  co_await refreshConnectorInfos();
  syncCodexConnector();
  co_return true;
}

Awaitable<bool> ConnectorSupervisor::applyAcpConnectorEnabled(std::string id, bool enabled) {
  auto self = shared_from_this();
  if (!state_->isReady.get() || state_->isShuttingDown.get()) {
    co_return false;
  }
  const bool wasEnabled = registry_->isAcpEnabled(id);
  store_->setAcpConnectorEnabled(id, enabled);
  try {
    settings_->persistAcpEnabled(registry_->acpEnabledOverrides());
  } catch (const SettingsSaveError &) {
    store_->setAcpConnectorEnabled(id, wasEnabled);
    throw;
  }
  if (auto hub = acpHub_) {
    co_await hub->applyEnabledState();
  }
  co_await refreshConnectorInfos();
  co_return true;
}

void ConnectorSupervisor::setConnectorEnabled(ConnectorKind kind, bool enabled) {
  spawn("connector switch", [self = shared_from_this(), kind, enabled]() -> Awaitable<void> {
    co_await self->applyConnectorEnabled(kind, enabled);
  });
}

void ConnectorSupervisor::setAcpConnectorEnabled(std::string id, bool enabled) {
  spawn("acp connector switch", [self = shared_from_this(), id, enabled]() -> Awaitable<void> {
    co_await self->applyAcpConnectorEnabled(id, enabled);
  });
}

void ConnectorSupervisor::redetectConnectorsLater() {
  spawn("connector redetect",
        [self = shared_from_this()]() -> Awaitable<void> { co_await self->redetectConnectors(); });
}

Awaitable<void> ConnectorSupervisor::redetectConnectors() {
  auto self = shared_from_this();
  if (!state_->isReady.get()) {
    co_return;
  }
  co_await reprobeConnectors();
  if (state_->isShuttingDown.get()) {
    co_return;
  }
  syncCodexConnector();
  co_await refreshAcpAgents();
  if (auto observer = codexObserver_) {
    co_await observer->pollOnce();
  }
  co_await refreshConnectorInfos();
  store_->broadcastSnapshot();
}

// ---- ACP ----------------------------------------------------------------------------------------

void ConnectorSupervisor::startAcp() {
  if (acpHub_ || state_->isShuttingDown.get() || !dependencies_.acpManifestDirectory ||
      !dependencies_.acpSide) {
    return;
  }
  AcpSideSettings settings;
  settings.executor = executor_;
  settings.store = store_;
  settings.taskContexts = taskContexts_;
  settings.tools = tools();
  settings.manifestDirectory = *dependencies_.acpManifestDirectory;
  settings.sessionsURL = dependencies_.acpSessionsURL;
  settings.socketPath = dependencies_.acpSocketPath;
  settings.home = dependencies_.home;
  // An agent's health report refreshes the published list on the main context, while the host
  // lives.
  std::weak_ptr<ConnectorSupervisor> weak = weak_from_this();
  settings.healthChanged =
      onMainWhileRunning("acp health refresh", &ConnectorSupervisor::refreshConnectorInfos);
  settings.manifestsChanged = [weak] {
    if (auto supervisor = weak.lock(); supervisor && !supervisor->state_->isShuttingDown.get()) {
      supervisor->spawn("acp manifests changed", [supervisor]() -> Awaitable<void> {
        co_await supervisor->refreshAcpAgents();
      });
    }
  };
  acpHub_ = dependencies_.acpSide(std::move(settings));
  if (!acpHub_) {
    return;
  }
  spawn("acp first discovery", [weak]() -> Awaitable<void> {
    auto supervisor = weak.lock();
    if (!supervisor) {
      co_return;
    }
    co_await supervisor->refreshAcpAgents();
    if (auto hub = supervisor->acpHub_; hub && !supervisor->state_->isShuttingDown.get()) {
      co_await hub->startRefreshing();
    }
  });
  syncSessionConnectors();
}

Awaitable<void> ConnectorSupervisor::refreshAcpAgents() {
  auto self = shared_from_this();
  auto hub = acpHub_;
  if (state_->isShuttingDown.get() || !hub || !dependencies_.acpManifestDirectory) {
    co_return;
  }
  const std::int64_t generation = ++acpDiscoveryGeneration_;
  std::optional<HostAcpSide::Discovery> discovery;
  try {
    discovery = co_await hub->discover();
  } catch (const std::exception &failure) {
    log_.error(LogMessage() << "acp discovery failed: " << logPublic(failure.what()));
    co_return;
  }
  // A discovery started later supersedes this one.
  if (generation != acpDiscoveryGeneration_ || state_->isShuttingDown.get()) {
    co_return;
  }
  acpProblems_.set(discovery->problems);
  co_await hub->sync(std::move(*discovery));
  co_await refreshConnectorInfos();
}

void ConnectorSupervisor::syncAcpCommands(bool paired) {
  auto hub = acpHub_;
  if (!hub) {
    return;
  }
  if (paired && !acpRegistered_) {
    acpRegistered_ = true;
    spawn("acp registration", [dispatcher = dispatcher_, hub]() -> Awaitable<void> {
      dispatcher->registerConnector(hub->connector());
      dispatcher->registerReader(hub->reader());
      co_return;
    });
  }
  const bool previous = std::exchange(acpCommandsActive_, paired);
  if (previous && !paired && !state_->isShuttingDown.get()) {
    spawn("acp agents stop", [hub]() -> Awaitable<void> { co_await hub->stopSubprocesses(); });
  }
}

} // namespace kestro
