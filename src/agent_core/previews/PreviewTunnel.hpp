#pragma once

// The one WebSocket through which the relay forwards a preview's traffic to this computer.
// Started once, the tunnel connects, serves and, after any loss, reconnects with exponential
// back-off until the preview expires, the relay ends it (close 4000: replaced by another
// tunnel; 4001 or a 401 handshake: revoked; 403/404/410: gone) or its owner stops it.
//
// Each connection gets a fresh handler from `makeHandler`, bound to that connection's sink;
// incoming binary messages are decoded and handed over one at a time. A message that is not a
// frame is logged and dropped. Lives on the main context; every wait goes through the clock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/previews/PreviewTunnelHandler.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/net/PreviewTunnelTransport.hpp"

namespace kestro {

// Where and how to open a tunnel: its WebSocket URL and handshake headers.
struct PreviewTunnelEndpoint {
  std::string url;
  WebSocketHeaders headers;

  bool operator==(const PreviewTunnelEndpoint &) const = default;
};

class PreviewTunnel : public std::enable_shared_from_this<PreviewTunnel> {
public:
  static constexpr int closeCodeReplaced = 4000;
  static constexpr int closeCodeRevoked = 4001;

  struct Configuration {
    Duration pingInterval;
    Duration initialBackoff;
    Duration maxBackoff;
  };

  enum class EndReason { stopped, expired, replaced, revoked, gone };

  struct State {
    enum class Kind { ended, idle, connecting, connected, disconnected };
    Kind kind = Kind::idle;
    // Only for `ended`.
    EndReason reason = EndReason::stopped;

    static State ended(EndReason reason) { return {Kind::ended, reason}; }
    static State idle() { return {Kind::idle}; }
    static State connecting() { return {Kind::connecting}; }
    static State connected() { return {Kind::connected}; }
    static State disconnected() { return {Kind::disconnected}; }

    bool isEnded() const { return kind == Kind::ended; }
    bool operator==(const State &other) const {
      return kind == other.kind && (kind != Kind::ended || reason == other.reason);
    }
  };

  // Called before every attempt with the current credentials; none: unreachable for good.
  using EndpointFunction = std::function<Awaitable<std::optional<PreviewTunnelEndpoint>>()>;
  using HandlerFactory =
      std::function<std::shared_ptr<PreviewTunnelHandler>(std::shared_ptr<PreviewFrameSink>)>;
  // Told synchronously of every change; must not wait on the tunnel.
  using Observer = std::function<void(State)>;

  static std::shared_ptr<PreviewTunnel>
  create(Executor executor, std::string previewId, WallTime expiresAt, EndpointFunction endpoint,
         std::shared_ptr<PreviewTunnelTransport> transport, std::shared_ptr<Clock> clock,
         Configuration configuration, HandlerFactory makeHandler, Observer observer);

  const std::string &previewId() const { return previewId_; }
  State state() const { return state_; }
  bool isConnected() const { return state_.kind == State::Kind::connected; }

  // Starts the run loop once; nothing for an ended tunnel.
  void start();
  // Ends the tunnel for good; returns once the run loop has finished and the handler is shut
  // down.
  Awaitable<void> stop();
  // The state once connected or ended, or when `timeout` has passed on the clock.
  Awaitable<State> waitUntilSettled(Duration timeout);

  // The text logs and tests show for a state.
  static std::string describe(State state);

private:
  enum class Outcome { ended, dropped, failed };
  struct Served {
    Outcome outcome;
    EndReason reason = EndReason::stopped;
  };

  PreviewTunnel(Executor executor, std::string previewId, WallTime expiresAt,
                EndpointFunction endpoint, std::shared_ptr<PreviewTunnelTransport> transport,
                std::shared_ptr<Clock> clock, Configuration configuration,
                HandlerFactory makeHandler, Observer observer);

  static Awaitable<void> run(std::weak_ptr<PreviewTunnel> weak);
  static Awaitable<Served> serve(std::shared_ptr<PreviewTunnel> self);
  static Awaitable<void> pingLoop(std::shared_ptr<PreviewTunnelConnection> connection,
                                  std::shared_ptr<Clock> clock, Duration interval);
  void setState(State state);
  void tearDown();

  Executor executor_;
  std::string previewId_;
  WallTime expiresAt_;
  EndpointFunction endpoint_;
  std::shared_ptr<PreviewTunnelTransport> transport_;
  std::shared_ptr<Clock> clock_;
  Configuration configuration_;
  HandlerFactory makeHandler_;
  Observer observer_;
  State state_ = State::idle();
  TaskHandle runTask_;
  TaskHandle pingTask_;
  std::shared_ptr<PreviewTunnelConnection> connection_;
  std::shared_ptr<PreviewTunnelHandler> handler_;
  std::uint64_t nextWaiterId_ = 0;
  std::map<std::uint64_t, OneShot<State>> settleWaiters_;
};

} // namespace kestro
