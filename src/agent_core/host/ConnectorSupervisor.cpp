// Construction, the families, the published connector state, the control and switching of one
// connector, and re-probing.

#include "agent_core/host/ConnectorSupervisor.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "connector_kit/dispatch/CommandFailure.hpp"

namespace kestro {

std::shared_ptr<ConnectorSupervisor> ConnectorSupervisor::make(Executor executor,
                                                               Configuration configuration) {
  return std::shared_ptr<ConnectorSupervisor>(
      new ConnectorSupervisor(std::move(executor), std::move(configuration)));
}

ConnectorSupervisor::ConnectorSupervisor(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), state_(std::move(configuration.state)),
      settings_(std::move(configuration.settings)), registry_(std::move(configuration.registry)),
      store_(std::move(configuration.store)), clock_(std::move(configuration.clock)),
      log_(PlatformLogger::agent("model")) {
  ConnectorFamilyContext context;
  context.supervision = this;
  context.executor = executor_;
  context.settings = settings_;
  context.registry = registry_;
  context.store = store_;
  context.dispatcher = std::move(configuration.dispatcher);
  context.taskContexts = std::move(configuration.taskContexts);
  context.tools = [tools = std::move(configuration.toolsConfiguration)] { return tools->get(); };
  context.directoryProbe = std::move(configuration.directoryProbe);
  context.clock = clock_;
  AgentHostDependencies &dependencies = configuration.dependencies;
  context.supportDirectory = dependencies.supportDirectory;
  context.home = dependencies.home;
  FamilyDependencies &families = dependencies.families;
  claude_ = std::make_shared<ClaudeFamily>(context, std::move(families.claude));
  codex_ = std::make_shared<CodexFamily>(context, std::move(families.codex));
  sessions_ = std::make_shared<SessionFamilies>(context, std::move(families.sessions));
  acp_ = std::make_shared<AcpFamily>(context, std::move(families.acp));
  // Before the registry's first probe the list is not known yet: whoever runs the probe off
  // the main context refreshes it (the daemon does before the host's start).
  if (registry_->hasProbed()) {
    connectorInfos_.set(registry_->connectors({}));
  }
}

std::vector<ConnectorFamily *> ConnectorSupervisor::families() const {
  return {codex_.get(), claude_.get(), sessions_.get(), acp_.get()};
}

bool ConnectorSupervisor::isReady() const { return state_->isReady.get(); }

bool ConnectorSupervisor::isShuttingDown() const { return state_->isShuttingDown.get(); }

bool ConnectorSupervisor::isActiveForPhone() const { return state_->isActiveForPhone(); }

bool ConnectorSupervisor::shouldRunConnector(ConnectorKind kind) const {
  return state_->isActiveForPhone() && registry_->isEnabled(kind);
}

void ConnectorSupervisor::setLastError(std::optional<std::string> error) {
  state_->lastError.set(std::move(error));
}

void ConnectorSupervisor::setPendingCount(std::int64_t count) { pendingCount_.set(count); }

TaskHandle ConnectorSupervisor::spawn(std::string label, std::function<Awaitable<void>()> work) {
  // The task holds the supervisor, so a family's work always finds it.
  auto run = [self = shared_from_this(), work = std::move(work)]() -> Awaitable<void> {
    co_await work();
  };
  return tasks_.spawn(executor_, std::move(run), std::move(label));
}

std::function<void()>
ConnectorSupervisor::onMainWhileRunning(std::string label,
                                        Awaitable<void> (FamilySupervision::*step)()) {
  std::weak_ptr<ConnectorSupervisor> weak = weak_from_this();
  Executor main = executor_;
  return [weak, main, label = std::move(label), step] {
    boost::asio::post(main, [weak, label, step] {
      if (auto supervisor = weak.lock(); supervisor && !supervisor->isShuttingDown()) {
        supervisor->spawn(label, [supervisor, step]() -> Awaitable<void> {
          co_await (static_cast<FamilySupervision &>(*supervisor).*step)();
        });
      }
    });
  };
}

void ConnectorSupervisor::startObserving() {
  codex_->startObserving();
  sessions_->syncObservers();
}

void ConnectorSupervisor::startAcp() {
  if (acp_->start()) {
    // The ACP side joins the session connectors' registration with the dispatcher.
    sessions_->syncConnectors(isActiveForPhone());
    acp_->sync();
  }
}

void ConnectorSupervisor::syncConnectors() {
  for (ConnectorFamily *family : families()) {
    family->sync();
  }
}

Awaitable<void> ConnectorSupervisor::shutdown() {
  auto self = shared_from_this();
  // The ACP hub ends its agents first; the run rule is false now, so no start task brings a
  // connector up again.
  const std::vector<ConnectorFamily *> order = {acp_.get(), claude_.get(), codex_.get(),
                                                sessions_.get()};
  for (ConnectorFamily *family : order) {
    co_await family->shutdown();
  }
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

Awaitable<void> ConnectorSupervisor::refreshConnectorInfos() {
  auto self = shared_from_this();
  const std::int64_t generation = ++storeReadSequence_;
  // Expired artifacts are pruned first, as for a snapshot; the overview shares the store's list
  // of visible tasks, which stays the same list while no visible task changes.
  store_->pruneExpiredArtifacts();
  TaskStore::Overview overview = store_->overview();
  std::vector<TaskRecord> phone = store_->phoneStartedTasks();
  const std::optional<std::int64_t> port = co_await sessions_->dshWebPort();
  const std::set<std::string> running = co_await acp_->runningAgentIds();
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
      co_await applyConnectorEnabled(ref, false);
      // Wait for the stop work current at each step, so that the connector and its observer
      // have really stopped before it is switched on again.
      const std::vector<ConnectorFamily *> all = families();
      for (int step = 0; step < 2; ++step) {
        for (ConnectorFamily *family : all) {
          if (TaskHandle work = family->stopWork(ref.kind(), step)) {
            co_await work.join();
          }
        }
      }
    }
    if (state_->isShuttingDown.get()) {
      throw ConnectorControlRefusal::unavailable();
    }
    if (action != Control::stop) {
      co_await applyConnectorEnabled(ref, true);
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

Awaitable<ConnectorSwitchOutcome> ConnectorSupervisor::applyConnectorEnabled(ConnectorRef ref,
                                                                             bool enabled) {
  auto self = shared_from_this();
  if (!state_->isReady.get() || state_->isShuttingDown.get()) {
    co_return ConnectorSwitchOutcome::unavailable;
  }
  const bool acp = ref.kind() == ConnectorKind::acp;
  if (acp) {
    const auto ids = registry_->acpIds();
    if (!ref.id() || std::find(ids.begin(), ids.end(), *ref.id()) == ids.end()) {
      co_return ConnectorSwitchOutcome::unknownConnector;
    }
  } else {
    const auto &kinds = registry_->kinds();
    if (std::find(kinds.begin(), kinds.end(), ref.kind()) == kinds.end()) {
      co_return ConnectorSwitchOutcome::unknownConnector;
    }
  }
  // The settings are written first: a switch that cannot be stored changes nothing and
  // publishes nothing.
  try {
    if (acp) {
      auto overrides = registry_->acpEnabledOverrides();
      if (registry_->isAcpEnabled(*ref.id()) != enabled) {
        overrides[*ref.id()] = enabled;
      }
      settings_->persistAcpEnabled(overrides);
    } else {
      auto kinds = registry_->enabledKinds();
      if (enabled) {
        kinds.insert(ref.kind());
      } else {
        kinds.erase(ref.kind());
      }
      settings_->persistEnabledConnectors(kinds);
    }
  } catch (const SettingsSaveError &) {
    LogMessage line("connector switch not stored: ");
    dispatch::appendDescription(line, std::current_exception());
    log_.error(line);
    throw;
  }
  if (acp) {
    store_->setAcpConnectorEnabled(*ref.id(), enabled);
    co_await acp_->applyEnabledState();
  } else {
    store_->setConnectorEnabled(ref.kind(), enabled);
  }
  co_await refreshConnectorInfos();
  syncConnectors();
  co_return ConnectorSwitchOutcome::switched;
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
  syncConnectors();
  co_await acp_->refreshAgents();
  co_await codex_->pollObserver();
  co_await refreshConnectorInfos();
  store_->broadcastSnapshot();
}

Awaitable<void> ConnectorSupervisor::reprobeConnectors() {
  auto self = shared_from_this();
  // The probes may run the agents' programs: never on the main context.
  auto registry = registry_;
  auto probe = [registry] { registry->refresh(); };
  co_await runBlocking(std::move(probe));
  if (state_->isShuttingDown.get()) {
    co_return;
  }
  // The refresh replaced the health some connectors reported; they report again.
  const std::vector<ConnectorFamily *> all = families();
  for (ConnectorFamily *family : all) {
    co_await family->reannounceHealth();
  }
}

} // namespace kestro
