#pragma once

// The connector's link to a running harness web service: finding one, logging in with the
// browser-session key, opening its `$events` stream up to the ready frame, pinging it, and
// letting go of it. What the stream carries after the ready frame, what follows a login and the
// loss of the link go to its owner's callbacks.
//
// Lives on the main context, held by shared_ptr; its attempts and stream readers run in its own
// task scope. Every wait lets other operations run, so the link is checked again after it
// (`generation`).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connectors/dsh/DshPaths.hpp"
#include "connectors/dsh/DshWebAuth.hpp"
#include "connectors/dsh/DshWebClient.hpp"
#include "connectors/dsh/DshWebLocator.hpp"
#include "connectors/dsh/DshWebMux.hpp"
#include "connectors/dsh/DshWebRecords.hpp"

namespace kestro::dsh {

class DshWebConnection final : public std::enable_shared_from_this<DshWebConnection> {
public:
  // One attached harness web service.
  struct Link {
    std::int64_t generation = 0;
    std::int32_t pid = 0;
    std::shared_ptr<DshWebClient> client;
    std::shared_ptr<DshWebMux> mux;
    std::string clientId;
    bool isDesktopHost = false;
  };

  enum class AttachResult { attached, unauthorized, failed };

  using SecretLoader = std::function<std::optional<DshBrowserSecret>(const DshPaths &)>;

  struct Callbacks {
    // Whether the owner's run loop runs: attempts and logins stop when it does not.
    std::function<bool()> isRunning;
    // Once the link is set: what the owner makes of it (its session list); anything but
    // `attached` leaves the link to `onLost`.
    std::function<Awaitable<AttachResult>(Link link)> onAttached;
    // A frame of the link's `$events` stream other than its ready frame.
    std::function<Awaitable<void>(DshEventsFrame frame, std::int64_t generation)> onEvents;
    // The link of `generation` was lost: closed, its stream ended, or a ping failed.
    std::function<Awaitable<void>(std::int64_t generation)> onLost;
  };

  struct Configuration {
    Executor executor;
    DshPaths paths;
    std::shared_ptr<DshHTTPTransport> http;
    std::shared_ptr<WebSocketTransport> webSocket;
    std::shared_ptr<DshProcessListing> listing;
    SecretLoader loadSecret;
    std::shared_ptr<Clock> clock;
    // The wait after a refused or impossible login, between pings, and for the ready frame.
    Duration authRetry;
    Duration ping;
    Duration readyTimeout;
    Callbacks callbacks;
  };

  static std::shared_ptr<DshWebConnection> make(Configuration configuration);
  explicit DshWebConnection(Configuration configuration);
  DshWebConnection(const DshWebConnection &) = delete;
  DshWebConnection &operator=(const DshWebConnection &) = delete;

  const std::optional<Link> &link() const { return link_; }
  // Whether `generation` is the link's.
  bool isCurrent(std::int64_t generation) const { return link_ && link_->generation == generation; }
  std::optional<std::int64_t> port() const;
  // Why the last login failed, in the user's words; none after a login or without a service.
  const std::optional<std::string> &authProblem() const { return authProblem_; }
  // A request of the link was refused: the login no longer holds.
  void noteRefused();

  // Whether an attempt may start now: no link, and the wait after a failed login is over.
  bool isAttemptDue() const;
  // Finds a service and logs in unless linked; one attempt at a time, a second caller waits for
  // the running one.
  Awaitable<void> connect();
  // Pings the link when a ping is due; a failed one loses it.
  Awaitable<void> pingIfDue();
  // Takes the link of `generation` out, for its owner to close; none when it is not the link's.
  std::optional<Link> take(std::int64_t generation);
  // Takes whatever link there is out and makes every pending login stale.
  std::optional<Link> drop();
  Awaitable<void> shutdown();

private:
  Awaitable<void> attempt();
  Awaitable<AttachResult> attach(DshWebEndpoint endpoint, std::int32_t pid, bool isDesktopHost,
                                 DshBrowserSecret secret);
  static Awaitable<void> consumeEvents(std::weak_ptr<DshWebConnection> weak, DshWebStream stream,
                                       std::int64_t generation, OneShot<std::string> ready);
  bool isRunning() const { return callbacks_.isRunning && callbacks_.isRunning(); }
  WallTime now() const { return clock_->wallNow(); }

  Executor executor_;
  DshPaths paths_;
  std::shared_ptr<DshHTTPTransport> http_;
  std::shared_ptr<WebSocketTransport> webSocket_;
  std::shared_ptr<DshProcessListing> listing_;
  SecretLoader loadSecret_;
  std::shared_ptr<Clock> clock_;
  Duration authRetry_;
  Duration ping_;
  Duration readyTimeout_;
  Callbacks callbacks_;

  // The attempts and the `$events` readers.
  TaskScope tasks_;
  TaskHandle connecting_;
  std::optional<Link> link_;
  std::int64_t generation_ = 0;
  WallTime lastPing_ = WallTime::min();
  WallTime nextAttempt_ = WallTime::min();
  std::optional<std::string> authProblem_;
};

} // namespace kestro::dsh
