#pragma once

// A local web server with scripted answers, for the preview forwarder: it listens on
// 127.0.0.1, serves each connection on a thread of its own with blocking sockets, and records
// every request it parsed (with the connection it came on) and every connection the peer closed.
//
// Routes (request target without query):
//   /echo           200 "ok", HTTP/1.1 keep-alive
//   /redirect-local 302 to http://localhost:<port>/x ; /redirect-slashes to
//                   http://localhost:<port>//evil.example/x
//   /cookies        two Set-Cookie lines, the second holding two cookies and an Expires date
//   /informational  100 and 103 before a 200
//   /big?n=N        N bytes (byte i is i % 251), written without blocking; notes back-pressure;
//                   with "&pace=1" a pause of 5 ms after every 64 KiB
//   /stream         the head and 5 bytes of an endless body, then waits for the peer to go
//   /bad-framing    a head with both Content-Length and chunked framing
//   /cut            Content-Length 100, 10 bytes, then the connection closes
//   /overlong       200 "ok" kept alive, followed at once by a forged answer "forged"
//   /silent         closes the connection without answering
//   /page           a page whose script opens a WebSocket to /ws-echo (protocols chat.v1 and
//                   chat.v2), sends "ping" and shows "echo:<answer> protocol:<chosen>" (or
//                   "failed"), then reports that text as /report?<text>
//   /ws-echo        a WebSocket echo (upgrades only) that chooses chat.v2 when offered
//   anything else   404

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestro::testing {

class ScriptedHTTPServer {
public:
  struct Request {
    int connection = 0;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Every value of the header, any letter case.
    std::vector<std::string> values(const std::string &name) const;
  };

  ScriptedHTTPServer();
  ~ScriptedHTTPServer();
  ScriptedHTTPServer(const ScriptedHTTPServer &) = delete;
  ScriptedHTTPServer &operator=(const ScriptedHTTPServer &) = delete;

  int port() const { return port_; }
  std::vector<Request> requests() const;
  // What /page reported, waiting up to `bound` for it; nothing if it did not report in time.
  std::optional<std::string> pageReport(std::chrono::milliseconds bound) const;
  // Connections accepted so far, and those whose peer closed them.
  int connections() const { return connections_; }
  std::vector<int> closedByPeer() const;
  // Raw bytes of every connection that did not parse as a request (the rest is in requests()).
  std::vector<std::string> unparsed() const;
  // True once a /big write found the connection full; the bytes written until then.
  bool backPressured() const { return backPressured_; }
  std::size_t bigBytesWritten() const { return bigWritten_; }

private:
  void acceptLoop();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket, int number);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> backPressured_{false};
  std::atomic<std::size_t> bigWritten_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<int> closedByPeer_;
  std::vector<std::string> unparsed_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

} // namespace kestro::testing
