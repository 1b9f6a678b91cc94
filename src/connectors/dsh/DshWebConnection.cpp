#include "connectors/dsh/DshWebConnection.hpp"

#include <utility>
#include <vector>

#include "connectors/acp/AcpConnector.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::dsh {

namespace {

const PlatformLogger &connectionLog() {
  static const PlatformLogger log = PlatformLogger::agent("dsh");
  return log;
}

const char *const loginRefusedText =
    "DeepSeek Harness 网页端拒绝了 Kestro 的登录，只能读电脑上的会话记录";
const char *const missingKeyText = "读不到 DeepSeek Harness 网页端的登录密钥，连不上网页端";

} // namespace

std::shared_ptr<DshWebConnection> DshWebConnection::make(Configuration configuration) {
  return std::make_shared<DshWebConnection>(std::move(configuration));
}

DshWebConnection::DshWebConnection(Configuration configuration)
    : executor_(std::move(configuration.executor)), paths_(std::move(configuration.paths)),
      http_(std::move(configuration.http)), webSocket_(std::move(configuration.webSocket)),
      listing_(std::move(configuration.listing)), loadSecret_(std::move(configuration.loadSecret)),
      clock_(Clock::required(std::move(configuration.clock), "DshWebConnection")),
      authRetry_(configuration.authRetry), ping_(configuration.ping),
      readyTimeout_(configuration.readyTimeout), callbacks_(std::move(configuration.callbacks)) {}

std::optional<std::int64_t> DshWebConnection::port() const {
  if (!link_ || !link_->client) {
    return std::nullopt;
  }
  return link_->client->endpoint().port;
}

void DshWebConnection::noteRefused() { authProblem_ = loginRefusedText; }

bool DshWebConnection::isAttemptDue() const { return !link_ && now() >= nextAttempt_; }

std::optional<DshWebConnection::Link> DshWebConnection::take(std::int64_t generation) {
  if (!isCurrent(generation)) {
    return std::nullopt;
  }
  return std::exchange(link_, std::nullopt);
}

std::optional<DshWebConnection::Link> DshWebConnection::drop() {
  ++generation_;
  return std::exchange(link_, std::nullopt);
}

Awaitable<void> DshWebConnection::shutdown() {
  auto self = shared_from_this();
  co_await tasks_.shutdown();
}

Awaitable<void> DshWebConnection::pingIfDue() {
  auto self = shared_from_this();
  if (!link_ || now() - lastPing_ < ping_) {
    co_return;
  }
  const Link link = *link_;
  lastPing_ = now();
  bool pinged = true;
  try {
    auto mux = link.mux;
    co_await mux->ping();
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
    connectionLog().info(LogMessage()
                         << "web ping failed: "
                         << logPublic(acp::AcpConnector::logCategory(std::current_exception())));
    pinged = false;
  }
  if (!pinged) {
    auto lost = callbacks_.onLost;
    co_await lost(link.generation);
  }
}

Awaitable<void> DshWebConnection::connect() {
  auto self = shared_from_this();
  while (connecting_) {
    auto attempt = connecting_;
    co_await attempt.join();
    if (connecting_ && connecting_.isFinished()) {
      connecting_ = TaskHandle();
    }
  }
  if (link_ || !isRunning()) {
    co_return;
  }
  auto job = [self]() -> Awaitable<void> {
    try {
      co_await self->attempt();
    } catch (...) {
      if (!isCancellation(std::current_exception())) {
        connectionLog().error(
            LogMessage() << "dsh web attempt failed: "
                         << logPublic(acp::AcpConnector::logCategory(std::current_exception())));
      }
    }
    self->connecting_ = TaskHandle();
  };
  connecting_ = tasks_.spawn(executor_, std::move(job), "dsh web connect");
  auto attempt = connecting_;
  co_await attempt.join();
}

Awaitable<void> DshWebConnection::attempt() {
  auto self = shared_from_this();
  if (link_ || !isRunning()) {
    co_return;
  }
  auto paths = paths_;
  auto listing = listing_;
  auto find = [paths, listing] {
    return listing ? DshWebLocator::locate(paths, *listing) : std::vector<DshWebInstance>{};
  };
  auto instances = co_await runBlocking(std::move(find));
  if (instances.empty()) {
    authProblem_.reset();
    co_return;
  }
  auto secret = loadSecret_ ? loadSecret_(paths_) : std::nullopt;
  if (!secret) {
    authProblem_ = missingKeyText;
    nextAttempt_ = now() + authRetry_;
    co_return;
  }
  bool refused = false;
  for (const auto &instance : instances) {
    for (const auto &endpoint : instance.endpoints()) {
      auto result = co_await attach(endpoint, instance.pid, instance.isDesktopHost, *secret);
      if (result == AttachResult::attached) {
        authProblem_.reset();
        co_return;
      }
      if (result == AttachResult::unauthorized) {
        if (link_) {
          co_return;
        }
        refused = true;
      }
    }
  }
  if (refused) {
    authProblem_ = loginRefusedText;
    nextAttempt_ = now() + authRetry_;
  }
}

Awaitable<DshWebConnection::AttachResult> DshWebConnection::attach(DshWebEndpoint endpoint,
                                                                   std::int32_t pid,
                                                                   bool isDesktopHost,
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
  const std::int64_t generation = ++generation_;
  OneShot<std::string> ready;
  std::weak_ptr<DshWebConnection> weak = self;
  tasks_.spawn(executor_, consumeEvents(weak, *events, generation, ready), "dsh events");
  auto timeoutJob = [clock, ready, wait = readyTimeout_]() -> Awaitable<void> {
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
  if (generation_ != generation || link_ || !isRunning()) {
    mux->close();
    co_return AttachResult::failed;
  }
  link_ = Link{generation, pid, client, mux, *clientId, isDesktopHost};
  mux->setOnClose([weak, generation]() -> Awaitable<void> {
    if (auto connection = weak.lock()) {
      auto lost = connection->callbacks_.onLost;
      co_await lost(generation);
    }
  });
  auto attached = callbacks_.onAttached;
  const Link made = *link_;
  const AttachResult result = co_await attached(made);
  if (result == AttachResult::attached) {
    lastPing_ = now();
  }
  co_return result;
}

Awaitable<void> DshWebConnection::consumeEvents(std::weak_ptr<DshWebConnection> weak,
                                                DshWebStream stream, std::int64_t generation,
                                                OneShot<std::string> ready) {
  auto handle = [&](std::shared_ptr<DshWebConnection> self, JSONValue item) -> Awaitable<void> {
    auto frame = DshEventsFrame::fromJSON(item);
    if (const auto *hello = std::get_if<DshEventsFrame::Ready>(&frame.value)) {
      ready.resume(hello->clientId);
      co_return;
    }
    auto onEvents = self->callbacks_.onEvents;
    co_await onEvents(std::move(frame), generation);
  };
  try {
    if (!co_await forEachWhileAlive(stream, weak, handle)) {
      co_return;
    }
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      ready.resumeThrowing(DshWebError::disconnected());
      co_return;
    }
  }
  ready.resumeThrowing(DshWebError::disconnected());
  if (auto self = weak.lock()) {
    auto lost = self->callbacks_.onLost;
    co_await lost(generation);
  }
}

} // namespace kestro::dsh
