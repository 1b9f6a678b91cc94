#include "connector_kit/net/BeastWebSocketSession.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>

#include "async/Timeout.hpp"

#include "util/Text.hpp"

namespace kestro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace beast_detail {

boost::system::system_error cancellation() {
  return boost::system::system_error(asio::error::operation_aborted);
}

Awaitable<void> Waiters::wait() {
  OneShot<void> box;
  boxes_.push_back(box);
  co_await box.value();
}

void Waiters::notify() {
  auto boxes = std::exchange(boxes_, {});
  for (const auto &box : boxes) {
    box.resume();
  }
}

} // namespace beast_detail

using beast_detail::cancellation;
using Session = BeastWebSocket::Session;

Session::Session(Strand strand, BeastWebSocketOptions options)
    : strand_(strand), options_(std::move(options)),
      clock_(Clock::required(options_.clock, "BeastWebSocket")),
      maxMessageSize_(options_.maxMessageSize), resolver_(strand) {}

// Every way out of a session ends its sleeps first: a failed or cancelled handshake disarms
// the watchdog, and an open connection is torn down (tearDownNow) before it goes.
Session::~Session() = default;

// ---- Opening ---------------------------------------------------------------------------------

Awaitable<void> Session::open(std::shared_ptr<Session> self, Target target,
                              WebSocketHeaders headers) {
  co_await asio::this_coro::throw_if_cancelled(false);
  OneShot<void> outcome;
  self->loops_.spawn(self->strand_,
                     runHandshake(self, std::move(target), std::move(headers), outcome),
                     "websocket handshake");
  const bool cancelledEarly = co_await isCancelled();
  std::exception_ptr failure;
  if (!cancelledEarly) {
    try {
      co_await outcome.value();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const bool cancelledLate = co_await isCancelled();
  if (self->cancelled_ || cancelledEarly || cancelledLate) {
    // The handshake still running ends on the closed socket; its outcome is dropped.
    self->cancelled_ = true;
    self->disarmWatchdog();
    self->abortHandshake();
    throw cancellation();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  self->lastPong_ = self->clock_->now();
  self->loops_.spawn(self->strand_, readLoop(self), "websocket read");
  self->startKeepAlive();
}

Awaitable<void> Session::runHandshake(std::shared_ptr<Session> self, Target target,
                                      WebSocketHeaders headers, OneShot<void> outcome) {
  try {
    co_await self->handshake(std::move(target), std::move(headers));
    outcome.resume();
  } catch (...) {
    outcome.resumeThrowing(std::current_exception());
  }
}

void Session::armWatchdog() {
  if (cancelled_) {
    // The caller of a handshake gave up while a step was finishing: no further step.
    throw cancellation();
  }
  watchdog_.cancel();
  const auto generation = ++watchdogGeneration_;
  watchdog_ = timers_.spawn(strand_, expireStep(weak_from_this(), generation), "websocket step");
}

void Session::disarmWatchdog() {
  ++watchdogGeneration_;
  watchdog_.cancel();
}

Awaitable<void> Session::expireStep(std::weak_ptr<Session> weak, std::uint64_t generation) {
  std::shared_ptr<Clock> clock;
  Duration limit{};
  if (auto self = weak.lock()) {
    clock = self->clock_;
    limit = self->options_.handshakeTimeout;
  } else {
    co_return;
  }
  co_await clock->sleepFor(limit);
  auto self = weak.lock();
  if (!self || self->watchdogGeneration_ != generation) {
    co_return;
  }
  self->timedOut_ = true;
  self->abortHandshake();
}

void Session::abortHandshake() {
  resolver_.cancel();
  teardown();
}

void Session::failStep(const char *step, beast::error_code ec) {
  disarmWatchdog();
  if (cancelled_) {
    throw cancellation();
  }
  const std::error_code reported =
      timedOut_ ? std::make_error_code(std::errc::timed_out) : std::error_code(ec);
  throw WebSocketHandshakeFailed(std::nullopt,
                                 std::make_exception_ptr(WebSocketIOError(step, reported)));
}

// ---- Sending, receiving, pings -----------------------------------------------------------------

Awaitable<void> Session::send(std::shared_ptr<Session> self, std::string bytes, bool text) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (self->closeQueued_ || self->torn_) {
    throw WebSocketClosed(1006, "");
  }
  auto op = self->enqueue(text ? WriteOp::Kind::text : WriteOp::Kind::binary, std::move(bytes));
  OneShot<void> done = op->done;
  try {
    co_await done.value();
  } catch (const boost::system::system_error &) {
    op->abandoned = true; // a cancelled send that has not started is dropped
    throw;
  }
}

Awaitable<void> Session::receiveSome(std::shared_ptr<Session> self,
                                     std::shared_ptr<beast_detail::Taken> into) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (self->closeCalled_) {
      throw WebSocketClosed(1006, "");
    }
    if (!self->inbox_.empty()) {
      std::size_t moved = 0;
      {
        const std::lock_guard<std::mutex> held(into->lock);
        do {
          Message &message = self->inbox_.front();
          moved += message.bytes.size();
          into->messages.push_back(std::move(message));
          self->inbox_.pop_front();
        } while (!self->inbox_.empty() &&
                 moved + self->inbox_.front().bytes.size() <= beast_detail::takenBytes);
      }
      self->inboxBytes_ -= moved;
      self->inboxDrained_.notify();
      co_return;
    }
    if (self->readEnd_) {
      // The end is reported once; afterwards the connection is simply gone.
      auto end = std::exchange(self->readEnd_, std::make_exception_ptr(WebSocketClosed(1006, "")));
      std::rethrow_exception(end);
    }
    co_await self->inboxChanged_.wait();
  }
}

