#pragma once

// One operator session with the OpenClaw gateway on the loopback interface, over a WebSocket:
// wait for the challenge event, send `connect`, check the hello, then requests matched to their
// responses by id ("kestro-1", "kestro-2", ...), the gateway's events as a stream, and pings.
// Closing (by the owner or the peer) fails every waiting request and ends the event stream with
// one `disconnected` element. A gateway object is used once.
//
// The `connect` frame carries the token or password: no request frame, its parameters or the
// configuration is ever logged or put into an error text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connectors/openclaw/OpenClawConfig.hpp"
#include "util/Error.hpp"

namespace kestro::openclaw {

using Json = nlohmann::json;

class OpenClawGatewayError : public Error {
public:
  enum class Kind {
    unreachable,
    rejected,
    protocolMismatch,
    timedOut,
    closed,
    notConnected,
    requestFailed
  };

  OpenClawGatewayError(Kind kind, std::optional<std::string> code, std::string message);

  Kind kind() const { return kind_; }
  const std::optional<std::string> &code() const { return code_; }
  const std::string &message() const { return ownUserMessage(); }

  bool operator==(const OpenClawGatewayError &other) const {
    return kind_ == other.kind_ && code_ == other.code_ && message() == other.message();
  }

private:
  Kind kind_;
  std::optional<std::string> code_;
};

// The transport for the gateway: the kit's WebSocket with a 32 MiB message limit, no relay
// version check and an 8 s handshake.
std::shared_ptr<WebSocketTransport> makeOpenClawWebSocketTransport(std::shared_ptr<Clock> clock);

class OpenClawGateway : public std::enable_shared_from_this<OpenClawGateway> {
public:
  static constexpr std::int64_t protocolVersion = 4;
  static constexpr const char *clientId = "gateway-client";
  static constexpr const char *clientMode = "backend";
  static constexpr std::uint64_t maximumMessageSize = 33554432;

  struct Configuration {
    std::string url;
    std::optional<std::string> token;
    std::optional<std::string> password;
    std::string clientVersion;
    Duration requestTimeout = std::chrono::seconds(15);
    Duration connectTimeout = std::chrono::seconds(10);
    Duration challengeTimeout = std::chrono::seconds(2);
    // Zero: no pings.
    Duration pingInterval = std::chrono::seconds(30);

    // The gateway URL and secrets of an OpenClaw configuration, with the default timing.
    static Configuration from(const OpenClawConfig &config, std::string clientVersion);
  };

  // One element of the event stream: a gateway event, or the end of the session (always last).
  struct Event {
    std::string name;
    std::optional<Json> payload;
    // Set on the last element: why the session ended.
    std::optional<std::string> disconnected;
  };

  static std::shared_ptr<OpenClawGateway> make(Executor executor,
                                               std::shared_ptr<WebSocketTransport> transport,
                                               Configuration configuration,
                                               std::shared_ptr<Clock> clock);
  ~OpenClawGateway();
  OpenClawGateway(const OpenClawGateway &) = delete;
  OpenClawGateway &operator=(const OpenClawGateway &) = delete;

  // The handshake; gives the hello payload. Allowed once.
  Awaitable<Json> connect();
  // One request on a connected gateway; gives the response payload (null when it had none).
  Awaitable<Json> request(std::string method, std::optional<Json> params,
                          std::optional<Duration> timeout = std::nullopt);
  // Ends the session ("连接已关闭"); later calls do nothing.
  void close();
  // The next event; none once the stream has ended.
  Awaitable<std::optional<Event>> nextEvent();

  bool isConnected() const { return state_ == State::connected; }
  const std::optional<Json> &hello() const { return hello_; }

  // The parameters of `connect` (they hold the secrets: never log them).
  static Json connectParams(const Configuration &configuration);
  // Throws when the hello is not acceptable.
  static void validateHello(const Json &payload);

private:
  enum class State { idle, handshaking, connected, closed };
  struct Pending {
    std::string method;
    OneShot<Json> box;
  };

  OpenClawGateway(Executor executor, std::shared_ptr<WebSocketTransport> transport,
                  Configuration configuration, std::shared_ptr<Clock> clock);

  Awaitable<Json> perform(std::string method, std::optional<Json> params, Duration timeout);
  void handle(const std::string &text);
  void finish(const std::string &reason);
  void startPing();
  std::string address() const;

  static Awaitable<void> receiveLoop(std::weak_ptr<OpenClawGateway> weak,
                                     std::shared_ptr<WebSocketConnection> connection);
  static Awaitable<void> pingLoop(std::shared_ptr<WebSocketConnection> connection,
                                  std::shared_ptr<Clock> clock, Duration interval);

  Executor executor_;
  std::shared_ptr<WebSocketTransport> transport_;
  Configuration configuration_;
  std::shared_ptr<Clock> clock_;
  AsyncQueue<Event> events_ = AsyncQueue<Event>::unbounded();
  State state_ = State::idle;
  std::shared_ptr<WebSocketConnection> connection_;
  std::map<std::string, Pending> inFlight_;
  std::int64_t nextRequestNumber_ = 1;
  TaskHandle receiveTask_;
  TaskHandle pingTask_;
  OneShot<std::optional<Json>> challenge_;
  std::optional<Json> hello_;
};

} // namespace kestro::openclaw
