#pragma once

// The listening socket of the loopback HTTP server and its accept loop on the executor.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"

namespace kestro {

class SocketListener : public std::enable_shared_from_this<SocketListener> {
public:
  // Receives each accepted socket with its peer's address text.
  using AcceptCallback = std::function<void(boost::asio::ip::tcp::socket, std::string peer)>;

  // Binds and listens (LoopbackSocket::makeListener); throws System::Failure.
  static std::shared_ptr<SocketListener> make(const Executor &executor, std::uint16_t port,
                                              int backlog, AcceptCallback onAccept,
                                              std::shared_ptr<Clock> clock);

  std::uint16_t port() const { return port_; }
  // Starts accepting, once; nothing after `cancel`.
  void start();
  // Stops accepting and closes the listening socket. Harmless when repeated.
  void cancel();
  bool isCancelled() const { return cancelled_; }

  struct Private;
  SocketListener(Private, boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port,
                 AcceptCallback onAccept, std::shared_ptr<Clock> clock);

private:
  static Awaitable<void> acceptLoop(std::shared_ptr<SocketListener> self);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  AcceptCallback onAccept_;
  std::shared_ptr<Clock> clock_;
  bool started_ = false;
  bool cancelled_ = false;
  TaskHandle loop_;
};

} // namespace kestro
