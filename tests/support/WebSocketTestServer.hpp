#pragma once

// A WebSocket server on a loopback address for tests and simulators, plain or TLS. Each connection
// runs on a thread of its own: the server reads the upgrade request, asks `decide` how to answer,
// and on acceptance runs `handler` with a blocking `Session`. Destroying the server drops every
// connection and joins its threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TestCertificate.hpp"

namespace kestro::testing {

class WebSocketTestServer {
public:
  // The upgrade request as read; header names are lower-cased.
  struct Request {
    std::string target;
    std::map<std::string, std::string> headers;

    std::optional<std::string> header(std::string_view lowerCaseName) const;
  };

  // How to answer an upgrade request.
  struct Answer {
    int status = 101; // 101 accepts; any other status refuses with that status and `body`
    std::vector<std::pair<std::string, std::string>> headers; // added to the response
    std::string body;
    bool silent = false; // read the request and never answer

    static Answer accept(std::vector<std::pair<std::string, std::string>> headers = {}) {
      return Answer{101, std::move(headers), {}, false};
    }
    static Answer refuse(int status, std::string body = {}) {
      return Answer{status, {}, std::move(body), false};
    }
    static Answer neverAnswer() { return Answer{0, {}, {}, true}; }
  };

  struct Message {
    std::string bytes;
    bool text = false;
  };

  // One accepted WebSocket, used from its connection's thread.
  class Session {
  public:
    virtual ~Session() = default;

    const Request &request() const { return request_; }
    // The next message; absent once the client closed or the connection broke.
    virtual std::optional<Message> read() = 0;
    virtual void send(std::string_view bytes, bool text) = 0;
    // Closing handshake with a code and reason; code 0 sends a closing frame without a code.
    virtual void close(int code, std::string_view reason = {}) = 0;
    // Ends the TCP connection without a closing frame.
    virtual void drop() = 0;
    // Closes the read side of the socket only: what the client sends is never read, while
    // `send` still works.
    virtual void shutdownRead() = 0;
    // Pings seen so far (pings are answered while reading).
    int pingsReceived() const { return pings_; }
    // The client's closing code, once `read()` has seen it.
    std::optional<int> clientCloseCode() const { return clientCloseCode_; }
    // Blocks without reading (so no pongs go out) until the server stops.
    virtual void hold() = 0;

  protected:
    Request request_;
    int pings_ = 0;
    std::optional<int> clientCloseCode_;
  };

  struct Options {
    std::function<Answer(const Request &)> decide = [](const Request &) {
      return Answer::accept();
    };
    // Runs after acceptance; when it returns the connection is closed normally.
    std::function<void(Session &)> handler = [](Session &session) {
      while (session.read()) {
      }
    };
    std::optional<TestCertificate> tls{};
    // The loopback address to listen on ("127.0.0.1" or "::1").
    std::string address = "127.0.0.1";
  };

  explicit WebSocketTestServer(Options options);
  ~WebSocketTestServer();
  WebSocketTestServer(const WebSocketTestServer &) = delete;
  WebSocketTestServer &operator=(const WebSocketTestServer &) = delete;

  std::uint16_t port() const;
  // "ws://<address>:<port><path>", or wss with TLS; a non-empty `host` replaces the address.
  std::string url(std::string_view path = "/", std::string_view host = {}) const;
  // Upgrade requests read so far, in order.
  std::vector<Request> requests() const;
  // TCP connections accepted so far.
  int connections() const;

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace kestro::testing
