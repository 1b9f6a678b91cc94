/*
 * Keeps a WebSocket session with the relay going until the client is stopped, replaced or revoked.
 * `start` spawns `runLoop`, which repeats `connectAndServe` (connect, admit, greet, serve), tears
 * the connection down and uses the returned `Outcome` to choose the state, the wait and whether to
 * go on. `connection_` names the current session; `greet` compares it after its waits to learn
 * whether the session still stands. The journal keeps command results across connections, and
 * unconfirmed ones go back to it at teardown. `finished_` is never cleared here, so a client that
 * has ended cannot be started again.
 */
#include "agent_core/relay/RelayClient.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>

#include "agent_core/relay/RelayClientLog.hpp"
#include "async/Async.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/net/KeepAlive.hpp"
#include "platform/MemoryTuning.hpp"
#include "protocol/relay/RelayFrame.hpp"

namespace kestro {

namespace {

// `uniform_real_distribution` leaves out its upper bound, so the bound is moved up by one step to
// let `high` itself be drawn. Equal or reversed bounds give `low`.
double uniformDraw(double low, double high) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  if (!(low < high)) {
    return low;
  }
  return std::uniform_real_distribution<double>(low, std::nextafter(high, high + 1))(engine);
}

// A session's connection as the session uses it: a send or ping that fails (other than by its
// caller's cancellation) shows the connection broken, whether or not its receive has shown that
// yet, and is told to the session before the failure passes on.
class SessionLink final : public WebSocketConnection {
public:
  using BrokenObserver = std::function<void(const WebSocketConnection *link)>;

  SessionLink(std::shared_ptr<WebSocketConnection> connection, BrokenObserver onBroken)
      : connection_(std::move(connection)), onBroken_(std::move(onBroken)) {}

  Awaitable<void> send(std::string text) override {
    try {
      co_await connection_->send(std::move(text));
    } catch (const std::exception &failure) {
      broken(failure);
      throw;
    }
  }
  Awaitable<std::string> receiveText() override { return connection_->receiveText(); }
  Awaitable<void> sendPing() override {
    try {
      co_await connection_->sendPing();
    } catch (const std::exception &failure) {
      broken(failure);
      throw;
    }
  }
  std::optional<std::chrono::milliseconds>
  deathShownWithin(std::chrono::milliseconds pingInterval) const override {
    return connection_->deathShownWithin(pingInterval);
  }
  void close() noexcept override { connection_->close(); }
  std::optional<std::string> relayProtocolVersion() const override {
    return connection_->relayProtocolVersion();
  }

private:
  // `this` serves as the session's identity, which `linkBroken` compares with the current
  // connection. A cancelled send or ping says nothing about the link and is not reported.
  void broken(const std::exception &failure) {
    if (!isCancellation(failure) && onBroken_) {
      onBroken_(this);
    }
  }

  std::shared_ptr<WebSocketConnection> connection_;
  BrokenObserver onBroken_;
};

} // namespace

// `start`, `connectAndServe` and `shutdown` use `weak_from_this` or `shared_from_this`, which need
// a `shared_ptr` owner, so the client is made through here.
std::shared_ptr<RelayClient> RelayClient::make(Executor executor, Configuration configuration) {
  return std::shared_ptr<RelayClient>(
      new RelayClient(std::move(executor), std::move(configuration)));
}

RelayClient::RelayClient(Executor executor, Configuration c)
    : executor_(std::move(executor)), credentials_(std::move(c.credentials)),
      transport_(std::move(c.transport)), snapshotProvider_(std::move(c.snapshotProvider)),
      commandHandler_(std::move(c.commandHandler)), events_(std::move(c.events)),
      stateObserver_(std::move(c.stateObserver)), pairIdObserver_(std::move(c.onPairId)),
      pairKeyObserver_(std::move(c.onPairKey)), pingInterval_(c.pingInterval),
      initialBackoff_(c.initialBackoff), maxBackoff_(c.maxBackoff),
      backoffJitterLow_(c.backoffJitterLow), backoffJitterHigh_(c.backoffJitterHigh),
      awaitingClaimRetryInterval_(c.awaitingClaimRetryInterval),
      minClientProtocol_(std::move(c.minClientProtocol)), clock_(std::move(c.clock)),
      jitter_(std::move(c.jitter)) {
  clock_ = Clock::required(std::move(clock_), "RelayClient");
  if (!jitter_) {
    jitter_ = uniformDraw;
  }
  journal_ = c.commandJournalURL ? RelayCommandJournal::open(executor_, *c.commandJournalURL,
                                                             credentials_.agentId, clock_)
                                 : RelayCommandJournal::inMemory(executor_, clock_);
  // The results given are kept quietly: past the bound only the newest fit.
  for (auto &result : c.pendingResults) {
    journal_->answer(result.commandId, result);
    journal_->keepResult(std::move(result));
  }
}

