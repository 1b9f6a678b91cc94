/*
 * Keeps one connector per ACP agent, routes commands to it and feeds the results to the task
 * store. sync brings the connectors in line with a new list of specs, publishes them in the
 * store's connector registry, and ends in reconcile, which collects the connectors' tasks for the
 * store. Whether an agent is enabled is asked of that registry each time; lastEnabled_ only
 * remembers the previous answer so that applyEnabledState can spot changes. The maps have no lock,
 * and other calls may change them whenever a method waits, so methods copy connector pointers
 * before a co_await and look entries up again after it.
 */
#include "connectors/acp/AcpHub.hpp"

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

// The hub must be owned by a shared_ptr, because its methods call shared_from_this and
// weak_from_this.
std::shared_ptr<AcpHub> AcpHub::make(Executor executor, std::shared_ptr<TaskStore> store,
                                     MakeConnector makeConnector, std::shared_ptr<Clock> clock) {
  return std::make_shared<AcpHub>(std::move(executor), std::move(store), std::move(makeConnector),
                                  std::move(clock));
}

AcpHub::AcpHub(Executor executor, std::shared_ptr<TaskStore> store, MakeConnector makeConnector,
               std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), store_(std::move(store)),
      makeConnector_(std::move(makeConnector)),
      clock_(Clock::required(std::move(clock), "AcpHub")) {}

// ---- lookups ---------------------------------------------------------------------------------

bool AcpHub::isEnabled(const std::string &agentId) const {
  // A store without a connector registry makes every agent count as disabled.
  return store_->connectors() && store_->connectors()->isAcpEnabled(agentId);
}

// The gate for commands: it throws a refusal where connectorFor returns null. An unverified agent
// gets the same answer as an unknown one, and this is tested before the enabled state.
std::shared_ptr<AcpConnector> AcpHub::connector(const std::string &agentId) const {
  if (isShutDown_) {
    throw ConnectorError::refusal("Kestro 正在退出");
  }
  auto found = connectors_.find(agentId);
  if (found == connectors_.end() || unverified_.contains(agentId)) {
    throw ConnectorError::refusal("本机没有这个 ACP agent：" + agentId);
  }
  if (!isEnabled(agentId)) {
    auto spec = specs_.find(agentId);
    throw ConnectorError::refusal((spec == specs_.end() ? agentId : spec->second.name) + " 已停用");
  }
  return found->second;
}

std::shared_ptr<AcpConnector> AcpHub::connectorForTask(const std::string &taskId) const {
  auto parts = AcpTaskId::parse(taskId);
  if (!parts) {
    throw ConnectorError::refusal("无法识别的任务 id：" + taskId);
  }
  return connector(parts->connectorId);
}

