#pragma once

// The host's client of `codex app-server`: one serialised object on the main context that owns
// at most one app-server process at a time. It starts the process through its launcher,
// performs the `initialize` handshake on every new process, matches its requests with their
// responses, keeps the app-server's own requests until they are answered, tracks the threads
// whose turns the host drives, and relaunches the process `restartDelay` after every exit (and
// every failed launch) for as long as it is active. Everything that happens is published as
// one stream of CodexAppServerEvent values.
//
//   auto client = CodexAppServer::create(executor, launcher, configuration, clock);
//   auto events = client->events();
//   client->start();
//   JSONValue thread = co_await client->request("thread/start", params);
//   ...
//   client->stop();
//
// The clock is the client's sleeper: the restart delay and every request's time-out run on it.
// Background work (read loop, handshake, resumption, restart, request timers) refers to the
// client weakly and recognises stale work by generation numbers and process identity. Letting
// go of the client does not end its process: callers stop it first.
//
// The implementation is split by concern: lifecycle and handshake (CodexAppServer.cpp),
// requests and server requests (CodexAppServerRequests.cpp), the read loop and the thread
// table (CodexAppServerReadLoop.cpp).

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/codex/CodexAppServerError.hpp"
#include "connectors/codex/CodexAppServerEvent.hpp"
#include "connectors/codex/CodexMessage.hpp"
#include "protocol/records/FailureDiagnosis.hpp"

namespace kestro::codex {

class CodexAppServer : public std::enable_shared_from_this<CodexAppServer> {
public:
  static constexpr Duration restartDelay = std::chrono::seconds(3);
  // How long a process whose output has ended may take to exit before it is ended: it can
  // answer nothing more, and only its exit fails what waits and brings the restart.
  static constexpr Duration outputEndGrace = std::chrono::seconds(5);
  static constexpr Duration defaultRequestTimeout = std::chrono::seconds(60);
  static constexpr std::int64_t maxLineBytes = 16 * 1024 * 1024;
  static constexpr std::size_t maxCachedFileChangeItems = 128;
  static constexpr std::size_t maxPendingServerRequests = 64;
  static constexpr std::size_t maxTrackedThreads = 256;
  static constexpr std::size_t eventBufferLimit = 512;

  struct Configuration {
    std::string clientName;    // sent as clientInfo.name
    std::string clientVersion; // sent as clientInfo.version
    // For requests whose caller gives none, `initialize` and the resumptions after a restart.
    Duration requestTimeout = defaultRequestTimeout;
    // Between an exit (or a failed launch) and the next launch; reported in `exited`.
    Duration restartDelay = CodexAppServer::restartDelay;
    // The longest unterminated output line kept; exactly this many bytes are still kept.
    std::int64_t maxLineBytes = CodexAppServer::maxLineBytes;
  };

  // A subscriber that falls behind loses the oldest agent-text deltas and unclassified
  // notifications first; control events and the thread, turn and item notifications (and
  // "thread/deleted" and "serverRequest/resolved") are never dropped.
  using EventStream = AsyncQueue<CodexAppServerEvent>;

  static std::shared_ptr<CodexAppServer>
  create(Executor executor, std::shared_ptr<const AgentProcessLauncher> launcher,
         Configuration configuration, std::shared_ptr<Clock> sleeper);

  CodexAppServer(Executor executor, std::shared_ptr<const AgentProcessLauncher> launcher,
                 Configuration configuration, std::shared_ptr<Clock> sleeper);
  CodexAppServer(const CodexAppServer &) = delete;
  CodexAppServer &operator=(const CodexAppServer &) = delete;

  // ---- lifecycle --------------------------------------------------------------------------

  // A new stream of events; the previous subscriber's stream ends (after what it buffered).
  // Without a subscriber events are lost.
  EventStream events();
  // Makes the client active and launches a process; nothing when already active.
  void start();
  // Makes the client inactive, ends the current process without waiting for it (no `exited`
  // event) and fails every request in flight with "Codex app-server 已停止". Generation numbers,
  // request numbers, the thread table and the subscription stay.
  void stop();
  // Stops, then cancels and waits for every background task. The client cannot start again.
  Awaitable<void> shutdown();

  // True from a successful launch until the end of that process's output has been noticed.
  bool isProcessAlive() const { return live_ != nullptr; }
  // The number of launch attempts so far.
  std::int64_t processGeneration() const { return generation_; }
  // A random name of the current process's life, new with every launch; server requests carry
  // it (`CodexServerRequest::life`).
  const std::string &processLife() const { return life_; }

  // ---- requests and server requests -------------------------------------------------------

  // Waits for the handshake, sends the request and returns its result. Throws
  // CodexAppServerError. "thread/resume" always goes out with "excludeTurns": true unless its
  // caller chose otherwise, so that a long thread's history never comes back with it.
  Awaitable<JSONValue> request(std::string method, std::optional<JSONValue> params = std::nullopt,
                               std::optional<Duration> timeout = std::nullopt);
  // Waits for the handshake and writes the notification. Throws CodexAppServerError.
  Awaitable<void> notify(std::string method, std::optional<JSONValue> params = std::nullopt);
  // Answers the server request with that key ("#0", "$abc"); throws CodexAppServerError
  // (`unknownRequest` for a key that is not pending). The request stops being pending when its
  // answer is sent and comes back when writing the answer fails.
  Awaitable<void> respond(std::string key, JSONValue result);
  Awaitable<void> respond(std::string key, std::int64_t errorCode, std::string message);