Awaitable<void> Session::ping(std::shared_ptr<Session> self, std::chrono::milliseconds timeout) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (self->closed_ || self->closeQueued_ || self->torn_) {
    throw WebSocketClosed(1006, "");
  }
  if (self->readEnded_) {
    throw WebSocketIOError("ping", std::make_error_code(std::errc::not_connected));
  }
  auto op = self->enqueue(WriteOp::Kind::ping, {});
  OneShot<void> outcome = op->done;
  self->pongWaiters_.push_back(outcome);
  std::exception_ptr failure;
  try {
    auto pong = outcome.value();
    const bool answered = co_await withTimeout(*self->clock_, std::move(pong), timeout);
    if (!answered) {
      throw WebSocketIOError("ping", std::make_error_code(std::errc::timed_out));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    op->abandoned = true;
    std::rethrow_exception(failure);
  }
}

void Session::pongReceived() {
  lastPong_ = clock_->now();
  settlePongWaiters(nullptr);
}

// With a keep-alive interval, a ping goes out once an interval has passed since the peer last
// answered one, and the connection counts as dead after two without an answer. Only a pong
// proves the peer still reads: a peer that goes on sending while it reads nothing (its read side
// closed, its reader stuck) answers no ping. The time-out runs from when the ping was due, also
// while it waits behind a write that does not go out.
void Session::startKeepAlive() {
  if (options_.keepAliveInterval.count() > 0) {
    timers_.spawn(strand_, keepAlive(weak_from_this()), "websocket keep-alive");
  }
}

Awaitable<void> Session::keepAlive(std::weak_ptr<Session> weak) {
  std::shared_ptr<Clock> clock;
  Duration interval{};
  if (auto self = weak.lock()) {
    clock = self->clock_;
    interval = self->options_.keepAliveInterval;
  }
  for (;;) {
    SteadyTime answered;
    if (auto self = weak.lock()) {
      answered = self->lastPong_;
    } else {
      co_return;
    }
    co_await clock->sleepUntil(answered + interval);
    if (auto self = weak.lock(); !self || self->torn_ || self->readEnded_) {
      co_return;
    } else if (self->lastPong_ != answered) {
      continue;
    } else if (!self->closeQueued_) {
      self->enqueue(WriteOp::Kind::ping, {});
    }
    co_await clock->sleepUntil(answered + 2 * interval);
    if (auto self = weak.lock(); !self || self->torn_ || self->readEnded_) {
      co_return;
    } else if (self->lastPong_ == answered) {
      self->endReading(std::make_exception_ptr(
          WebSocketIOError("receive", std::make_error_code(std::errc::timed_out))));
      self->tearDownNow();
      co_return;
    }
  }
}

// ---- Closing ---------------------------------------------------------------------------------

void Session::requestClose(std::optional<int> code, std::string reason) {
  closeCalled_ = true;
  const bool first = !closed_.exchange(true);
  asio::post(strand_, [self = shared_from_this(), first, code, reason = std::move(reason)] {
    if (first) {
      self->closeCode_ = code;
      self->closeReason_ = reason;
      self->enqueue(WriteOp::Kind::close, {});
      self->armCloseDeadline();
    }
    self->wakeEveryone();
  });
}

void Session::closingTeardownBegins() {
  teardownBegun_ = true;
  armCloseDeadline();
}

// Ends the connection if what close() still sends has not gone out in time; on the strand.
void Session::armCloseDeadline() {
  if (closeDeadlineArmed_ || torn_) {
    return;
  }
  closeDeadlineArmed_ = true;
  timers_.spawn(strand_, expireClose(weak_from_this()), "websocket close limit");
}

Awaitable<void> Session::expireClose(std::weak_ptr<Session> weak) {
  std::shared_ptr<Clock> clock;
  Duration limit{};
  if (auto self = weak.lock()) {
    clock = self->clock_;
    limit = self->options_.closeTimeout;
  } else {
    co_return;
  }
  co_await clock->sleepFor(limit);
  if (auto self = weak.lock(); self && !self->torn_) {
    self->tearDownNow();
  }
}

void Session::tearDownNow() {
  torn_ = true;
  timers_.cancel();
  watchdog_.cancel();
  resolver_.cancel();
  teardown();
  wakeEveryone();
  if (released_) {
    loops_.cancel();
  }
}

