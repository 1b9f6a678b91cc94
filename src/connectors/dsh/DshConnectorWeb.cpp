// The link to a running harness web service: finding and attaching to it, its session list,
// the frames of its `$events` stream, and losing or dropping it.

#include "connectors/dsh/DshConnector.hpp"

#include "util/PlatformLogger.hpp"

namespace kestro::dsh {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("dsh");
  return log;
}

const char *const refusedText =
    "DeepSeek Harness 网页端拒绝了 Kestro 的登录，只能读电脑上的会话记录";
const char *const noKeyText = "读不到 DeepSeek Harness 网页端的登录密钥，连不上网页端";

} // namespace

Awaitable<void> DshConnector::connectWeb() {
  auto self = shared_from_this();
  while (connecting_) {
    auto attempt = connecting_;
    co_await attempt.join();
    if (connecting_ && connecting_.isFinished()) {
      connecting_ = TaskHandle();
    }
  }
  if (web_ || !loop_ || isShutDown_) {
    co_return;
  }
  auto job = [self]() -> Awaitable<void> {
    try {
      co_await self->attemptWebConnection();
    } catch (...) {
      if (!isCancellation(std::current_exception())) {
        logger().error(LogMessage()
                       << "dsh web attempt failed: "
                       << logPublic(acp::AcpConnector::logCategory(std::current_exception())));
      }
    }
    self->connecting_ = TaskHandle();
  };
  connecting_ = tasks_.spawn(executor_, std::move(job), "dsh web connect");
  auto attempt = connecting_;
  co_await attempt.join();
}

Awaitable<void> DshConnector::attemptWebConnection() {
  auto self = shared_from_this();
  if (web_ || !loop_ || isShutDown_) {
    co_return;
  }
  auto paths = paths_;
  auto listing = listing_;
  auto find = [paths, listing] {
    return listing ? DshWebLocator::locate(paths, *listing) : std::vector<DshWebInstance>{};
  };
  auto instances = co_await runBlocking(std::move(find));
  if (instances.empty()) {
    webAuthProblem_.reset();
    co_return;
  }
  auto secret = loadSecret_ ? loadSecret_(paths_) : std::nullopt;
  if (!secret) {
    webAuthProblem_ = noKeyText;
    nextConnectAttempt_ = now() + timing_.authRetry;
    co_return;
  }
  bool refused = false;
  for (const auto &instance : instances) {
    for (const auto &endpoint : instance.endpoints()) {
      auto result = co_await attach(endpoint, instance.pid, instance.isDesktopHost, *secret);
      if (result == AttachResult::attached) {
        webAuthProblem_.reset();
        co_return;
      }
      if (result == AttachResult::unauthorized) {
        if (web_) {
          co_return;
        }
        refused = true;
      }
    }
  }
  if (refused) {
    webAuthProblem_ = refusedText;
    nextConnectAttempt_ = now() + timing_.authRetry;
  }
}

Awaitable<DshConnector::AttachResult> DshConnector::attach(DshWebEndpoint endpoint,
                                                           std::int32_t pid, bool isDesktopHost,
                                                           DshBrowserSecret secret) {
  auto self = shared_from_this();
  auto clock = clock_;
  auto client = std::make_shared<DshWebClient>(endpoint, std::move(secret), http_, clock);
  auto mux = DshWebMux::make(executor_, *client, webSocket_);
  std::optional<AttachResult> refused;
  try {
    co_await mux->connect();
  } catch (const DshWebError &error) {
    refused = error.kind() == DshWebError::Kind::unauthorized ? AttachResult::unauthorized
                                                              : AttachResult::failed;
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
    refused = AttachResult::failed;
  }
  if (refused) {
    mux->close();
    co_return *refused;
  }
  std::optional<DshWebStream> events;
  try {
    events = co_await mux->openEvents();
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
  }
  if (!events) {
    mux->close();
    co_return AttachResult::failed;
  }
  const std::int64_t generation = ++webGeneration_;
  OneShot<std::string> ready;
  std::weak_ptr<DshConnector> weak = self;
  tasks_.spawn(executor_, consumeEvents(weak, *events, generation, ready), "dsh events");
  auto timeoutJob = [clock, ready, wait = timing_.readyTimeout]() -> Awaitable<void> {
    co_await clock->sleepFor(wait);
    ready.resumeThrowing(DshWebError::timeout());
  };
  TaskHandle timeout = tasks_.spawn(executor_, std::move(timeoutJob), "dsh ready timeout");
  std::optional<std::string> clientId;
  try {
    clientId = co_await ready.value();
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      timeout.cancel();
      throw;
    }
  }
  timeout.cancel();
  if (!clientId) {
    mux->close();
    co_return AttachResult::failed;
  }
  if (webGeneration_ != generation || web_ || !loop_) {
    mux->close();
    co_return AttachResult::failed;
  }
  web_ = WebLink{generation, pid, client, mux, *clientId, isDesktopHost};
  mux->setOnClose([weak, generation]() -> Awaitable<void> {
    if (auto connector = weak.lock()) {
      co_await connector->webLost(generation);
    }
  });
  std::vector<DshWebSessionSummary> list;
  std::optional<AttachResult> listFailure;
  try {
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
  if (!web_ || web_->generation != generation || !loop_) {
    co_return AttachResult::failed;
  }
  lastPing_ = now();
  logger().info(LogMessage() << "connected to dsh web on port " << logPublic(endpoint.port));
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

Awaitable<void> DshConnector::consumeEvents(std::weak_ptr<DshConnector> weak, DshWebStream stream,
                                            std::int64_t generation, OneShot<std::string> ready) {
  try {
    for (;;) {
      auto item = co_await stream.next();
      if (!item) {
        break;
      }
      auto self = weak.lock();
      if (!self) {
        co_return;
      }
      auto frame = DshEventsFrame::fromJSON(*item);
      if (const auto *hello = std::get_if<DshEventsFrame::Ready>(&frame.value)) {
        ready.resume(hello->clientId);
        continue;
      }
      co_await self->handleEvents(std::move(frame), generation);
    }
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      ready.resumeThrowing(DshWebError::disconnected());
      co_return;
    }
  }
  ready.resumeThrowing(DshWebError::disconnected());
  if (auto self = weak.lock()) {
    co_await self->webLost(generation);
  }
}

Awaitable<void> DshConnector::handleEvents(DshEventsFrame frame, std::int64_t generation) {
  auto self = shared_from_this();
  if (!web_ || web_->generation != generation) {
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
  if (!web_) {
    co_return;
  }
  const WebLink link = *web_;
  lastListRefresh_ = now();
  try {
    auto client = link.client;
    auto list = co_await client->listSessions();
    if (!web_ || web_->generation != link.generation) {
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
    webAuthProblem_ = refusedText;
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
  if (!web_ || web_->generation != generation) {
    co_return;
  }
  auto link = std::exchange(web_, std::nullopt);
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
  ++webGeneration_;
  auto link = std::exchange(web_, std::nullopt);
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
