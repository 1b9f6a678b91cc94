#include "agent_core/previews/PreviewTunnel.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/Async.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/net/KeepAlive.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

const PlatformLogger &tunnelLog() {
  static const PlatformLogger log = PlatformLogger::agent("preview-tunnel");
  return log;
}

// Sends a handler's frames on the one connection it was made for.
class ConnectionSink : public PreviewFrameSink {
public:
  explicit ConnectionSink(std::shared_ptr<PreviewTunnelConnection> connection)
      : connection_(std::move(connection)) {}

  Awaitable<bool> send(PreviewTunnelFrame frame) override {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = frame.encoded();
    } catch (const std::exception &error) {
      const std::string text = error.what();
      tunnelLog().error(LogMessage() << "隧道帧编码失败：" << logPublic(text));
      co_return false;
    }
    try {
      co_await connection_->send(std::move(bytes));
    } catch (...) {
      co_return false;
    }
    co_return true;
  }

private:
  std::shared_ptr<PreviewTunnelConnection> connection_;
};

Awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

PreviewTunnel::PreviewTunnel(Executor executor, std::string previewId, WallTime expiresAt,
                             EndpointFunction endpoint,
                             std::shared_ptr<PreviewTunnelTransport> transport,
                             std::shared_ptr<Clock> clock, Configuration configuration,
                             HandlerFactory makeHandler, Observer observer)
    : executor_(std::move(executor)), previewId_(std::move(previewId)), expiresAt_(expiresAt),
      endpoint_(std::move(endpoint)), transport_(std::move(transport)), clock_(std::move(clock)),
      configuration_(configuration), makeHandler_(std::move(makeHandler)),
      observer_(std::move(observer)) {}

std::shared_ptr<PreviewTunnel>
PreviewTunnel::create(Executor executor, std::string previewId, WallTime expiresAt,
                      EndpointFunction endpoint, std::shared_ptr<PreviewTunnelTransport> transport,
                      std::shared_ptr<Clock> clock, Configuration configuration,
                      HandlerFactory makeHandler, Observer observer) {
  return std::shared_ptr<PreviewTunnel>(
      new PreviewTunnel(std::move(executor), std::move(previewId), expiresAt, std::move(endpoint),
                        std::move(transport), std::move(clock), configuration,
                        std::move(makeHandler), std::move(observer)));
}

std::string PreviewTunnel::describe(State state) {
  switch (state.kind) {
  case State::Kind::idle:
    return "idle";
  case State::Kind::connecting:
    return "connecting";
  case State::Kind::connected:
    return "connected";
  case State::Kind::disconnected:
    return "disconnected";
  case State::Kind::ended:
    break;
  }
  switch (state.reason) {
  case EndReason::stopped:
    return "ended(stopped)";
  case EndReason::expired:
    return "ended(expired)";
  case EndReason::replaced:
    return "ended(replaced)";
  case EndReason::revoked:
    return "ended(revoked)";
  case EndReason::gone:
    break;
  }
  return "ended(gone)";
}

void PreviewTunnel::start() {
  if (runTask_ || state_.isEnded()) {
    return;
  }
  std::weak_ptr<PreviewTunnel> weak = weak_from_this();
  runTask_ = spawnTask(executor_, run(weak), "preview-tunnel");
}

void PreviewTunnel::setState(State state) {
  if (state_.isEnded() || state == state_) {
    return;
  }
  state_ = state;
  if (state.kind == State::Kind::connected || state.isEnded()) {
    for (auto &[id, waiter] : std::exchange(settleWaiters_, {})) {
      waiter.resume(state);
    }
  }
  if (observer_) {
    observer_(state);
  }
}

void PreviewTunnel::tearDown() {
  pingTask_.cancel();
  pingTask_ = {};
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
}

Awaitable<void> PreviewTunnel::run(std::weak_ptr<PreviewTunnel> weak) {
  auto self = weak.lock();
  if (!self) {
    co_return;
  }
  // Cancellation (from stop) interrupts the wait in progress; the loop then sees the ended
  // state and leaves, while the clean-up still awaits the handler's shutdown.
  co_await asio::this_coro::throw_if_cancelled(false);
  Duration backoff = self->configuration_.initialBackoff;
  for (;;) {
    const bool stopping = co_await cancelled();
    if (stopping || self->state_.isEnded()) {
      break;
    }
    if (self->clock_->wallNow() >= self->expiresAt_) {
      self->setState(State::ended(EndReason::expired));
      break;
    }
    self->setState(State::connecting());
    const Served served = co_await serve(self);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);
    if (self->state_.isEnded()) {
      break;
    }
    if (served.outcome == Outcome::ended) {
      self->setState(State::ended(served.reason));
      continue;
    }
    const Duration delay =
        served.outcome == Outcome::dropped ? self->configuration_.initialBackoff : backoff;
    self->setState(State::disconnected());
    const auto left =
        std::chrono::duration_cast<Duration>(self->expiresAt_ - self->clock_->wallNow());
    try {
      co_await self->clock_->sleepFor(std::min(delay, std::max(left, Duration::zero())));
    } catch (...) {
      if (!isCancellation(std::current_exception())) {
        throw;
      }
      break;
    }
    backoff = std::min(delay * 2, self->configuration_.maxBackoff);
  }
  self->tearDown();
}

