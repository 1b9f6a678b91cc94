// What the connector makes of its link to a harness web service: the session list after a login,
// where the stream's frames go, and losing or dropping the link.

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
      auto live = self->liveSessions_;
      co_await live->handleEvents(std::move(frame), generation);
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
  sessionBook_->useWebList();
  liveSessions_->adopt(list);
  co_await reconcile();
  co_await updateHealth();
  co_return AttachResult::attached;
}

Awaitable<void> DshConnector::webLost(std::int64_t generation) {
  auto self = shared_from_this();
  auto link = webLink_->take(generation);
  if (!link) {
    co_return;
  }
  auto live = liveSessions_;
  auto ids = live->detach();
  link->mux->close();
  logger().info(LogMessage() << "dsh web connection closed");
  co_await live->release(std::move(ids));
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
  auto live = liveSessions_;
  auto ids = live->detach();
  if (link) {
    link->mux->close();
  }
  co_await live->release(std::move(ids));
}

} // namespace kestro::dsh