RelayClient::~RelayClient() {
  // The ping loop holds its own reference to the connection, so dropping `connection_` alone would
  // not end it.
  pingTask_.cancel();
  if (connection_) {
    connection_->close();
  }
}

void RelayClient::setState(const RelayConnectionState &state) {
  if (state == state_) {
    return;
  }
  state_ = state;
  if (stateObserver_) {
    stateObserver_(state_);
  }
}

std::string RelayClient::readyFrame() const {
  try {
    AgentReadyFrame frame;
    frame.minClientProtocol = minClientProtocol_;
    return ProtocolJSON::encode(frame);
  } catch (const std::exception &) {
    return std::string(AgentReadyFrame::fallbackText);
  }
}

// Does nothing while the loop runs or once the client is finished. The task holds the client
// weakly until it begins; from then on `self` keeps the client alive until `runLoop` returns, so a
// running client has to be ended with `stop`.
void RelayClient::start() {
  if (runTask_ || finished_) {
    return;
  }
  startForwardingEvents();
  std::weak_ptr<RelayClient> weak = weak_from_this();
  auto loop = [weak]() -> Awaitable<void> {
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    co_await self->runLoop();
  };
  runTask_ = tasks_.spawn(executor_, std::move(loop), "relay client");
}

// Can be repeated. The states `replaced` and `revoked` are kept, so that the reason the client
// ended is not hidden by a later `disconnected`.
void RelayClient::stop() {
  finished_ = true;
  runTask_.cancel();
  runTask_ = {};
  forwardTask_.cancel();
  forwardTask_ = {};
  tearDownConnection();
  using Kind = RelayConnectionState::Kind;
  if (state_.kind() != Kind::disconnected && state_.kind() != Kind::replaced &&
      state_.kind() != Kind::revoked) {
    setState(RelayConnectionState::disconnected());
  }
}

Awaitable<void> RelayClient::shutdown() {
  stop();
  // Keeps the client alive across the waits below. The tasks end before the journal is waited on,
  // so what they still write on their way out is covered too.
  auto self = shared_from_this();
  co_await tasks_.shutdown();
  // What the session recorded is on disk before the client is done.
  co_await journal_->quiet();
}

void RelayClient::claimSeen() {
  if (claimWake_) {
    claimWake_->resume();
  }
}

Awaitable<void> RelayClient::sleepSwallowingCancellation(Duration duration) {
  try {
    co_await clock_->sleepFor(duration);
  } catch (const std::exception &) {
    // A cancelled sleep ends early; the loop sees `finished_` at its next check.
  }
}

