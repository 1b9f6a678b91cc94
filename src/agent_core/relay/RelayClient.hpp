#pragma once

// This computer's one WebSocket session with the relay, for one set of credentials.
//
// A session runs: connect, ready frame, make sure the pair key is known (the stored one, or one
// sealed to the pairing offer in the relay's hello), full snapshot, the command results that
// waited in the outbox, the events held meanwhile, then serve: sealed commands in (opened, run
// once per id through the command handler, acknowledged), sealed events out. A command result
// written to the connection stays in the journal until the connection has outlived it by the
// time within which the connection shows a dead one (`deathShownWithin`: the keep-alive's or the
// pings'); otherwise it goes out again on the next connection. A failed or dropped session is
// retried after a jittered, doubling delay; a 409 handshake (pairing not yet claimed) every few
// seconds; a version mismatch slowly. Close code 4000 (replaced) and 4001 or
// a 401 handshake (revoked) end the client for good.
//
// A serialised object on one executor: every member is called there, and its coroutines run
// there. Reconnection delays, pings and the de-duplication window run on the injected clock.
// The host's inputs are plain functions; the observers are called on the client's executor and
// must not block.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_core/relay/RelayCommandJournal.hpp"
#include "agent_core/relay/RelayConnectionState.hpp"
#include "agent_core/relay/RelayCredentials.hpp"
#include "async/AsyncQueue.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connector_kit/store/TaskEventStream.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/Event.hpp"
#include "protocol/records/Snapshot.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/PairSealer.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

struct RelayFrame;

class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
  // WebSocket close codes chosen by the relay.
  static constexpr int closeCodeReplaced = 4000;
  static constexpr int closeCodeRevoked = 4001;
  static constexpr std::chrono::seconds defaultAwaitingClaimRetryInterval{5};
  // What the undelivered command results kept for the next session may cost, in memory and on
  // disk: every result the phone has not heard is kept below it, the oldest dropped past it.
  static constexpr std::size_t maxPendingResultBytes = RelayCommandJournal::maxOutboxBytes;
  // How long a command id is remembered at least.
  static constexpr std::chrono::seconds commandMemory = RelayCommandJournal::memory;
  // Longest command id taken; a longer one is acknowledged and dropped.
  static constexpr std::size_t maxCommandIdLength = 128;
  // Frames that did not open answered a minute; past it a refused frame is only acknowledged.
  // Acknowledgements waiting (and the bytes of their ids), past which a frame is left for the
  // relay to deliver again. Ids in one acknowledgement frame.
  static constexpr std::size_t refusalAnswersPerMinute = 100;
  static constexpr std::size_t maxWaitingRefusals = 20000;
  static constexpr std::size_t maxWaitingRefusalBytes = 4 * 1024 * 1024;
  static constexpr std::size_t maxAckBatch = 256;
  // Refusals logged a minute; the count of the rest is logged with the next one.
  static constexpr std::size_t refusalLinesPerMinute = 20;

  // The full snapshot sent at the start of every session.
  using SnapshotProvider = std::function<Awaitable<Snapshot>()>;
  // Runs one phone command; called at most once per command id the journal remembers (a repeat
  // gets the stored result), each in a coroutine of its own, so several may run at once.
  using CommandHandler = std::function<Awaitable<CommandResult>(Command)>;
  // One subscription to the host's live events: the task store's stream, or a plain queue.
  class EventStream {
  public:
    EventStream(AsyncQueue<Event> queue);
    EventStream(TaskEventStream stream);
    // The next event; nothing once the stream has ended.
    Awaitable<std::optional<Event>> next() { return next_(); }
    void cancel() { cancel_(); }

  private:
    std::function<Awaitable<std::optional<Event>>()> next_;
    std::function<void()> cancel_;
  };
  // The host's live events; called once, by `start`. Every event goes to `send` in order.
  using EventSource = std::function<EventStream()>;
  using StateObserver = std::function<void(const RelayConnectionState &)>;
  // Told a new, non-empty pair id that differs from the stored one.
  using PairIdObserver = std::function<void(const std::string &)>;
  // Told a pair key adopted from a key envelope.
  using PairKeyObserver = std::function<void(const PairKey &)>;
  // Draws a factor from the closed range [low, high]; uniform random by default.
  using JitterSource = std::function<double(double low, double high)>;

  // The host's values are the defaults.
  struct Configuration {
    RelayCredentials credentials;
    std::shared_ptr<WebSocketTransport> transport;
    SnapshotProvider snapshotProvider;
    CommandHandler commandHandler;
    // Optional: without it no live events are forwarded.
    EventSource events;
    // The outbox to start with; past `maxPendingResultBytes` only the newest are kept.
    std::vector<CommandResult> pendingResults;
    // Where the commands received, their results and the outbox are kept, so that they survive
    // the process; absent: in memory only, for the life of the client.
    std::optional<std::filesystem::path> commandJournalURL;
    StateObserver stateObserver;
    PairIdObserver onPairId;
    PairKeyObserver onPairKey;
    Duration pingInterval = std::chrono::seconds(30);
    Duration initialBackoff = std::chrono::seconds(1);
    Duration maxBackoff = std::chrono::seconds(60);
    double backoffJitterLow = 0.5;
    double backoffJitterHigh = 1.5;
    Duration awaitingClaimRetryInterval = defaultAwaitingClaimRetryInterval;
    // The lowest phone protocol this computer accepts; announced in the ready frame, and then
    // the relay must speak 3.6 or newer.
    std::optional<std::string> minClientProtocol;
    // Required.
    std::shared_ptr<Clock> clock;
    JitterSource jitter;
  };

  static std::shared_ptr<RelayClient> make(Executor executor, Configuration configuration);

  RelayClient(const RelayClient &) = delete;
  RelayClient &operator=(const RelayClient &) = delete;
  ~RelayClient();

  const RelayConnectionState &state() const { return state_; }
  // The credentials as the session changed them (a pair id from the relay, an adopted key).
  const RelayCredentials &credentials() const { return credentials_; }

  // Starts the event forwarding and the run loop, once; does nothing after `stop` or a final
  // state.
  void start();
  // The pairing learnt that a phone claimed it: a session waiting for the claim tries again now
  // instead of at its next retry. Nothing otherwise.
  void claimSeen();
  // Ends the work for good: cancels the loop and the forwarding, closes the connection, and
  // reports `disconnected` unless the state is already that, `replaced` or `revoked`.
  void stop();
  // `stop`, then waits until the loop, the forwarding and the ping loop have ended and the
  // command journal is on disk.
  Awaitable<void> shutdown();

  // Delivers an event now, holds it behind the snapshot of a new session, or keeps its command
  // result in the outbox while no session is open (other events are then dropped).
  Awaitable<void> send(Event event);
  // The command results not yet delivered, oldest first.
  std::vector<CommandResult> pendingResults() const;
  // The start `commandId`, still running, made the task `taskId`: kept with the command until
  // its result, so that a start cut short by a crash is answered with its task. Returns once
  // that is on disk; does nothing for a command this client's journal does not hold open.
  Awaitable<void> noteTaskMade(std::string commandId, std::string taskId);
  // The start's prompt was handed to the agent: a start cut after this is answered with its
  // task, one cut before it as not done. Not waited for: the start's answer, written after it,
  // is on disk only with it.
  void notePromptSent(const std::string &commandId, const std::string &taskId);

  // The ready frame: an AgentReadyFrame with the minimum phone protocol, or {"type":"ready"}
  // when it cannot be written.
  std::string readyFrame() const;