Awaitable<PreviewTunnel::Served> PreviewTunnel::serve(std::shared_ptr<PreviewTunnel> self) {
  std::optional<PreviewTunnelEndpoint> endpoint;
  try {
    endpoint = co_await self->endpoint_();
  } catch (...) {
    co_return Served{Outcome::failed};
  }
  if (!endpoint) {
    co_return Served{Outcome::ended, EndReason::revoked};
  }
  std::shared_ptr<PreviewTunnelConnection> connection;
  try {
    connection = co_await self->transport_->connect(endpoint->url, endpoint->headers);
  } catch (const WebSocketHandshakeFailed &failure) {
    const auto status = failure.status();
    if (status == 401) {
      co_return Served{Outcome::ended, EndReason::revoked};
    }
    if (status == 403 || status == 404 || status == 410) {
      co_return Served{Outcome::ended, EndReason::gone};
    }
    co_return Served{Outcome::failed};
  } catch (...) {
    co_return Served{Outcome::failed};
  }
  const bool stoppedMeanwhile = co_await cancelled();
  if (stoppedMeanwhile || self->state_.isEnded()) {
    connection->close();
    co_return Served{Outcome::dropped};
  }

  auto sink = std::make_shared<ConnectionSink>(connection);
  std::shared_ptr<PreviewTunnelHandler> handler = self->makeHandler_(sink);
  self->connection_ = connection;
  self->handler_ = handler;
  self->setState(State::connected());
  self->pingTask_.cancel();
  self->pingTask_ = spawnTask(self->executor_,
                              pingLoop(connection, self->clock_, self->configuration_.pingInterval),
                              "preview-tunnel-ping");

  Served served{Outcome::dropped};
  for (;;) {
    const bool stopping = co_await cancelled();
    if (stopping) {
      break;
    }
    std::vector<std::uint8_t> message;
    try {
      message = co_await connection->receive();
    } catch (const WebSocketClosed &closed) {
      if (closed.code() == closeCodeReplaced) {
        served = {Outcome::ended, EndReason::replaced};
      } else if (closed.code() == closeCodeRevoked) {
        served = {Outcome::ended, EndReason::revoked};
      }
      break;
    } catch (...) {
      break;
    }
    std::optional<PreviewTunnelFrame> frame;
    try {
      frame = PreviewTunnelFrame::decode(message);
    } catch (const std::exception &error) {
      const std::string text = error.what();
      tunnelLog().error(LogMessage() << "丢弃无法解码的隧道帧：" << logPublic(text));
      continue;
    }
    try {
      co_await handler->receive(std::move(*frame));
    } catch (...) {
      if (isCancellation(std::current_exception())) {
        break;
      }
      tunnelLog().error(LogMessage() << "tunnel handler failed on a frame: "
                                     << logPrivate(describeForLog(std::current_exception())));
    }
  }

  // Clean-up runs to its end even when the tunnel is being stopped: the handler's shutdown is
  // what stop() waits for.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  self->pingTask_.cancel();
  self->pingTask_ = {};
  connection->close();
  if (self->connection_ == connection) {
    self->connection_.reset();
  }
  if (auto current = std::exchange(self->handler_, nullptr)) {
    try {
      co_await current->shutdown();
    } catch (...) {
      tunnelLog().error(LogMessage() << "tunnel handler failed to shut down: "
                                     << logPrivate(describeForLog(std::current_exception())));
    }
  }
  co_return served;
}

Awaitable<void> PreviewTunnel::pingLoop(std::shared_ptr<PreviewTunnelConnection> connection,
                                        std::shared_ptr<Clock> clock, Duration interval) {
  KeepAlive plan{.interval = interval};
  auto ping = [connection] { return connection->sendPing(); };
  co_await keepAlive(std::move(clock), std::move(plan), std::move(ping));
}

Awaitable<void> PreviewTunnel::stop() {
  auto self = shared_from_this();
  TaskHandle run = runTask_;
  if (!state_.isEnded()) {
    setState(State::ended(EndReason::stopped));
  }
  runTask_.cancel();
  pingTask_.cancel();
  if (connection_) {
    connection_->close();
  }
  if (run) {
    co_await run.join();
  }
  if (auto handler = std::exchange(self->handler_, nullptr)) {
    co_await handler->shutdown();
  }
}

Awaitable<PreviewTunnel::State> PreviewTunnel::waitUntilSettled(Duration timeout) {
  auto self = shared_from_this();
  if (state_.kind == State::Kind::connected || state_.isEnded()) {
    co_return state_;
  }
  const std::uint64_t id = ++nextWaiterId_;
  OneShot<State> waiter;
  settleWaiters_.emplace(id, waiter);
  std::optional<State> settled;
  try {
    settled = co_await withTimeout(*clock_, waiter.value(), timeout);
  } catch (...) {
    // A cancelled caller gets the state of the moment.
  }
  self->settleWaiters_.erase(id);
  co_return settled.value_or(self->state_);
}

} // namespace kestro