// The run loop checks `finished_` where it would check for cancellation: only `stop` cancels
// it, and `stop` sets the flag first. Cancellation still cuts short whatever it waits on.
Awaitable<void> RelayClient::runLoop() {
  // Otherwise the next `co_await` after a cancellation would throw and leave the loop before its
  // own `finished_` checks.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  using Kind = RelayConnectionState::Kind;
  // With 1 s initial and 30 s maximum, failed attempts wait 1, 2, 4, 8, 16 and then 30 s, each
  // times the jitter factor. A lost session starts again at 1 s, an incompatible relay at 30 s.
  Duration backoff = initialBackoff_;
  for (;;) {
    if (finished_) {
      co_return;
    }
    // These two states stay visible during a retry instead of flickering to `connecting` and back.
    if (state_.kind() != Kind::incompatible && state_.kind() != Kind::awaitingClaim) {
      setState(RelayConnectionState::connecting());
    }
    const Outcome outcome = co_await connectAndServe();
    if (finished_) {
      co_return;
    }
    // Comes before the outcome is acted on, so the unconfirmed results are back in the journal
    // when `revoked` clears its outbox.
    tearDownConnection();
    Duration base = backoff;
    switch (outcome.kind) {
    case OutcomeKind::incompatible:
      setState(RelayConnectionState::incompatible(outcome.problem));
      base = maxBackoff_;
      break;
    case OutcomeKind::lost:
      base = initialBackoff_;
      break;
    case OutcomeKind::failed:
      base = backoff;
      break;
    case OutcomeKind::awaitingClaim: {
      setState(RelayConnectionState::awaitingClaim());
      // The retry comes early when the pairing sees the claim (`claimSeen`).
      OneShot<void> wake;
      claimWake_ = wake;
      auto woken = wake.value();
      try {
        // A wake and a time-out both lead to a new attempt, so the result is not looked at. The
        // `continue` below then skips the growing back-off and the jitter.
        co_await withTimeout(*clock_, std::move(woken), awaitingClaimRetryInterval_);
      } catch (const std::exception &) {
        // Cancelled: the loop sees `finished_` at its next check.
      }
      claimWake_.reset();
      backoff = initialBackoff_;
      continue;
    }
    case OutcomeKind::replaced:
      finished_ = true;
      setState(RelayConnectionState::replaced());
      co_return;
    case OutcomeKind::revoked:
      finished_ = true;
      journal_->clearOutbox();
      setState(RelayConnectionState::revoked());
      co_return;
    }
    // The observer called by `setState` may have stopped the client.
    if (finished_) {
      co_return;
    }
    if (state_.kind() != Kind::incompatible) {
      setState(RelayConnectionState::disconnected());
    }
    const double factor = jitter_(backoffJitterLow_, backoffJitterHigh_);
    const auto delay = std::chrono::duration_cast<Duration>(base * std::max(0.0, factor));
    co_await sleepSwallowingCancellation(delay);
    backoff = std::min(base * 2, maxBackoff_);
  }
}

Awaitable<RelayClient::Outcome> RelayClient::connectAndServe() {
  Connected connected = co_await connect();
  if (const auto *refused = std::get_if<Outcome>(&connected)) {
    co_return *refused;
  }
  auto opened = std::get<std::shared_ptr<WebSocketConnection>>(std::move(connected));
  // Held weakly because the client owns the link through `connection_`; a strong reference would
  // make a cycle.
  auto onBroken = [weak = weak_from_this()](const WebSocketConnection *link) {
    if (auto self = weak.lock()) {
      self->linkBroken(link);
    }
  };
  std::shared_ptr<WebSocketConnection> connection =
      std::make_shared<SessionLink>(std::move(opened), std::move(onBroken));
  if (auto refused = admit(connection)) {
    co_return *refused;
  }
  if (auto ended = co_await greet(connection)) {
    co_return *ended;
  }
  co_return co_await serve(std::move(connection));
}

Awaitable<RelayClient::Connected> RelayClient::connect() {
  try {
    co_return co_await transport_->connect(credentials_.webSocketURL(), credentials_.headers());
  } catch (const WebSocketHandshakeFailed &refused) {
    // Of these refusals only 401 ends the client for good; 412, 409 and the rest, including a
    // failure without a status (0), are tried again after a wait.
    switch (refused.status().value_or(0)) {
    case 412:
      co_return Outcome{OutcomeKind::incompatible, ProtocolIncompatibility::Case::appOutdated};
    case 409:
      co_return Outcome{OutcomeKind::awaitingClaim};
    case 401:
      co_return Outcome{OutcomeKind::revoked};
    default:
      co_return Outcome{OutcomeKind::failed};
    }
  } catch (const ProtocolIncompatibility &problem) {
    co_return Outcome{OutcomeKind::incompatible, problem.errorCase()};
  } catch (const std::exception &) {
    co_return Outcome{OutcomeKind::failed};
  }
}

std::optional<RelayClient::Outcome>
RelayClient::admit(const std::shared_ptr<WebSocketConnection> &connection) {
  // `stop` may have run while `connect` was waiting. `connection_` is not set yet, so its teardown
  // could not close this connection and that has to happen here.
  if (finished_) {
    connection->close();
    return Outcome{OutcomeKind::lost};
  }
  if (minClientProtocol_) {
    auto problem = ProtocolVersion::incompatibility(101, connection->relayProtocolVersion(),
                                                    ProtocolVersion::minimumRelayForClientMinimum);
    if (problem) {
      relayClientLog().error(LogMessage()
                             << "Relay 太旧：要求手机版本的电脑需要 Relay ≥ "
                             << logPublic(ProtocolVersion::minimumRelayForClientMinimum));
      connection->close();
      return Outcome{OutcomeKind::incompatible, problem->errorCase()};
    }
  }
  return std::nullopt;
}