private:
  enum class OutcomeKind { incompatible, lost, failed, awaitingClaim, replaced, revoked };
  struct Outcome {
    OutcomeKind kind;
    ProtocolIncompatibility::Case problem = ProtocolIncompatibility::Case::appOutdated;
  };
  enum class KeyOutcome { adopted, unusable, lost };

  RelayClient(Executor executor, Configuration configuration);

  // The session (RelayClient.cpp).
  Awaitable<void> runLoop();
  // One session: connect, admit (the relay's version), greet (ready frame, key, snapshot,
  // outbox, held events), serve (the commands in).
  Awaitable<Outcome> connectAndServe();
  using Connected = std::variant<Outcome, std::shared_ptr<WebSocketConnection>>;
  Awaitable<Connected> connect();
  std::optional<Outcome> admit(const std::shared_ptr<WebSocketConnection> &connection);
  // Nothing once the session is ready to serve.
  Awaitable<std::optional<Outcome>> greet(std::shared_ptr<WebSocketConnection> connection);
  Awaitable<Outcome> serve(std::shared_ptr<WebSocketConnection> connection);
  Awaitable<KeyOutcome> awaitKeyEnvelope(std::shared_ptr<WebSocketConnection> connection);
  Awaitable<void> sleepSwallowingCancellation(Duration duration);
  void startPing(std::shared_ptr<WebSocketConnection> connection);
  // A send or ping on `link` failed: if it is the session's connection, the session ends now
  // (the connection is closed, which ends its receive) and nothing written on it counts as at
  // the relay past what the connection had outlived long enough by now.
  void linkBroken(const WebSocketConnection *link);
  void tearDownConnection();
  void setState(const RelayConnectionState &state);

  // The traffic (RelayClientTraffic.cpp; frames that do not open: RelayClientRefusals.cpp).
  void handleIncoming(const std::string &text);
  void handleCommand(const RelayFrame &frame);
  // A frame of type "command" that does not read as one (`why`): refused when it names an id.
  void handleUnreadableCommand(const Json &json, const std::string &text, const std::string &why);
  // Answers a command that cannot be run with a failure saying why, once per id; an id the
  // computer ran is only acknowledged.
  void refuseCommand(const std::string &commandId, const std::string &userText,
                     const std::string &logText, const char *logLead = "命令解不开，回复失败：");
  // False for an id that is refused before anything else (too long, control characters),
  // which this has then dealt with.
  bool takesCommandId(const std::string &commandId);
  // A command id seen before: its stored result goes out again.
  void answerRepeat(const std::string &commandId);
  // The results written on the current connection are taken as at the relay: those the
  // connection outlived long enough (written up to `before`, or all), the newest `keep` aside.
  void confirmResults(std::optional<SteadyTime> before, std::size_t keep = 0);
  void startConfirming(std::shared_ptr<WebSocketConnection> connection);
  void logUnreadableOnce(const std::string &text, const std::string &why);
  // Whether a refusal may be logged now (within the lines a minute), counting it left out if
  // not; `logRefusal` then writes the line, which is made only when it is due.
  bool refusalLineDue();
  void logRefusal(LogMessage line);
  // A refused frame's acknowledgement and answer (none: acknowledged only) go out behind the
  // journal's next write, in one task for every frame waiting.
  void queueRefused(std::string commandId, std::optional<CommandResult> answer);
  static Awaitable<void> drainRefused(std::weak_ptr<RelayClient> weak,
                                      std::weak_ptr<RelayCommandJournal> journal);
  Awaitable<void> sendAcks(std::vector<std::string> commandIds);
  // Runs a new command through the handler once the journal holds it on disk, and sends its
  // result.
  void runOnceStored(Command command);
  void sendResult(CommandResult result);
  // Sends the result once the journal holds it on disk (or at once, without `mustBeStored`).
  static Awaitable<void> deliverResult(std::weak_ptr<RelayClient> weak,
                                       std::shared_ptr<RelayCommandJournal> journal,
                                       CommandResult result, std::shared_ptr<Clock> clock,
                                       bool mustBeStored = true);
  void acknowledge(std::string commandId);
  Awaitable<void> sendAck(std::string commandId);
  void adoptPairId(const std::string &pairId);
  // The sealers of the current pair key, derived once per key rather than for every frame; none
  // without a usable key.
  const PairSealer *pairSealer();
  void enqueue(const Event &event);
  // Logs the results the outbox's bound dropped.
  static void warnDropped(const std::vector<std::string> &dropped);
  Awaitable<void> flushOutbox(std::shared_ptr<WebSocketConnection> connection);
  Awaitable<void> deliverHeldEvents(std::shared_ptr<WebSocketConnection> connection);
  Awaitable<bool> write(Event event, std::shared_ptr<WebSocketConnection> connection);
  void startForwardingEvents();

  Executor executor_;
  RelayCredentials credentials_;
  std::optional<PairSealer> sealer_;
  // The pair key text `sealer_` was derived from.
  std::string sealerKey_;
  std::shared_ptr<WebSocketTransport> transport_;
  SnapshotProvider snapshotProvider_;
  CommandHandler commandHandler_;
  EventSource events_;
  StateObserver stateObserver_;
  PairIdObserver pairIdObserver_;
  PairKeyObserver pairKeyObserver_;
  std::optional<std::string> agentName_;
  Duration pingInterval_;
  Duration initialBackoff_;
  Duration maxBackoff_;
  double backoffJitterLow_;
  double backoffJitterHigh_;
  Duration awaitingClaimRetryInterval_;
  std::optional<std::string> minClientProtocol_;
  std::shared_ptr<Clock> clock_;
  JitterSource jitter_;

  RelayConnectionState state_ = RelayConnectionState::disconnected();
  std::shared_ptr<WebSocketConnection> connection_;
  // When a send or ping on the session's connection failed; the session is ending then.
  std::optional<SteadyTime> linkBrokenAt_;
  TaskHandle runTask_;
  TaskHandle pingTask_;
  TaskHandle forwardTask_;
  // The run loop, the ping loops and the forwarding, for `shutdown` to end and wait on.
  TaskScope tasks_;
  bool finished_ = false;
  // Wakes the wait for the claim early; set while the loop waits for it.
  std::optional<OneShot<void>> claimWake_;
  bool awaitingSnapshot_ = false;
  std::deque<Event> pendingEvents_;
  // The commands received and their results; holds the outbox.
  std::shared_ptr<RelayCommandJournal> journal_;
  // Command results written on the current connection that the relay is not yet known to have,
  // oldest first, with when they were written; they go back to the outbox if it drops.
  std::deque<std::pair<std::string, SteadyTime>> unconfirmed_;
  TaskHandle confirmTask_;
  // How long the current connection must outlive a result for it to count as at the relay;
  // none: nothing confirms by time.
  std::optional<Duration> confirmAfter_;
  // Fingerprints of unreadable texts already logged, newest last.
  std::deque<std::size_t> loggedUnreadable_;
  // Frames that did not open, waiting for their acknowledgement (and answer, when they have
  // one), oldest first.
  struct Refused {
    std::string commandId;
    std::optional<CommandResult> answer;
  };
  std::deque<Refused> refused_;
  std::size_t refusedBytes_ = 0;
  bool drainingRefused_ = false;
  // So many a minute: false once the minute under way has used them up.
  struct MinuteBudget {
    std::optional<SteadyTime> since;
    std::size_t used = 0;
    bool take(SteadyTime now, std::size_t limit);
  };
  MinuteBudget refusalAnswers_;
  MinuteBudget refusalLines_;
  std::size_t refusalLinesLeftOut_ = 0;
};

} // namespace kestro
