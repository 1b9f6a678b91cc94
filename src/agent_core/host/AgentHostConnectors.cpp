// The published connector state, and the control and switching of one connector.

#include "agent_core/host/AgentHost.hpp"
#include "agent_core/host/HostConnectorRestarter.hpp"

#include <algorithm>

namespace kestro {

// Locking the weak host reference into a local keeps the host alive across the whole control. A
// host that is already gone is reported with the same refusal that performConnectorControl gives
// when the host is not ready or is shutting down.
Awaitable<void> HostConnectorRestarter::restartConnector(ConnectorRef ref) {
  auto host = host_->model.lock();
  if (!host) {
    throw ConnectorControlRefusal::unavailable();
  }
  co_await host->performConnectorControl(ref, AgentHost::ConnectorControl::restart);
}

// Answers false once the host is gone. The set holds a ref from the moment performConnectorControl
// claims it until its final refresh has ended.
Awaitable<bool> HostConnectorRestarter::isControllingConnector(ConnectorRef ref) {
  auto host = host_->model.lock();
  co_return host && host->connectorControlsInProgress().get().contains(ref);
}

namespace {

// What stopping a connector of `kind` waits for at `step`: the connector's stop, then (hermes and
// pi) its observer's transition.
TaskHandle currentStopWork(AgentHost::ConnectorTransitions &transitions, ConnectorKind kind,
                           int step) {
  // Looks the handle up at the moment of the call, and an empty handle means there is nothing to
  // wait for at this step.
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
  // ACP needs no wait here: applyAcpConnectorEnabled has already awaited the hub's
  // applyEnabledState before it returns.
  case ConnectorKind::acp:
    return TaskHandle();
  }
  return TaskHandle();
}

} // namespace

Awaitable<void> AgentHost::refreshConnectorInfos() {
  auto self = shared_from_this();
  // Each refresh takes a number before its first suspension. If one takes 5 and waits for the web
  // port while another takes 6, the first finds 5 != 6 on resuming and leaves without publishing
  // its older overview.
  const std::int64_t generation = ++storeReadSequence_;
  // Expired artifacts are pruned first, as for a snapshot; the overview shares the store's list
  // of visible tasks, which stays the same list while no visible task changes.
  store_->pruneExpiredArtifacts();
  TaskStore::Overview overview = store_->overview();
  std::vector<TaskRecord> phone = store_->phoneStartedTasks();
  // Stays empty without a harness, or when the query throws; the rest of the refresh is published
  // all the same.
  std::optional<std::int64_t> port;
  if (auto harness = dshConnector_) {
    try {
      port = co_await harness->webPort();
    } catch (const std::exception &failure) {
      log_.error(LogMessage() << "harness web port: " << logPublic(failure.what()));
    }
  }
  // A failed query leaves this empty, so the refresh then publishes no running ACP connector
  // instead of keeping the previous set.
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
  // A disabled or undetected connector never raises the error flag, whatever status it carries.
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
    // Most recently updated first; tasks with equal times keep the order of the store's list.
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
  // When the tasks are unchanged this repeats the total kept from the last walk, because the local
  // pending list was never filled.
  pendingCount_.set(refreshedPendingTotal_);
  if (!tasksChanged) {
    co_return;
  }
  // Remembered only here, past the generation check, so an overtaken refresh cannot mark a list as
  // handled that it never published or showed to the tracker.
  refreshedTasks_ = overview.tasks;
  const auto changes = taskTracker_.observe(*overview.tasks, clock_->now());
  runningTaskCount_.set(taskTracker_.runningCount());
  approvalTaskCount_.set(taskTracker_.approvalCount());
  inputTaskCount_.set(taskTracker_.inputCount());
  // The running, approval and input counts are replaced by the tracker's totals, while completed
  // and failed accumulate: a count of 4 with 2 new completions becomes 6.
  if (changes.completed > 0) {
    completedTaskCount_.set(completedTaskCount_.get() + changes.completed);
  }
  if (changes.failed > 0) {
    failedTaskCount_.set(failedTaskCount_.get() + changes.failed);
  }
}