// Returns an outcome when the session is already over, or nothing when it is ready for `serve`.
// The order matters: ready frame, pair key, snapshot, kept results, held events, so that the
// snapshot goes out ahead of the results and events that waited.
Awaitable<std::optional<RelayClient::Outcome>>
RelayClient::greet(std::shared_ptr<WebSocketConnection> connection) {
  connection_ = connection;
  awaitingSnapshot_ = true;
  // Pings start before the first send, so a link that dies during the waits below is noticed:
  // `linkBroken` then closes it and clears `connection_`, which the checks below look for.
  startPing(connection);

  try {
    co_await connection->send(readyFrame());
  } catch (const std::exception &) {
    co_return Outcome{OutcomeKind::lost};
  }

  if (!credentials_.key()) {
    const KeyOutcome key = co_await awaitKeyEnvelope(connection);
    if (key == KeyOutcome::unusable) {
      co_return Outcome{OutcomeKind::revoked};
    }
    if (key == KeyOutcome::lost) {
      co_return Outcome{OutcomeKind::lost};
    }
  }
  // During the waits `stop` or `linkBroken` may have run; both clear `connection_`, so a mismatch
  // means the session is over and `connected` must not be shown.
  if (finished_ || connection_ != connection) {
    co_return Outcome{OutcomeKind::lost};
  }
  setState(RelayConnectionState::connected());

  std::optional<Snapshot> snapshot;
  try {
    snapshot = co_await snapshotProvider_();
  } catch (const std::exception &failure) {
    relayClientLog().error(LogMessage() << "snapshot failed: " << logPrivate(failure.what()));
    co_return Outcome{OutcomeKind::lost};
  }
  if (finished_ || connection_ != connection) {
    co_return Outcome{OutcomeKind::lost};
  }
  // A write that fails ends the session (the link tells the client): the later ones fail too,
  // and their results wait for the next connection.
  Event snapshotEvent = Event::makeSnapshot(std::move(*snapshot));
  co_await write(std::move(snapshotEvent), connection);
  co_await flushOutbox(connection);
  co_await deliverHeldEvents(connection);
  awaitingSnapshot_ = false;
  co_return std::nullopt;
}

Awaitable<RelayClient::Outcome>
RelayClient::serve(std::shared_ptr<WebSocketConnection> connection) {
  for (;;) {
    if (finished_) {
      co_return Outcome{OutcomeKind::lost};
    }
    std::string text;
    try {
      text = co_await connection->receiveText();
    } catch (const WebSocketClosed &closed) {
      // A close during `stop` is the client's own and is neither logged nor taken as the relay's
      // verdict.
      if (finished_) {
        co_return Outcome{OutcomeKind::lost};
      }
      if (closed.code() == closeCodeReplaced) {
        co_return Outcome{OutcomeKind::replaced};
      }
      if (closed.code() == closeCodeRevoked) {
        co_return Outcome{OutcomeKind::revoked};
      }
      relayClientLog().info(LogMessage() << "relay 连接被关闭：" << logPublic(closed.code()) << " "
                                         << logPublic(closed.reason()));
      co_return Outcome{OutcomeKind::lost};
    } catch (const std::exception &failure) {
      if (!finished_) {
        relayClientLog().info(LogMessage() << "relay 连接断开：" << logPublic(failure.what()));
      }
      co_return Outcome{OutcomeKind::lost};
    }
    handleIncoming(text);
  }
}

// Reads until the first frame that decodes as a hello; that one decides. A hello without an
// envelope, or with one that does not open, gives `unusable`, which `greet` turns into `revoked`
// and thus the end of the client.
Awaitable<RelayClient::KeyOutcome>
RelayClient::awaitKeyEnvelope(std::shared_ptr<WebSocketConnection> connection) {
  for (;;) {
    if (finished_) {
      co_return KeyOutcome::lost;
    }
    std::string text;
    try {
      text = co_await connection->receiveText();
    } catch (const std::exception &) {
      co_return KeyOutcome::lost;
    }
    RelayHelloFrame hello;
    try {
      hello = ProtocolJSON::decode<RelayHelloFrame>(text);
    } catch (const std::exception &) {
      continue; // frames before the hello go unanswered
    }
    adoptPairId(hello.pairId);
    auto offerKey = credentials_.offerPrivateKey();
    if (hello.keyEnvelope && offerKey) {
      try {
        PairKey key = hello.keyEnvelope->open(*offerKey, credentials_.agentId);
        credentials_ = credentials_.adopting(key);
        if (pairKeyObserver_) {
          pairKeyObserver_(key);
        }
        co_return KeyOutcome::adopted;
      } catch (const std::exception &) {
      }
    }
    relayClientLog().error("hello 里没有能解开的组密钥：这份配对是 3.0 之前的，需要重新配对");
    co_return KeyOutcome::unusable;
  }
}

