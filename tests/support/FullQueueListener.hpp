#pragma once

// A listener that never accepts, with its queue of waiting connections full: a server whose
// accepting stopped (a process stopped with SIGSTOP fills it with its clients' polls).

#include <filesystem>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace kestro::testing {

struct ListenerWithAFullQueue {
  using local = boost::asio::local::stream_protocol;

  explicit ListenerWithAFullQueue(const std::filesystem::path &path) : acceptor(io) {
    acceptor.open();
    acceptor.bind(path.native());
    acceptor.listen(0);
    // Linux takes waiting connections up to the backlog and one more, then refuses the next
    // with EAGAIN (which Asio reports as connected, without a peer).
    for (int tried = 0; tried < 64; ++tried) {
      local::socket socket(io);
      socket.open();
      socket.non_blocking(true);
      boost::system::error_code ec;
      socket.connect(path.native(), ec);
      if (!ec) {
        socket.remote_endpoint(ec);
      }
      if (ec) {
        break;
      }
      waiting.push_back(std::move(socket));
    }
  }

  // Takes the waiting connections off the queue: the listener has room again.
  void takeWaiting() {
    for (std::size_t index = 0; index < waiting.size(); ++index) {
      taken.push_back(acceptor.accept());
    }
  }

  boost::asio::io_context io;
  local::acceptor acceptor;
  std::vector<local::socket> waiting;
  std::vector<local::socket> taken;
};

} // namespace kestro::testing
