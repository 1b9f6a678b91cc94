#pragma once

// What the forwarder's table and the coroutine running one exchange share: the exchange's own
// state, and the pool of idle connections to the local server. Included only by the
// forwarder's sources.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "async/TaskHandle.hpp"

namespace kestro {

// Idle connections to the local server, and a count of those made.
struct LocalHTTPForwarder::Pool {
  using Socket = boost::asio::ip::tcp::socket;

  std::size_t limit = 16;
  std::size_t opened = 0;
  bool closed = false;
  std::deque<std::unique_ptr<Socket>> idle;

  std::unique_ptr<Socket> take() {
    while (!idle.empty()) {
      auto socket = std::move(idle.back());
      idle.pop_back();
      if (socket->is_open()) {
        return socket;
      }
    }
    return nullptr;
  }
  void put(std::unique_ptr<Socket> socket) {
    if (closed || idle.size() >= limit) {
      return;
    }
    idle.push_back(std::move(socket));
  }
  void close() {
    closed = true;
    for (auto &socket : idle) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    idle.clear();
  }
};

// One forwarded request. Its coroutine owns the socket while it runs; cancelling closes the
// socket, so a pending read or write ends at once and the connection is never reused.
struct LocalHTTPForwarder::Exchange {
  std::int64_t id = 0;
  TaskHandle task;
  bool cancelled = false;
  bool timedOut = false;
  boost::asio::ip::tcp::socket *socket = nullptr;
  // While the local server is being waited on: since when.
  std::optional<SteadyTime> waitingSince;
  SteadyTime deadline{};

  void closeSocket() {
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
  void cancel() {
    cancelled = true;
    closeSocket();
    task.cancel();
  }
};

} // namespace kestro
