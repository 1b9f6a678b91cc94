// The hub's refresh loop over the agents' session lists and local histories, and the health
// reports of its connectors.

#include "connectors/acp/AcpHub.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

} // namespace

void AcpHub::startRefreshing() {
  if (refreshTask_ || isShutDown_) {
    return;
  }
  std::weak_ptr<AcpHub> weak = weak_from_this();
  auto clock = clock_;
  refreshTask_ = spawnTask(
      executor_, [weak, clock]() -> Awaitable<void> { co_await refreshLoop(weak, clock); },
      "acp refresh loop");
}

Awaitable<void> AcpHub::refreshLoop(std::weak_ptr<AcpHub> weak, std::shared_ptr<Clock> clock) {
  for (;;) {
    if (auto hub = weak.lock()) {
      co_await hub->refreshLocalSessions();
    }
    if (auto hub = weak.lock()) {
      const WallTime now = hub->clock_->wallNow();
      co_await hub->refreshLists(now);
    } else {
      co_return;
    }
    // Cancellation ends the sleep with operation_aborted, which ends the loop.
    co_await clock->sleepFor(tickInterval);
  }
}

Awaitable<void> AcpHub::refreshLocalSessions() {
  auto self = shared_from_this();
  if (self->isShutDown_) {
    co_return;
  }
  for (const auto &[id, connector] : self->activeConnectors()) {
    co_await connector->refreshLocalSessions();
  }
}

Awaitable<void> AcpHub::refreshLists(WallTime now) {
  auto self = shared_from_this();
  if (self->isShutDown_) {
    co_return;
  }
  std::vector<std::shared_ptr<AcpConnector>> due;
  for (const auto &[id, connector] : self->activeConnectors()) {
    const bool running = connector->isRunning();
    const auto interval = running ? listInterval : idleListInterval;
    auto last = self->lastListRefresh_.find(id);
    const bool isDue = last == self->lastListRefresh_.end() || now - last->second >= interval;
    if (!isDue) {
      continue;
    }
    auto current = self->connectors_.find(id);
    if (self->isShutDown_ || current == self->connectors_.end() || current->second != connector ||
        self->unverified_.contains(id) || !self->isEnabled(id)) {
      continue;
    }
    self->lastListRefresh_[id] = now;
    due.push_back(connector);
  }
  if (self->isShutDown_ || due.empty()) {
    co_return;
  }
  std::vector<TaskHandle> refreshes;
  for (const auto &connector : due) {
    refreshes.push_back(self->tasks_.spawn(
        self->executor_, [connector]() -> Awaitable<void> { co_await connector->refreshList(); },
        "acp list refresh"));
  }
  for (const auto &refresh : refreshes) {
    co_await refresh.join();
  }
}

Awaitable<void> AcpHub::reportHealth(std::string agentId, UUID token, ConnectorInfo::Status status,
                                     std::optional<std::string> message, bool handshakeFailed) {
  auto self = shared_from_this();
  auto known = self->tokens_.find(agentId);
  if (known == self->tokens_.end() || known->second != token) {
    co_return; // from a connector the hub has replaced or forgotten
  }
  auto spec = self->specs_.find(agentId);
  if (spec == self->specs_.end()) {
    co_return;
  }
  if (handshakeFailed && spec->second.origin == AcpAgentSpec::Origin::registry &&
      !self->verified_.contains(agentId)) {
    if (!self->unverified_.insert(agentId).second) {
      co_return;
    }
    self->health_.erase(agentId);
    logger().notice(LogMessage() << "acp registry agent " << logPublic(agentId)
                                 << " failed its first handshake; hidden");
    if (self->writeEntries()) {
      self->store_->broadcastSnapshot();
    }
    co_await self->reconcile();
    co_return;
  }
  if (status != ConnectorInfo::Status::error) {
    self->verified_.insert(agentId);
    self->unverified_.erase(agentId);
  }
  self->health_[agentId] = Health{status, std::move(message)};
  if (self->writeEntries()) {
    self->store_->broadcastSnapshot();
  }
}

} // namespace kestro::acp
