/*
 * Accepts connections and hands each socket to a callback with its peer's address. `make` binds at
 * once, so the port is known and a failure shows before `start`; `start` spawns the loop and
 * `cancel` ends it for good. The loop holds a shared pointer to the listener, so a started
 * listener lives until its loop ends.
 */
#include "connector_kit/net/SocketListener.hpp"

#include <boost/asio/redirect_error.hpp>

#include "connector_kit/net/LoopbackSocket.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
const PlatformLogger listenerLog = PlatformLogger::agent("hookserver");
}

// `make_shared` needs a public constructor; with this type left incomplete in the header, other
// code cannot create the argument and has to go through `make`.
struct SocketListener::Private {};

SocketListener::SocketListener(Private, tcp::acceptor acceptor, std::uint16_t port,
                               AcceptCallback onAccept, std::shared_ptr<Clock> clock)
    : acceptor_(std::move(acceptor)), port_(port), onAccept_(std::move(onAccept)),
      clock_(Clock::required(std::move(clock), "SocketListener")) {}

std::shared_ptr<SocketListener> SocketListener::make(const Executor &executor, std::uint16_t port,
                                                     int backlog, AcceptCallback onAccept,
                                                     std::shared_ptr<Clock> clock) {
  auto listening = LoopbackSocket::makeListener(executor, port, backlog);
  return std::make_shared<SocketListener>(Private{}, std::move(listening.acceptor), listening.port,
                                          std::move(onAccept), std::move(clock));
}

void SocketListener::start() {
  if (started_ || cancelled_) {
    return;
  }
  started_ = true;
  loop_ = spawnTask(acceptor_.get_executor(), acceptLoop(shared_from_this()), "hookserver accept");
}

void SocketListener::cancel() {
  if (cancelled_) {
    return;
  }
  // Set before the close, so that the accept it aborts finds the flag and leaves the loop without
  // logging an error.
  cancelled_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  loop_.cancel();
}

Awaitable<void> SocketListener::acceptLoop(std::shared_ptr<SocketListener> self) {
  bool failing = false;
  while (!self->cancelled_) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (self->cancelled_) {
      break;
    }
    if (!ec) {
      failing = false;
      // Answers go out at once, not held back for the caller's delayed acknowledgement.
      boost::system::error_code noDelayError;
      socket.set_option(tcp::no_delay(true), noDelayError);
      boost::system::error_code peerError;
      auto peer = socket.remote_endpoint(peerError);
      // The peer may already be gone; the callback then gets the socket with an empty address.
      std::string text = peerError ? std::string() : LoopbackSocket::describe(peer.address());
      self->onAccept_(std::move(socket), std::move(text));
      continue;
    }
    // A connection reset before it was taken, or an interrupted call: take the next one.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
      continue;
    }
    // Only the first failure in a run is logged, until an accept succeeds. The pause keeps a
    // lasting error, such as a lack of file descriptors, from spinning the loop.
    if (!failing) {
      listenerLog.error(LogMessage()
                        << "hook server accept failed (errno " << ec.value() << "); pausing");
    }
    failing = true;
    co_await self->clock_->sleepFor(LoopbackSocket::acceptPause);
  }
}

} // namespace kestro
