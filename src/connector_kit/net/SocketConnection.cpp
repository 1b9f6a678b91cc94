/*
 * Carries one exchange over a socket: chunks are read, one response is written, and `cancel` ends
 * the connection. `open_` says whether callers may still use it and `handleClosed_` whether the
 * socket itself is gone; between the two lies the drain that follows a finished response. A single
 * discarding reader serves both the watch on a held request and the drain. The coroutines keep a
 * shared pointer to the connection, so it must be owned by one before they are called.
 */
#include "connector_kit/net/SocketConnection.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "async/Timeout.hpp"
#include "connector_kit/net/LoopbackSocket.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
const int connectionAborted = static_cast<int>(std::errc::connection_aborted);
}

SocketConnection::SocketConnection(tcp::socket socket, std::function<void()> onCancel,
                                   std::shared_ptr<Clock> clock,
                                   std::function<void(std::size_t)> onReceived)
    : socket_(std::move(socket)), onCancel_(std::move(onCancel)),
      clock_(Clock::required(std::move(clock), "SocketConnection")),
      onReceived_(std::move(onReceived)) {}

Awaitable<std::optional<ReceivedChunk>> SocketConnection::receiveChunk() {
  auto self = shared_from_this();
  if (!open_) {
    throw System::Failure("recv", connectionAborted);
  }
  if (peerClosed_) {
    co_return std::nullopt;
  }
  std::string buffer(LoopbackSocket::receiveSize, '\0');
  boost::system::error_code ec;
  std::size_t received = co_await socket_.async_read_some(
      asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (received > 0 && onReceived_) {
    onReceived_(received);
  }
  if (!ec) {
    buffer.resize(received);
    co_return ReceivedChunk{std::move(buffer), false};
  }
  if (ec == asio::error::eof) {
    peerClosed_ = true;
    co_return std::nullopt;
  }
  // `cancel` may close the socket under a waiting read, which then ends with `operation_aborted`;
  // the caller sees the same error as on later calls.
  if (ec == asio::error::operation_aborted || !open_) {
    throw System::Failure("recv", connectionAborted);
  }
  throw System::Failure("recv", ec.value());
}

Awaitable<void> SocketConnection::sendFinal(std::string bytes) {
  auto self = shared_from_this();
  if (!open_) {
    co_return;
  }
  // A client that does not read its response gets 30 seconds. The time-out cancels the write
  // as a whole, so the cancellation also holds between its partial writes.
  boost::system::error_code ec;
  // `bytes` and `ec` live in this coroutine's frame, so they stay valid while the write is
  // suspended.
  auto writing = asio::async_write(self->socket_, asio::buffer(bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_await withTimeout(*self->clock_, std::move(writing), LoopbackSocket::sendTimeLimit);
  // The handle may have been closed during the wait. Shutting only the sending side marks the end
  // of the response and leaves the receiving side open for the drain.
  if (!self->handleClosed_) {
    boost::system::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  self->writeShut_ = true;
}

void SocketConnection::watchForDisconnect(std::shared_ptr<HookHold> hold) {
  if (!hold) {
    return;
  }
  // No reader would notice the client leaving any more, so the hold is given up at once.
  if (!open_ || peerClosed_) {
    hold->abandon();
    return;
  }
  watched_ = std::move(hold);
  startReader();
}

void SocketConnection::cancel() {
  if (!open_) {
    return;
  }
  open_ = false;
  // Taken out before it runs, and with `open_` already false, so a callback that calls `cancel`
  // again returns at once.
  auto callback = std::exchange(onCancel_, nullptr);
  const bool orderly = writeShut_ && !peerClosed_;
  if (callback) {
    callback();
  }
  if (!orderly) {
    closeHandle();
    return;
  }
  // Closing a socket with unread input can make TCP send a reset, which may cost the client the
  // rest of the response. The flag is set before `startReader`, because a reader still running
  // from the watch is reused and checks it when it ends.
  draining_ = true;
  auto self = shared_from_this();
  auto deadline = [self]() -> Awaitable<void> {
    co_await self->clock_->sleepFor(LoopbackSocket::drainTime);
    self->closeHandle();
  };
  drainDeadline_ = spawnTask(socket_.get_executor(), std::move(deadline), "hookserver drain");
  startReader();
}

void SocketConnection::startReader() {
  if (readerRunning_ || handleClosed_) {
    return;
  }
  readerRunning_ = true;
  loops_.spawn(socket_.get_executor(), discardLoop(shared_from_this()), "hookserver read");
}

// The one reader while a request is held and while draining: whatever arrives is dropped,
// and the end of the stream or an error means the client is gone.
Awaitable<void> SocketConnection::discardLoop(std::shared_ptr<SocketConnection> self) {
  std::string scratch(LoopbackSocket::receiveSize, '\0');
  while (true) {
    boost::system::error_code ec;
    std::size_t received = co_await self->socket_.async_read_some(
        asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (received > 0 && self->onReceived_) {
      self->onReceived_(received);
    }
    if (!ec) {
      continue;
    }
    if (ec == asio::error::eof) {
      self->peerClosed_ = true;
    }
    break;
  }
  self->readerRunning_ = false;
  if (auto hold = std::exchange(self->watched_, nullptr)) {
    hold->abandon();
  }
  if (self->draining_) {
    self->closeHandle();
  }
}

// The drain deadline and the reader can both arrive here. The first one closes the socket and
// cancels the other; the second finds the flag set and returns.
void SocketConnection::closeHandle() {
  if (handleClosed_) {
    return;
  }
  handleClosed_ = true;
  drainDeadline_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  loops_.cancel();
}

} // namespace kestro