// Disabled is tested before unavailable, so a switched-off connector never shows an error. With 3
// tasks, an ok connector reads "可用 · 3 个任务", and one in another state without lastError reads
// "状态异常 · 3 个任务".
std::string AgentHost::connectorSummary(const ConnectorInfo &info) {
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

// Stop switches off and waits, start switches on, and restart does both in that order. Failures
// reach the caller, but only after the claim on the connector has been released.
Awaitable<void> AgentHost::performConnectorControl(ConnectorRef ref, ConnectorControl action) {
  auto self = shared_from_this();
  if (!isReady_.get() || isShuttingDown_.get()) {
    throw ConnectorControlRefusal::unavailable();
  }
  auto controlling = connectorControlsInProgress_.get();
  // Claims the connector. Nothing suspends between reading the set and publishing it, so of two
  // overlapping controls of one ref the second is refused as busy, while other refs proceed. Both
  // refusals up to here leave the set untouched.
  if (!controlling.insert(ref).second) {
    throw ConnectorControlRefusal::busy();
  }
  connectorControlsInProgress_.set(std::move(controlling));

  std::exception_ptr failure;
  try {
    if (action != ConnectorControl::start) {
      co_await applyEnabled(ref, false);
      // Wait for the stop work current at each step, so that the connector and its observer
      // have really stopped before it is switched on again.
      for (int step = 0; step < 2; ++step) {
        // Looked up inside the loop because waiting for step 0 may let the observer's transition
        // start or be replaced.
        TaskHandle work = currentStopWork(transitions_, ref.kind(), step);
        if (work) {
          co_await work.join();
        }
      }
    }
    // Shutdown may begin during the waits. applyEnabled would then just return false, which is
    // ignored here, so this check turns it into a refusal the caller sees.
    if (isShuttingDown_.get()) {
      throw ConnectorControlRefusal::unavailable();
    }
    if (action != ConnectorControl::stop) {
      co_await applyEnabled(ref, true);
    }
    co_await refreshConnectorInfos();
  } catch (...) {
    failure = std::current_exception();
  }
  // Read afresh, since controls of other connectors may have joined or left the set during the
  // suspensions; writing back the earlier copy would undo their changes.
  auto after = connectorControlsInProgress_.get();
  after.erase(ref);
  connectorControlsInProgress_.set(std::move(after));
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// For callers that do not handle a refusal: it ends in the log, as does any other standard
// exception from the control.
Awaitable<void> AgentHost::controlConnector(ConnectorRef ref, ConnectorControl action) {
  auto self = shared_from_this();
  try {
    co_await performConnectorControl(ref, action);
  } catch (const std::exception &failure) {
    log_.info(LogMessage() << "connector control refused: " << logPublic(failure.what()));
  }
}

// An ACP ref without an id falls through to the switch for the whole kind.
Awaitable<bool> AgentHost::applyEnabled(ConnectorRef ref, bool enabled) {
  if (ref.kind() == ConnectorKind::acp && ref.id()) {
    co_return co_await applyAcpConnectorEnabled(*ref.id(), enabled);
  }
  co_return co_await applyConnectorEnabled(ref.kind(), enabled);
}

// False means nothing was changed, because the host is not ready or is shutting down. The setting
// is stored and published before the connectors are synchronised, and the stop work that starts is
// not awaited here; performConnectorControl does that.
Awaitable<bool> AgentHost::applyConnectorEnabled(ConnectorKind kind, bool enabled) {
  auto self = shared_from_this();
  if (!isReady_.get() || isShuttingDown_.get()) {
    co_return false;
  }
  store_->setConnectorEnabled(kind, enabled);
  settings_->persistEnabledConnectors(registry_->enabledKinds());
  co_await refreshConnectorInfos();
  syncCodexConnector();
  co_return true;
}

Awaitable<bool> AgentHost::applyAcpConnectorEnabled(std::string id, bool enabled) {
  auto self = shared_from_this();
  if (!isReady_.get() || isShuttingDown_.get()) {
    co_return false;
  }
  store_->setAcpConnectorEnabled(id, enabled);
  // One reading serves both the observable setting and the persisted one, so the two agree.
  const auto overrides = registry_->acpEnabledOverrides();
  settings_->acpEnabledOverrides.set(overrides);
  settings_->persistAcpEnabled(overrides);
  if (auto hub = acpHub_) {
    co_await hub->applyEnabledState();
  }
  co_await refreshConnectorInfos();
  co_return true;
}

// Returns at once and drops the result. This path does not enter connectorControlsInProgress_, so
// it is never refused as busy.
void AgentHost::setConnectorEnabled(ConnectorKind kind, bool enabled) {
  spawn("connector switch", [self = shared_from_this(), kind, enabled]() -> Awaitable<void> {
    co_await self->applyConnectorEnabled(kind, enabled);
  });
}

void AgentHost::setAcpConnectorEnabled(std::string id, bool enabled) {
  spawn("acp connector switch", [self = shared_from_this(), id, enabled]() -> Awaitable<void> {
    co_await self->applyAcpConnectorEnabled(id, enabled);
  });
}

void AgentHost::redetectConnectorsLater() {
  spawn("connector redetect",
        [self = shared_from_this()]() -> Awaitable<void> { co_await self->redetectConnectors(); });
}

// Probes first, so that the synchronisation and the refresh work from the new findings; the
// snapshot goes out last, after the refreshed state is published.
Awaitable<void> AgentHost::redetectConnectors() {
  auto self = shared_from_this();
  if (!isReady_.get()) {
    co_return;
  }
  co_await reprobeConnectors();
  // Checked again because shutdown may have begun during the probe, and synchronising could then
  // start connectors anew.
  if (isShuttingDown_.get()) {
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

// A relay connection that is merely down still counts as active; among the connection kinds, only
// replaced rules it out.
bool AgentHost::isActiveForPhone() const {
  return isPaired() && !isShuttingDown_.get() &&
         connectionState_.get().kind() != RelayConnectionState::Kind::replaced;
}

void AgentHost::syncCodexConnector() {
  // The Codex and Claude connectors and the session observers join here with their
  // supervision; the session connectors come last.
  syncClaudeAndCodex();
  syncSessionObservers();
  syncSessionConnectors();
}

} // namespace kestro