  // The unanswered server requests, oldest first; one whose answer is being written is none.
  std::vector<CodexServerRequest> pendingServerRequests() const;
  std::optional<CodexServerRequest> pendingServerRequest(std::string_view key) const;
  // The unanswered server request the phone knows by that id (`CodexServerRequest::phoneId`).
  std::optional<CodexServerRequest> pendingServerRequestForPhone(std::string_view phoneId) const;
  // Forgets, without answering, the pending requests of a thread (of one turn when given) and
  // returns them, oldest first.
  std::vector<CodexServerRequest> discardServerRequests(std::string_view threadId,
                                                        std::optional<std::string_view> turnId);

  // ---- thread control ---------------------------------------------------------------------

  void markControlled(const std::string &threadId);
  // The thread stays in the table but is no longer controlled nor queued for resumption.
  void releaseControl(const std::string &threadId);
  std::vector<std::string> controlledThreads() const;
  std::vector<std::string> runningControlledThreads() const;

private:
  // One launched process and the background tasks that serve it.
  struct Live {
    Live(std::int64_t generation, std::shared_ptr<AgentProcess> handle)
        : generation(generation), handle(std::move(handle)) {}
    const std::int64_t generation;
    const std::shared_ptr<AgentProcess> handle;
    TaskHandle readLoop;
    TaskHandle handshake;
    TaskHandle resume;
    // How the handshake ended; neither while it runs.
    bool handshakeSucceeded = false;
    std::exception_ptr handshakeFailure;
  };

  struct PendingRequest {
    std::string method;
    OneShot<JSONValue> box;
    TaskHandle timer;
  };

  struct ThreadState {
    bool controlled = false;
    bool running = false;
  };

  // Lifecycle (CodexAppServer.cpp).
  void publish(CodexAppServerEvent event);
  void launchProcess();
  static Awaitable<void> runHandshake(std::weak_ptr<CodexAppServer> weak,
                                      std::shared_ptr<Live> live);
  void handshakeFailed(const std::shared_ptr<Live> &live, std::exception_ptr error);
  Awaitable<void> waitForHandshake();
  CodexAppServerError notRunning() const;
  Awaitable<void> handleExit(std::shared_ptr<Live> live);
  void scheduleRestart(std::int64_t after);
  void relaunch(std::int64_t after);
  void forgetSubscription(std::int64_t subscription);

  // Requests (CodexAppServerRequests.cpp).
  Awaitable<JSONValue> perform(std::string method, std::optional<JSONValue> params,
                               Duration timeout, std::shared_ptr<Live> live);
  Awaitable<void> send(CodexOutgoingMessage message, std::shared_ptr<Live> live);
  TaskHandle startTimer(CodexRequestId id, std::string method, Duration timeout,
                        OneShot<JSONValue> box);
  void resolve(const CodexRequestId &id, JSONValue result);
  void resolve(const CodexRequestId &id, const CodexAppServerError &error);
  void forgetInFlight(const CodexRequestId &id, const OneShot<JSONValue> &box);
  void failAllInFlight(const CodexAppServerError &error);
  void surface(CodexRequestId id, std::string method, JSONValue params);
  void dropServerRequest(const std::string &key);
  void clearServerRequests();
  void cacheFileChanges(const CodexItem &item);
  Awaitable<void> answer(std::string key, CodexOutgoingMessage message);

  // Read loop and threads (CodexAppServerReadLoop.cpp).
  static Awaitable<void> runReadLoop(std::weak_ptr<CodexAppServer> weak,
                                     std::shared_ptr<Live> live);
  void ingest(std::string_view line);
  void dispatch(const std::string &method, const JSONValue &params);
  void touchThread(const std::string &threadId, std::optional<bool> controlled,
                   std::optional<bool> running);
  static Awaitable<void> resumeControlledThreads(std::weak_ptr<CodexAppServer> weak,
                                                 std::shared_ptr<Live> live);

  const Executor executor_;
  const std::shared_ptr<const AgentProcessLauncher> launcher_;
  const Configuration configuration_;
  const std::shared_ptr<Clock> sleeper_;

  bool active_ = false;
  std::int64_t generation_ = 0;
  std::string life_;
  std::shared_ptr<Live> live_;
  TaskHandle restartTask_;
  std::optional<FailureDiagnosis> launchFailureDiagnosis_;

  std::int64_t nextRequestNumber_ = 1;
  std::unordered_map<CodexRequestId, PendingRequest> inFlight_;
  std::unordered_map<std::string, CodexServerRequest> serverRequests_;
  std::deque<std::string> serverRequestOrder_;
  // Server requests whose answer is being written: no longer pending, but kept until the line
  // is out, so that a failed write leaves them to be answered again.
  std::unordered_set<std::string> answering_;
  std::unordered_map<std::string, std::vector<CodexFileChange>> fileChangeCache_;
  std::deque<std::string> fileChangeOrder_;

  std::unordered_map<std::string, ThreadState> threads_;
  std::deque<std::string> threadOrder_;
  std::vector<std::string> pendingResumes_;

  std::optional<EventStream> eventContinuation_;
  std::int64_t eventSubscription_ = 0;

  TaskScope tasks_;
};

} // namespace kestro::codex
