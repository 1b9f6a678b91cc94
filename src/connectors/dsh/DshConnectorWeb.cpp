// What the connector makes of its link to a harness web service: the session list, the frames of
// its `$events` stream, and losing or dropping it.

#include "connectors/dsh/DshConnector.hpp"

#include "util/PlatformLogger.hpp"

namespace kestro::dsh {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("dsh");
  return log;
}

} // namespace

DshWebConnection::Callbacks DshConnector::webCallbacks(std::weak_ptr<DshConnector> weak) {
  DshWebConnection::Callbacks callbacks;
  callbacks.isRunning = [weak] {
    auto self = weak.lock();
    return self && self->loop_;
  };
  callbacks.onAttached = [weak](WebLink link) -> Awaitable<AttachResult> {
    auto self = weak.lock();
    if (!self) {
      co_return AttachResult::failed;
    }
    const AttachResult result = co_await self->attached(std::move(link));
    co_return result;
  };
  callbacks.onEvents = [weak](DshEventsFrame frame, std::int64_t generation) -> Awaitable<void> {
    if (auto self = weak.lock()) {
      co_await self->handleEvents(std::move(frame), generation);
    }
  };
  callbacks.onLost = [weak](std::int64_t generation) -> Awaitable<void> {
    if (auto self = weak.lock()) {
      co_await self->webLost(generation);
    }
  };
  return callbacks;
}

Awaitable<DshConnector::AttachResult> DshConnector::attached(WebLink link) {
  auto self = shared_from_this();
  const std::int64_t generation = link.generation;
  std::vector<DshWebSessionSummary> list;
  std::optional<AttachResult> listFailure;
  try {
    auto client = link.client;
    list = co_await client->listSessions();
  } catch (const DshWebError &error) {
    listFailure = error.kind() == DshWebError::Kind::unauthorized ? AttachResult::unauthorized
                                                                  : AttachResult::failed;
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
    listFailure = AttachResult::failed;
  }
  if (listFailure) {
    co_await webLost(generation);
    co_return *listFailure;
  }
  if (!webLink_->isCurrent(generation) || !loop_) {
    co_return AttachResult::failed;
  }
  logger().info(LogMessage() << "connected to dsh web on port "
                             << logPublic(link.client->endpoint().port));
  applyList(list);
  hasBaseline_ = true;
  scanned_.reset();
  for (const auto &id : std::set<std::string>(webRunning_)) {
    startFollow(id);
  }
  co_await reconcile();
  co_await updateHealth();
  co_return AttachResult::attached;
}

Awaitable<void> DshConnector::handleEvents(DshEventsFrame frame, std::int64_t generation) {
  auto self = shared_from_this();
  if (!webLink_->isCurrent(generation)) {
    co_return;
  }
  if (auto *emit = std::get_if<DshSessionEmit>(&frame.value)) {
    co_await handleEmit(std::move(*emit));
  } else if (auto *waterfall = std::get_if<DshWaterfall>(&frame.value)) {
    if (std::holds_alternative<DshWaterfall::Other>(waterfall->request)) {
      co_return;
    }
    const std::string id = waterfall->sessionId;
    pending_[id] = *waterfall;
    startFollow(id);
    co_await publishLive(id);
  } else if (auto *cancel = std::get_if<DshEventsFrame::Cancel>(&frame.value)) {
    std::optional<std::string> found;
    for (const auto &[id, item] : pending_) {
      if (item.eventId == cancel->eventId) {
        found = id;
        break;
      }
    }
    if (!found) {
      co_return;
    }
    pending_.erase(*found);
    co_await publishLive(*found);
    co_await settleIfIdle(*found, false);
  }
}