void RelayClient::startPing(std::shared_ptr<WebSocketConnection> connection) {
  pingTask_.cancel();
  auto clock = clock_;
  const Duration interval = pingInterval_;
  // Holds the connection and the interval only, never the client.
  auto loop = [connection, clock, interval]() -> Awaitable<void> {
    // Between pings the host mostly rests: what bursts of frames left free goes back. A new
    // connection's own burst (hello, snapshot) is over within seconds, so the first release
    // comes before the first ping.
    const auto rest = [] { MemoryTuning::releaseFreeMemory(); };
    // With a 30 s interval, memory is released at 5 s and the first ping follows 25 s later, at 30
    // s. With a 3 s interval both come at 3 s, as `firstPing` is then 0.
    const Duration settled = std::min<Duration>(interval, std::chrono::seconds(5));
    co_await clock->sleepFor(settled);
    rest();
    // A failed ping ends the session (the link tells the client), and with it this loop.
    KeepAlive plan{.interval = interval,
                   .firstPing = interval - settled,
                   .onFailure = KeepAlive::OnFailure::end,
                   .afterPing = rest};
    auto ping = [connection] { return connection->sendPing(); };
    co_await keepAlive(clock, std::move(plan), std::move(ping));
  };
  pingTask_ = tasks_.spawn(executor_, std::move(loop), "relay ping");
}

void RelayClient::linkBroken(const WebSocketConnection *link) {
  // Acts once per connection, and only for the current one: a late failure from an earlier link is
  // ignored.
  if (!connection_ || connection_.get() != link || linkBrokenAt_) {
    return;
  }
  // The time is kept for `tearDownConnection`, which runs later; the gap must not count as time
  // the connection lived.
  linkBrokenAt_ = clock_->now();
  relayClientLog().info("relay 连接已断（发送失败），重新连接");
  // Nothing more is taken as at the relay, nor written, on this connection: later sends keep
  // their results for the next one. Closing it ends the session's receive, and the session.
  confirmTask_.cancel();
  confirmTask_ = {};
  // Moved out before the close, so `connection_` is already empty for whatever the close sets off.
  auto connection = std::move(connection_);
  connection->close();
}

void RelayClient::tearDownConnection() {
  pingTask_.cancel();
  pingTask_ = {};
  confirmTask_.cancel();
  confirmTask_ = {};
  // A result the connection outlived long enough, up to its end (or the first failed send on
  // it), is the relay's, though the confirmation had not run yet; the others the relay may not
  // have go out again first on the next connection.
  if (confirmAfter_) {
    // With a confirmation time of 10 s and a send that failed at 100 s, the cutoff is 90 s even if
    // the teardown runs at 103 s, so a result written at 92 s is sent again.
    confirmResults(linkBrokenAt_.value_or(clock_->now()) - *confirmAfter_);
  }
  confirmAfter_.reset();
  linkBrokenAt_.reset();
  std::vector<CommandResult> again;
  std::unordered_set<std::string> ids;
  for (const auto &item : unconfirmed_) {
    const std::string &id = item.first;
    const RelayCommandJournal::Entry *entry = journal_->find(id);
    // The id is inserted last, so only results that qualify count as seen: A, B, A gives A and B
    // once each, in that order. Results already delivered or no longer in the journal are left
    // out.
    if (entry && !entry->delivered && entry->result && ids.insert(id).second) {
      again.push_back(*entry->result);
    }
  }
  unconfirmed_.clear();
  warnDropped(journal_->keepResultsFirst(std::move(again)));
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
  awaitingSnapshot_ = false;
  std::deque<Event> held;
  // The list is emptied first, so `enqueue` may add to `pendingEvents_` without disturbing this
  // loop.
  held.swap(pendingEvents_);
  for (const auto &event : held) {
    enqueue(event);
  }
}

} // namespace kestro
