#pragma once

// A small HTTP/1.1 and WebSocket server on 127.0.0.1 for the simulators. Everything runs on one
// executor: each connection is a coroutine, and a service object answers plain requests and
// takes over upgrade requests, which it may accept (with extra response headers) or refuse with
// any HTTP answer. Beast stays in the source file.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Async.hpp"

namespace kestro::sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  // The request target as sent ("/agent/uploads/x?since=3").
  std::string target;
  // The path's segments, percent-decoded, empty ones dropped.
  std::vector<std::string> segments;
  // The query's items, percent-decoded; a repeated name keeps its last value.
  std::map<std::string, std::string> query;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  // Every header line as received, in order.
  HeaderList rawHeaders;
  std::string body;

  std::optional<std::string> header(std::string_view lowerCaseName) const;
  // "/" followed by the segments joined with "/".
  std::string path() const;
};

// The body of an answer that is written as it comes, in chunks.
class ReplyStream {
public:
  virtual ~ReplyStream() = default;
  // The next piece; none at the end. A failure cuts the answer short: the connection closes
  // without the last chunk.
  virtual Awaitable<std::optional<std::string>> next() = 0;
  // The client went away before the end.
  virtual void abandon() = 0;
};

struct HttpReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // End the TCP connection without answering at all.
  bool drop = false;
  // When set, the body comes from here (chunked, the connection closed after it) and `body` is
  // not used. A HEAD request gets the head alone.
  std::shared_ptr<ReplyStream> stream{};

  static HttpReply json(int status, std::string body);
  static HttpReply bytes(int status, std::string body, std::string contentType);
  static HttpReply empty(int status);
  // A JSON object {"error": message}.
  static HttpReply error(int status, std::string_view message);
};

// One upgrade request and, once accepted, its WebSocket. Copies share the connection. Sends
// are queued and written in order by the connection itself, so any coroutine may send while
// another one receives.
class ServerWebSocket {
public:
  class Impl;
  explicit ServerWebSocket(std::shared_ptr<Impl> impl);

  const HttpRequest &request() const;

  // Completes the upgrade, adding these response headers; false when the client went away.
  Awaitable<bool> accept(HeaderList headers);
  // Answers the upgrade request with a plain HTTP answer and ends the connection.
  Awaitable<void> refuse(HttpReply reply);

  // Queues one text message; false once the connection is closing or closed.
  bool send(std::string text) const;
  // Queues one binary message, the same way.
  bool sendBinary(std::string bytes) const;
  // The next message; absent once the connection has ended.
  Awaitable<std::optional<std::string>> receive() const;
  struct Message {
    std::string data;
    bool binary = false;
  };
  // The same, saying whether it came as a binary message.
  Awaitable<std::optional<Message>> receiveMessage() const;
  // Sends a closing frame with this code and reason after the queued messages.
  void close(int code, std::string reason = {}) const;
  // Ends the TCP connection at once, without a closing frame.
  void drop() const;
  bool isOpen() const;
  // The closing code the client sent, once receive() has seen its closing frame.
  std::optional<int> peerCloseCode() const;

  bool operator==(const ServerWebSocket &other) const { return impl_ == other.impl_; }

private:
  std::shared_ptr<Impl> impl_;
};

class HttpService {
public:
  virtual ~HttpService() = default;
  // Answers one plain request. An escaping exception becomes a 500 answer.
  virtual Awaitable<HttpReply> handleRequest(HttpRequest request) = 0;
  // Decides an upgrade request and, after accepting it, serves the WebSocket until it ends.
  // A socket neither accepted nor refused when this returns is refused with 404; an open one
  // is closed normally.
  virtual Awaitable<void> handleUpgrade(ServerWebSocket socket) = 0;
  // Headers for the answers the server makes itself (413 for a body over the limit, 500).
  virtual HeaderList serverAnswerHeaders(int status) { return {}; }
  // The largest body taken for this request (its head only); `standard` is the server's option.
  virtual std::size_t maxBodySize(const HttpRequest &head, std::size_t standard) {
    return standard;
  }
};

class LoopbackServer {
public:
  struct Options {
    // 0 picks a free port.
    std::uint16_t port = 0;
    // Larger request bodies are answered with 413 and the connection is closed.
    std::size_t maxBodySize = 10 * 1024 * 1024;
    // Largest incoming WebSocket message.
    std::size_t maxMessageSize = 17 * 1024 * 1024;
  };

  // Binds 127.0.0.1 at once (throws when the port cannot be had); `service` must outlive the
  // server's connections.
  LoopbackServer(const Executor &executor, Options options, HttpService &service);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  std::uint16_t port() const;
  // Starts accepting connections.
  void start();
  // Stops accepting; running connections go on until the executor stops.
  void stop();

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace kestro::sim