void Session::release() {
  const bool abort = !closeCalled_.exchange(true);
  if (abort) {
    closed_ = true;
  }
  // With the owner gone nobody reads what the loops would still report: once the socket is torn
  // down they are cancelled.
  asio::post(strand_, [self = shared_from_this(), abort] {
    self->released_ = true;
    if (abort) {
      self->tearDownNow();
    } else if (self->torn_) {
      self->loops_.cancel();
    }
  });
}

void Session::requestAbort() {
  closeCalled_ = true;
  closed_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->tearDownNow(); });
}

// ---- The write and read loops ------------------------------------------------------------------

std::shared_ptr<Session::WriteOp> Session::enqueue(WriteOp::Kind kind, std::string payload) {
  auto op = std::make_shared<WriteOp>(kind, std::move(payload));
  closeQueued_ = closeQueued_ || kind == WriteOp::Kind::close;
  writes_.push_back(op);
  if (!writerRunning_) {
    writerRunning_ = true;
    loops_.spawn(strand_, writeLoop(shared_from_this()), "websocket write");
  }
  return op;
}

Awaitable<void> Session::writeLoop(std::shared_ptr<Session> self) {
  while (!self->writes_.empty()) {
    auto op = std::move(self->writes_.front());
    self->writes_.pop_front();
    if (op->kind == WriteOp::Kind::close) {
      if (!self->torn_) {
        // The closing handshake is bounded like a step of the opening one.
        self->armWatchdog();
        co_await self->closeHandshake();
        self->disarmWatchdog();
      }
      self->tearDownNow();
      continue;
    }
    // (GCC 12 miscompiles co_await inside if conditions: results go to a variable first.)
    beast::error_code ec;
    const bool write = !op->abandoned && !self->torn_;
    if (write) {
      ec = co_await self->writeFrame(*op);
    }
    if (self->torn_) {
      op->done.resumeThrowing(WebSocketClosed(1006, ""));
    } else if (ec) {
      op->done.resumeThrowing(
          WebSocketIOError(op->kind == WriteOp::Kind::ping ? "ping" : "send", ec));
    } else if (op->kind != WriteOp::Kind::ping) {
      op->done.resume();
    }
  }
  self->writerRunning_ = false;
}

Awaitable<void> Session::readLoop(std::shared_ptr<Session> self) {
  std::string message;
  std::uint64_t limit = self->maxMessageSize_;
  for (;;) {
    while (!self->closed_ && !self->readEnded_ &&
           (self->inbox_.size() >= beast_detail::readAheadMessages ||
            self->inboxBytes_ >= beast_detail::readAheadBytes)) {
      co_await self->inboxDrained_.wait();
    }
    if (self->closeCalled_) {
      self->endReading(std::make_exception_ptr(WebSocketClosed(1006, "")));
      co_return;
    }
    Piece piece = co_await self->readPiece(message);
    if (piece.ec || self->closeCalled_) {
      self->endReading(self->readFailure(piece));
      co_return;
    }
    const bool tooBig = message.size() > limit &&
                        (!piece.messageDone ||
                         self->options_.sizeRule == BeastWebSocketOptions::SizeRule::wholeMessage);
    if (tooBig) {
      if (!self->closed_.exchange(true)) {
        self->enqueue(WriteOp::Kind::close, {});
      }
      self->endReading(std::make_exception_ptr(WebSocketClosed(1009, "message too big")));
      co_return;
    }
    if (piece.messageDone) {
      self->inboxBytes_ += message.size();
      self->inbox_.push_back(Message{std::move(message), piece.text});
      message = std::string();
      limit = self->maxMessageSize_;
      self->inboxChanged_.notify();
    }
  }
}

std::exception_ptr Session::readFailure(const Piece &piece) const {
  if (closeCalled_) {
    return std::make_exception_ptr(WebSocketClosed(1006, ""));
  }
  if (piece.ec == websocket::error::closed) {
    // A closing frame without a code reads as "no status received".
    const int code = piece.closeCode == 0 ? 1005 : piece.closeCode;
    return std::make_exception_ptr(WebSocketClosed(code, text::repairedUTF8(piece.closeReason)));
  }
  // Torn down here other than at the end of a closing handshake: the error is the closed
  // socket's, not the peer's.
  if (torn_ && !teardownBegun_) {
    return std::make_exception_ptr(WebSocketClosed(1006, ""));
  }
  return std::make_exception_ptr(WebSocketIOError("receive", piece.ec));
}

void Session::endReading(std::exception_ptr end) {
  if (readEnded_) {
    return;
  }
  readEnd_ = std::move(end);
  readEnded_ = true;
  inboxChanged_.notify();
  // No pong can come any more.
  settlePongWaiters(std::make_exception_ptr(
      WebSocketIOError("ping", std::make_error_code(std::errc::not_connected))));
}

void Session::settlePongWaiters(std::exception_ptr failure) {
  auto waiters = std::exchange(pongWaiters_, {});
  for (const auto &waiter : waiters) {
    if (failure) {
      waiter.resumeThrowing(failure);
    } else {
      waiter.resume();
    }
  }
}

void Session::wakeEveryone() {
  inboxChanged_.notify();
  inboxDrained_.notify();
  settlePongWaiters(std::make_exception_ptr(WebSocketClosed(1006, "")));
}

} // namespace kestro