Awaitable<void> DshConnector::handleEmit(DshSessionEmit emit) {
  auto self = shared_from_this();
  if (auto *added = std::get_if<DshSessionEmit::Added>(&emit.value)) {
    const std::string id = added->summary.sessionId;
    webSessions_[id] = added->summary;
    if (added->summary.running) {
      webRunning_.insert(id);
      startFollow(id);
    }
    co_await reconcile();
  } else if (auto *removed = std::get_if<DshSessionEmit::Removed>(&emit.value)) {
    const std::string id = removed->sessionId;
    webSessions_.erase(id);
    webRunning_.erase(id);
    pending_.erase(id);
    expecting_.erase(id);
    if (claimed_.contains(DshTaskMapping::taskId(id))) {
      co_await settleIfIdle(id, true);
    } else {
      co_await reconcile();
    }
  } else if (auto *status = std::get_if<DshSessionEmit::Status>(&emit.value)) {
    const std::string id = status->sessionId;
    if (status->running) {
      webRunning_.insert(id);
      expecting_.erase(id);
      cancelSettleTimer(id);
      markWebRunning(id);
      startFollow(id);
      co_await publishLive(id);
    } else {
      webRunning_.erase(id);
      expecting_.erase(id);
      auto found = live_.find(id);
      if (found != live_.end() && found->second.running && !found->second.turnEnd) {
        scheduleSettle(id, timing_.settleGrace);
        co_return;
      }
      co_await settleIfIdle(id, true);
    }
  } else if (auto *activity = std::get_if<DshSessionEmit::Activity>(&emit.value)) {
    if (!webSessions_.contains(activity->sessionId)) {
      co_await refreshWebList();
    }
  }
}

Awaitable<void> DshConnector::refreshWebList() {
  auto self = shared_from_this();
  if (!web()) {
    co_return;
  }
  const WebLink link = *web();
  lastListRefresh_ = now();
  try {
    auto client = link.client;
    auto list = co_await client->listSessions();
    if (!webLink_->isCurrent(link.generation)) {
      co_return;
    }
    applyList(list);
    for (const auto &id : std::set<std::string>(webRunning_)) {
      startFollow(id);
    }
    co_await reconcile();
    co_return;
  } catch (const DshWebError &error) {
    if (error.kind() != DshWebError::Kind::unauthorized) {
      logger().error(LogMessage() << "dsh session/list failed: " << logPublic(error.logCategory()));
      co_return;
    }
    webLink_->noteRefused();
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
    logger().error(LogMessage() << "dsh session/list failed: " << logPublic(std::string("other")));
    co_return;
  }
  // Only a refused login gets here.
  co_await webLost(link.generation);
}

void DshConnector::applyList(const std::vector<DshWebSessionSummary> &list) {
  lastListRefresh_ = now();
  webSessions_.clear();
  webRunning_.clear();
  for (const auto &summary : list) {
    if (webSessions_.emplace(summary.sessionId, summary).second && summary.running) {
      webRunning_.insert(summary.sessionId);
    }
  }
}

Awaitable<void> DshConnector::webLost(std::int64_t generation) {
  auto self = shared_from_this();
  auto link = webLink_->take(generation);
  if (!link) {
    co_return;
  }
  auto ids = detachLive();
  link->mux->close();
  logger().info(LogMessage() << "dsh web connection closed");
  co_await release(std::move(ids));
  if (!loop_ || isShutDown_) {
    co_return;
  }
  co_await scanDisk();
  co_await reconcile();
  co_await updateHealth();
}

Awaitable<void> DshConnector::dropWeb() {
  auto self = shared_from_this();
  auto link = webLink_->drop();
  auto ids = detachLive();
  if (link) {
    link->mux->close();
  }
  co_await release(std::move(ids));
}

std::set<std::string> DshConnector::detachLive() {
  for (auto &[id, follow] : std::exchange(follows_, {})) {
    follow.stop();
  }
  for (auto &[id, timer] : std::exchange(settleTimers_, {})) {
    timer.task.cancel();
  }
  webRunning_.clear();
  webSessions_.clear();
  pending_.clear();
  expecting_.clear();
  for (auto &[id, state] : live_) {
    state.running = false;
  }
  return std::exchange(claimed_, {});
}

Awaitable<void> DshConnector::release(std::set<std::string> taskIds) {
  auto self = shared_from_this();
  for (const auto &taskId : taskIds) {
    if (!claimed_.contains(taskId)) {
      store_->releaseLive(taskId, liveOwnerToken_);
    }
  }
  co_return;
}

} // namespace kestro::dsh
