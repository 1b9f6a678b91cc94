#pragma once

// The outbound WebSocket of every component (relay session, local agent gateways): a transport
// opens connections, a connection carries text messages both ways. Implementations live
// elsewhere, so users compile neither Beast nor TLS.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "util/Error.hpp"

namespace kestro {

// Request headers of an upgrade, name to value.
using WebSocketHeaders = std::map<std::string, std::string>;

// The connection has ended: the peer closed it (its close code and reason pass through
// unchanged), a local limit closed it, or it was closed here. `reason` is valid UTF-8 and empty
// when the peer gave none.
class WebSocketClosed : public Error {
public:
  WebSocketClosed(int code, std::string reason);

  int code() const { return code_; }
  const std::string &reason() const { return reason_; }

  friend bool operator==(const WebSocketClosed &a, const WebSocketClosed &b) {
    return a.code_ == b.code_ && a.reason_ == b.reason_;
  }

private:
  int code_;
  std::string reason_;
};

// The upgrade did not complete. `status` is set whenever the server answered with an HTTP
// status (callers react to particular refusals); `underlying` is the error that ended the
// attempt, when there is one.
class WebSocketHandshakeFailed : public Error {
public:
  WebSocketHandshakeFailed(std::optional<int> status, std::exception_ptr underlying);

  const std::optional<int> &status() const { return status_; }
  const std::exception_ptr &underlying() const { return underlying_; }

private:
  std::optional<int> status_;
  std::exception_ptr underlying_;
};

// A URL or request that cannot be used for a WebSocket; refused before any network activity.
class InvalidWebSocketRequest : public Error {
public:
  using Error::Error;
};

// A failure of the connection's own input or output (resolve, connect, TLS, read, write, a
// missing pong). `code` says what went wrong; `operation` names the step.
class WebSocketIOError : public Error {
public:
  WebSocketIOError(std::string operation, std::error_code code);

  const std::string &operation() const { return operation_; }
  std::error_code code() const { return code_; }

private:
  std::string operation_;
  std::error_code code_;
};

// One open WebSocket. Holders share it; one receive loop runs while sends, pings and close()
// come from other tasks. close() may be called more than once and from any thread; it makes a
// pending receive fail, and later sends fail.
class WebSocketConnection {
public:
  virtual ~WebSocketConnection() = default;

  // Sends the text as one UTF-8 text message.
  virtual boost::asio::awaitable<void> send(std::string text) = 0;
  // The next whole message; a binary one arrives as UTF-8 with invalid sequences replaced.
  virtual boost::asio::awaitable<std::string> receiveText() = 0;
  // Liveness check run periodically: fails when the connection is known to be dead.
  virtual boost::asio::awaitable<void> sendPing() = 0;
  // How long a connection that died may still read as open here, with `sendPing` called every
  // `pingInterval`: the time within which its own checks show a dead one. None: they never do.
  // By default two intervals (a failing `sendPing` may be one on its way, then the next).
  virtual std::optional<std::chrono::milliseconds>
  deathShownWithin(std::chrono::milliseconds pingInterval) const {
    return 2 * pingInterval;
  }
  virtual void close() noexcept = 0;
  // The raw "X-Protocol-Version" value of the upgrade response; absent when there was none or
  // the connection type does not read it.
  virtual std::optional<std::string> relayProtocolVersion() const { return std::nullopt; }
};

// Opens connections; holds no per-connection state.
class WebSocketTransport {
public:
  virtual ~WebSocketTransport() = default;

  // Upgrades to a WebSocket at a ws or wss URL, sending every given header. Returns once the
  // upgrade and the implementation's own checks have passed.
  virtual boost::asio::awaitable<std::shared_ptr<WebSocketConnection>>
  connect(std::string url, WebSocketHeaders headers) = 0;
};

} // namespace kestro