// True with a local program, or with a reverse link of this agent that can open new sessions. The
// second case is what lets a manifest without a command start tasks.
bool AcpHub::canStartTask(const AcpAgentSpec &spec) const {
  if (spec.executable) {
    return true;
  }
  for (const auto &[link, info] : reverseLinks_) {
    if (info.agentId == spec.id && info.capabilities.newSession) {
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::string, std::shared_ptr<AcpConnector>>>
AcpHub::activeConnectors() const {
  // Returns owning copies, so a caller can wait between elements while connectors_ changes
  // underneath.
  std::vector<std::pair<std::string, std::shared_ptr<AcpConnector>>> out;
  for (const auto &[id, connector] : connectors_) {
    if (!unverified_.contains(id) && isEnabled(id)) {
      out.emplace_back(id, connector);
    }
  }
  return out;
}

// Plain lookup with no checks: it also returns disabled and unverified connectors, and works after
// shutdown.
std::shared_ptr<AcpConnector> AcpHub::connectorFor(const std::string &agentId) const {
  auto found = connectors_.find(agentId);
  return found == connectors_.end() ? nullptr : found->second;
}

std::optional<AcpHub::Health> AcpHub::health(const std::string &agentId) const {
  auto found = health_.find(agentId);
  return found == health_.end() ? std::nullopt : std::optional<Health>(found->second);
}

std::optional<WallTime> AcpHub::lastListRefresh(const std::string &agentId) const {
  auto found = lastListRefresh_.find(agentId);
  return found == lastListRefresh_.end() ? std::nullopt : std::optional<WallTime>(found->second);
}

// ---- connectors come and go ------------------------------------------------------------------

void AcpHub::create(const AcpAgentSpec &spec) {
  // A fresh token for each creation. Health reports carry it, which ties them to this connector
  // and not to a later one created under the same id.
  const UUID token = UUID::random();
  tokens_[spec.id] = token;
  // The hub owns the connectors and they receive these callbacks, so a strong pointer here could
  // form a cycle that keeps both alive. Once locked, the hub stays alive until the callback's wait
  // ends.
  std::weak_ptr<AcpHub> weak = weak_from_this();
  AcpConnector::HealthReport onHealth =
      [weak, token](std::string agentId, ConnectorInfo::Status status,
                    std::optional<std::string> message, bool handshakeFailed) -> Awaitable<void> {
    if (auto hub = weak.lock()) {
      co_await hub->reportHealth(std::move(agentId), token, status, std::move(message),
                                 handshakeFailed);
    }
  };
  AcpConnector::TasksChanged onTasksChanged = [weak]() -> Awaitable<void> {
    if (auto hub = weak.lock()) {
      co_await hub->reconcile();
    }
  };
  // The right side is evaluated first, so a factory that throws leaves no null connector in the
  // map.
  connectors_[spec.id] = makeConnector_(spec, std::move(onHealth), std::move(onTasksChanged));
}

// Clears what is kept per agent except specs_, which sync replaces as a whole. It does not stop
// the connector; the caller must hold a pointer and do that. The id must not refer to a key inside
// these maps, since the first erase would destroy it while it is still needed.
void AcpHub::forget(const std::string &agentId) {
  connectors_.erase(agentId);
  lastEnabled_.erase(agentId);
  tokens_.erase(agentId);
  health_.erase(agentId);
  verified_.erase(agentId);
  unverified_.erase(agentId);
  lastListRefresh_.erase(agentId);
  std::erase_if(reverseLinks_, [&](const auto &link) { return link.second.agentId == agentId; });
}

Awaitable<void> AcpHub::sync(std::vector<AcpAgentSpec> specs) {
  // Keeps the hub alive across every wait below; a coroutine does not own its this pointer.
  auto self = shared_from_this();
  if (self->isShutDown_) {
    co_return;
  }
  std::map<std::string, AcpAgentSpec> index;
  for (auto &spec : specs) {
    // For a duplicate id the first spec wins, because try_emplace leaves an existing entry alone.
    index.try_emplace(spec.id, std::move(spec));
  }
  // Holds the dropped connectors after forget has erased them, so they can be stopped once the
  // maps are up to date.
  std::vector<std::shared_ptr<AcpConnector>> removed;
  std::vector<std::string> gone;
  for (const auto &[id, connector] : self->connectors_) {
    if (!index.contains(id)) {
      removed.push_back(connector);
      gone.push_back(id);
    }
  }
  for (const auto &id : gone) {
    self->forget(id);
  }
  std::vector<std::string> changed;
  std::vector<std::string> created;
  for (const auto &[id, spec] : index) {
    auto old = self->specs_.find(id);
    if (old != self->specs_.end() && self->connectors_.contains(id)) {
      if (old->second == spec) {
        continue;
      }
      changed.push_back(id);
      self->unverified_.erase(id);
      // Only a different program, argument list or environment makes the earlier health and
      // refresh time meaningless. After a mere change of name, for instance, they are kept.
      if (old->second.executable != spec.executable || old->second.arguments != spec.arguments ||
          old->second.environment != spec.environment) {
        self->verified_.erase(id);
        self->health_.erase(id);
        self->lastListRefresh_.erase(id);
      }
    } else {
      self->create(spec);
      created.push_back(id);
    }
  }
  // Must come before writeEntries, which builds the registry entries from specs_.
  self->specs_ = std::move(index);
  const bool entriesChanged = self->writeEntries();
  // Has to follow writeEntries, because the registry must know the new ids before it can say
  // whether they are enabled. Recording them here keeps applyEnabledState from treating them as
  // newly enabled.
  for (const auto &id : created) {
    if (self->isEnabled(id)) {
      self->lastEnabled_.insert(id);
    }
  }
  // An agent pushed out of the list by one sorting before it, past the registry's capacity, is
  // off until it fits again.
  for (const auto &[id, connector] : self->connectors_) {
    if (self->lastEnabled_.contains(id) && !self->isEnabled(id)) {
      // Once it fits again, applyEnabledState will see it as newly enabled and refresh its list.
      self->lastEnabled_.erase(id);
      removed.push_back(connector);
    }
  }
  // Sent before the waits below, so that slow stops do not hold up the new list.
  if (entriesChanged) {
    self->store_->broadcastSnapshot();
  }
  for (const auto &connector : removed) {
    co_await connector->stop();
  }
  // Another call may have changed the maps during the stops, so both entries are looked up again
  // and the update uses the spec that is current now. index was moved from above and cannot be
  // used.
  for (const auto &id : changed) {
    auto connector = self->connectors_.find(id);
    auto spec = self->specs_.find(id);
    if (connector != self->connectors_.end() && spec != self->specs_.end()) {
      connector->second->update(spec->second);
    }
  }
  co_await self->reconcile();
}

Awaitable<void> AcpHub::applyEnabledState() {
  auto self = shared_from_this();
  if (self->isShutDown_) {
    co_return;
  }
  std::set<std::string> enabledNow;
  for (const auto &[id, connector] : self->connectors_) {
    if (self->isEnabled(id)) {
      enabledNow.insert(id);
    }
  }
  std::vector<std::string> newlyEnabled;
  for (const auto &id : enabledNow) {
    if (!self->lastEnabled_.contains(id)) {
      newlyEnabled.push_back(id);
    }
  }
  // Stored before the first wait, so an overlapping call does not pick the same ids as newly
  // enabled.
  self->lastEnabled_ = enabledNow;
  std::vector<std::shared_ptr<AcpConnector>> switchedOff;
  for (const auto &[id, connector] : self->connectors_) {
    // Takes every disabled connector, not just those switched off since the last call, so stop can
    // reach a connector that was stopped before.
    if (!enabledNow.contains(id) && !self->unverified_.contains(id)) {
      switchedOff.push_back(connector);
    }
  }
  for (const auto &connector : switchedOff) {
    co_await connector->stop();
  }
  co_await self->reconcile();
  const WallTime now = self->clock_->wallNow();
  for (const auto &id : newlyEnabled) {
    auto found = self->connectors_.find(id);
    // The stops and reconcile may have taken a while; an agent removed or disabled meanwhile gets
    // no refresh.
    if (self->isShutDown_ || found == self->connectors_.end() || self->unverified_.contains(id) ||
        !self->isEnabled(id)) {
      continue;
    }
    // Records when the refresh was launched, not when it finished or whether it succeeded.
    self->lastListRefresh_[id] = now;
    auto connector = found->second;
    // Runs in the background so the caller need not wait for the agent. The lambda shares
    // ownership of the connector, and tasks_ lets shutdown deal with refreshes that are still
    // running.
    self->tasks_.spawn(
        self->executor_, [connector]() -> Awaitable<void> { co_await connector->refreshList(); },
        "acp list refresh");
  }
}

// ---- the store and the connector list --------------------------------------------------------

Awaitable<void> AcpHub::reconcile() {
  auto self = shared_from_this();
  // Runs can overlap, and only the one started last may write. If one run takes 4 and waits while
  // another takes 5, the first finds 5 on resuming and returns, so older tasks cannot replace
  // newer ones.
  const std::int64_t generation = ++self->reconcileGeneration_;
  std::vector<TaskRecord> tasks;
  std::set<std::string> baselined;
  for (const auto &[id, connector] : self->activeConnectors()) {
    // Read before the wait: a list that gets its baseline while the tasks are being fetched is not
    // reported as baselined until a later run.
    if (connector->isListBaselined()) {
      baselined.insert(id);
    }
    std::vector<TaskRecord> some = co_await connector->staticTasks();
    tasks.insert(tasks.end(), std::make_move_iterator(some.begin()),
                 std::make_move_iterator(some.end()));
  }
  const std::string agentId = self->store_->identity().agentId;
  // Nothing waits between this check and the write to the store, so no newer run can slip in
  // between.
  if (self->reconcileGeneration_ != generation) {
    co_return;
  }
  const auto projects = SessionFormatting::projects(tasks, agentId);
  self->store_->reconcileAcp(tasks, projects, baselined);
}

// Walks specs_ in id order, leaves out unverified agents and returns whether the registry reported
// a change; without a registry that is false. An agent with no health record keeps the entry's
// default status.
bool AcpHub::writeEntries() {
  std::vector<ConnectorRegistry::AcpEntry> entries;
  for (const auto &[id, spec] : specs_) {
    if (unverified_.contains(id)) {
      continue;
    }
    ConnectorRegistry::AcpEntry entry;
    entry.id = spec.id;
    entry.displayName = spec.name;
    entry.defaultEnabled = spec.defaultEnabled;
    entry.canStartTask = canStartTask(spec);
    if (auto found = health_.find(id); found != health_.end()) {
      entry.status = found->second.status;
      entry.lastError = found->second.message;
    }
    entries.push_back(std::move(entry));
  }
  return store_->connectors() && store_->connectors()->setAcpEntries(std::move(entries));
}

// Disabled and unverified agents are left out even if their connector is running, and after
// shutdown the set is empty.
Awaitable<std::set<std::string>> AcpHub::runningAgentIds() {
  std::set<std::string> out;
  if (isShutDown_) {
    co_return out;
  }
  for (const auto &[id, connector] : activeConnectors()) {
    if (connector->isRunning()) {
      out.insert(id);
    }
  }
  co_return out;
}

// ---- stopping --------------------------------------------------------------------------------

Awaitable<void> AcpHub::stop() {
  // Does not set isShutDown_, so the hub can be used again afterwards, unlike after shutdown.
  auto self = shared_from_this();
  if (self->refreshTask_) {
    self->refreshTask_.cancel();
    self->refreshTask_ = {};
  }
  std::vector<std::shared_ptr<AcpConnector>> all;
  for (const auto &[id, connector] : self->connectors_) {
    all.push_back(connector);
  }
  for (const auto &connector : all) {
    co_await connector->stop();
  }
}

// Asks the connectors to stop their subprocess only; the refresh task and the hub's own records
// stay as they are.
Awaitable<void> AcpHub::stopSubprocesses() {
  auto self = shared_from_this();
  if (self->isShutDown_) {
    co_return;
  }
  std::vector<std::shared_ptr<AcpConnector>> all;
  for (const auto &[id, connector] : self->connectors_) {
    all.push_back(connector);
  }
  for (const auto &connector : all) {
    co_await connector->stopSubprocess();
  }
}

Awaitable<void> AcpHub::shutdown() {
  auto self = shared_from_this();
  // Set before the first wait, so commands arriving during the shutdown are refused and sync
  // returns at once.
  self->isShutDown_ = true;
  if (self->refreshTask_) {
    self->refreshTask_.cancel();
    self->refreshTask_ = {};
  }
  // Background refreshes use the connectors, so they are dealt with before the connectors are shut
  // down.
  co_await self->tasks_.shutdown();
  std::vector<std::shared_ptr<AcpConnector>> all;
  for (const auto &[id, connector] : self->connectors_) {
    all.push_back(connector);
  }
  for (const auto &connector : all) {
    co_await connector->shutdown();
  }
}

// ---- phone commands --------------------------------------------------------------------------

Awaitable<ConnectorOutcome> AcpHub::startTask(StartRequest request) {
  if (!request.connectorId) {
    throw ConnectorError::refusal("缺少 connectorId：ACP 任务要指明发给哪个 agent");
  }
  // This pointer keeps the connector alive until start returns, even if sync drops the agent
  // meanwhile.
  auto agent = connector(*request.connectorId);
  ConnectorOutcome outcome =
      co_await agent->start(std::move(request.projectPath), std::move(request.prompt),
                            std::move(request.images), std::move(request.taskMade));
  co_return outcome;
}

Awaitable<ConnectorOutcome> AcpHub::followUpTask(FollowUpRequest request) {
  // The connector is chosen before taskId is moved into the call; the other task commands depend
  // on the same order.
  auto agent = connectorForTask(request.taskId);
  ConnectorOutcome outcome = co_await agent->followUp(
      std::move(request.taskId), std::move(request.prompt), std::move(request.images));
  co_return outcome;
}

Awaitable<ConnectorOutcome> AcpHub::approve(ApproveRequest request) {
  auto agent = connectorForTask(request.taskId);
  ConnectorOutcome outcome =
      co_await agent->approve(std::move(request.taskId), std::move(request.requestId),
                              request.decision, std::move(request.answers));
  co_return outcome;
}

Awaitable<ConnectorOutcome> AcpHub::interrupt(std::string taskId) {
  auto agent = connectorForTask(taskId);
  ConnectorOutcome outcome = co_await agent->interrupt(std::move(taskId));
  co_return outcome;
}

Awaitable<void> AcpHub::checkAvailable(std::string connectorId) {
  // Called only for its refusals: shutting down, unknown or disabled. The test below adds the case
  // of an agent that is enabled but cannot start a task from here.
  connector(connectorId);
  auto spec = specs_.find(connectorId);
  if (spec == specs_.end() || !canStartTask(spec->second)) {
    throw ConnectorError::refusal("这个 Agent 只能在电脑上发起任务");
  }
  co_return;
}

Awaitable<TranscriptPage> AcpHub::entries(std::string taskId, int limit) {
  // Reading goes through the same gate as the commands, so the transcript of a disabled agent is
  // refused too.
  auto agent = connectorForTask(taskId);
  TranscriptPage page = co_await agent->entries(std::move(taskId), limit);
  co_return page;
}

} // namespace kestro::acp
