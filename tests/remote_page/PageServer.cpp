/*
 * Accepts loopback HTTP connections on one thread and serves each on a further thread, which reads
 * requests in a loop, records them and passes them to the handler for an answer. mutex_ guards the
 * recorded requests, the connection threads, the open descriptors and the stopping flag. changed_
 * wakes waiters both when a request is recorded and when stopping starts. Stopping sets the flag,
 * shuts the open sockets down to end blocked reads, then joins the accept thread before the
 * connection threads.
 */
#include "remote_page/PageServer.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kestro::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct PageServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

PageServer::PageServer(Handler handler)
    : handler_(std::move(handler)), state_(std::make_unique<State>()) {
  auto &acceptor = state_->acceptor;
  // Port 0 lets the system pick a free port, so the number can be read back only after bind. The
  // accept thread starts last, when the acceptor is listening and port_ is set.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  acceptor.non_blocking(true);
  port_ = acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

PageServer::~PageServer() { stop(); }

std::string PageServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void PageServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
    }
    auto socket = std::make_shared<tcp::socket>(state_->io);
    boost::system::error_code error;
    state_->acceptor.accept(*socket, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (error) {
      continue;
    }
    socket->non_blocking(false, error);
    // The flag is looked at again under the lock that registers the socket. Otherwise a connection
    // accepted while stop() runs could be added after its shutdown pass, and joining its thread
    // could block on a read.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    openSockets_.push_back(socket->native_handle());
    connections_.emplace_back([this, socket] { serve(socket); });
  }
}

void PageServer::serve(std::shared_ptr<void> handle) {
  auto &socket = *std::static_pointer_cast<tcp::socket>(handle);
  boost::beast::flat_buffer buffer;
  boost::system::error_code error;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    if (error) {
      break;
    }
    Request recorded{std::string(request.method_string()), std::string(request.target()),
                     request.body()};
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so waitFor() can see a request whose answer is still
      // being produced.
      requests_.push_back(recorded);
    }
    changed_.notify_all();
    Reply reply = handler_(recorded);
    if (reply.stream) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), error);
      if (!error) {
        reply.stream([&](std::string_view piece) {
          boost::system::error_code writeError;
          asio::write(socket, asio::buffer(piece.data(), piece.size()), writeError);
          std::lock_guard lock(mutex_);
          return !writeError && !stopping_;
        });
      }
      break;
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                               request.version()};
    response.set(http::field::content_type, reply.contentType);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(reply.body);
    response.prepare_payload();
    http::write(socket, response, error);
    if (error || !response.keep_alive()) {
      break;
    }
  }
  socket.shutdown(tcp::socket::shutdown_both, error);
  // The descriptor leaves the list before the socket is closed, so stop() cannot shut down a
  // number the system has already reused.
  std::lock_guard lock(mutex_);
  openSockets_.erase(std::remove(openSockets_.begin(), openSockets_.end(), socket.native_handle()),
                     openSockets_.end());
}

std::vector<PageServer::Request> PageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool PageServer::waitFor(const std::function<bool(const std::vector<Request> &)> &done,
                         std::chrono::milliseconds timeout) {
  // `done` runs with mutex_ held, so it must not call requests(), which locks the same mutex.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

bool PageServer::sleepUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void PageServer::stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
    // Unblocks the connection threads' reads; the sockets are closed by their own threads.
    for (int fd : openSockets_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  acceptor_.join();
  {
    // With the accept thread joined, no connection can be added any more. The joins happen outside
    // the lock because serve() needs the mutex to finish.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto &thread : connections) {
    thread.join();
  }
}

} // namespace kestro::testing
