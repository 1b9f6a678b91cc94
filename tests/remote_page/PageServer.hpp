#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for browser tests: every request is recorded and answered
// by the test's handler, each connection on a thread of its own. A reply may instead stream its
// body in pieces and then close the connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::testing {

class PageServer {
public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };

  // Writes one piece of a streamed body; false once the connection or the server is gone.
  using Write = std::function<bool(std::string_view piece)>;

  struct Reply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
    // When set, a 200 answer whose body this function writes; the connection closes after it.
    std::function<void(const Write &write)> stream;
  };

  using Handler = std::function<Reply(const Request &)>;

  explicit PageServer(Handler handler);
  ~PageServer();
  PageServer(const PageServer &) = delete;
  PageServer &operator=(const PageServer &) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

  std::vector<Request> requests() const;
  // Waits until the recorded requests satisfy `done`; false after `timeout`.
  bool waitFor(const std::function<bool(const std::vector<Request> &)> &done,
               std::chrono::milliseconds timeout);
  // Sleeps up to `duration`; true when the server is stopping (a streaming reply then ends).
  bool sleepUnlessStopping(std::chrono::milliseconds duration);

  void stop();

private:
  struct State;
  void acceptLoop();
  void serve(std::shared_ptr<void> socket);

  Handler handler_;
  std::uint16_t port_ = 0;
  std::unique_ptr<State> state_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> openSockets_;
  bool stopping_ = false;
  std::thread acceptor_;
};

} // namespace kestro::testing
