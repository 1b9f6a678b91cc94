/*
 * Builds the connector from its parts and carries out the operations that need several of them at
 * once: stopping, interrupting, deleting and discarding. Starts, follow-ups and the restore go
 * straight to the part that owns them. The member coroutines first take a shared pointer to the
 * connector, so it outlives their suspensions; it must therefore be owned by a shared pointer, as
 * `create` arranges. Changes to a session are made in the session table and then published from
 * here.
 */
#include "connectors/claude/ClaudeConnector.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <map>
#include <utility>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

ConnectorError failure(std::string message) { return ConnectorError::refusal(std::move(message)); }

std::shared_ptr<ClaudeModelOffer> makeOffer(const ClaudeConnector::BinaryFunction &binary,
                                            const std::shared_ptr<TaskStore> &store,
                                            const std::shared_ptr<Clock> &clock) {
  ClaudeModelOffer::Dependencies offer;
  offer.binary = binary;
  // The store may be absent; the offer then has no registry.
  offer.registry = store ? store->connectors() : nullptr;
  offer.clock = clock;
  return ClaudeModelOffer::make(std::move(offer));
}

} // namespace

// ---- construction and stop ------------------------------------------------------------------

std::vector<Duration> ClaudeConnector::defaultTitleRetryDelays() {
  using std::chrono::seconds;
  return {seconds(0), seconds(3), seconds(10), seconds(30), seconds(60)};
}

// Members are initialised in the order the class declares them, not the order written here. The
// clock must exist before the default `binary_`, that before `offer_`, and each of sessions,
// holds, runs and watch is handed the ones before it. Since the configuration is moved out piece
// by piece, later parts read the finished members (`store_`, `paths_`, `binary_`) and not the
// configuration.
ClaudeConnector::ClaudeConnector(Executor executor, Configuration configuration)
    : executor_(std::move(executor)),
      clock_(Clock::required(configuration.clock, "ClaudeConnector")),
      store_(std::move(configuration.store)), paths_(std::move(configuration.paths)),
      binary_(configuration.binary ? std::move(configuration.binary)
                                   : BinaryFunction([clock = clock_] {
                                       return ClaudePaths::detect({.clock = clock});
                                     })),
      offer_(makeOffer(binary_, store_, clock_)), sessions_(store_, clock_, offer_),
      holds_(sessions_, store_, clock_,
             configuration.approvalTimeout.value_or(defaultApprovalTimeout),
             [this](Duration after, std::function<void(ClaudeHolds &)> job) {
               // `startCleanup` needs `shared_from_this`, which throws while no shared pointer
               // owns the object yet, so this may run only once construction is over. The `owner`
               // functions below are lambdas for the same reason.
               startCleanup(after, std::move(job));
             }),
      runs_({.executor = executor_,
             .tasks = &tasks_,
             .clock = clock_,
             .owner = [this] { return std::shared_ptr<void>(shared_from_this()); },
             .sessions = &sessions_,
             .holds = &holds_,
             .offer = offer_,
             .binary = binary_,
             .tools = std::move(configuration.tools),
             .registry = std::move(configuration.registry),
             .directoryProbe = std::move(configuration.directoryProbe),
             .baseEnvironment = std::move(configuration.baseEnvironment),
             .currentDirectory = std::move(configuration.currentDirectory)}),
      watch_(
          {.executor = executor_,
           .tasks = &tasks_,
           .clock = clock_,
           .owner = [this] { return std::shared_ptr<void>(shared_from_this()); },
           .sessions = &sessions_,
           .holds = &holds_,
           .runs = &runs_,
           .store = store_,
           .paths = paths_,
           .discard = [this](std::string taskId) { return discard(std::move(taskId)); },
           .titleRetryDelays = configuration.titleRetryDelays.value_or(defaultTitleRetryDelays()),
           .turnEndCheckInterval =
               configuration.turnEndCheckInterval.value_or(defaultTurnEndCheckInterval),
           .presenceSweepInterval =
               configuration.presenceSweepInterval.value_or(defaultPresenceSweepInterval)}) {
  // Links the table to the watch in one place, so the code that applies events does not ask for
  // the title refresh or the turn-end check itself.
  sessions_.onApplied([this](const ClaudeHookEvent &event) {
    watch_.refreshAppTitle(event);
    watch_.scheduleTurnEndCheck();
  });
}

Awaitable<std::shared_ptr<ClaudeConnector>> ClaudeConnector::create(Executor executor,
                                                                    Configuration configuration) {
  auto connector = std::make_shared<ClaudeConnector>(std::move(executor), std::move(configuration));
  // A constructor cannot wait, so loading happens here, and the caller gets the connector only
  // once the load has finished.
  co_await connector->offer_->load();
  co_return connector;
}

// Does not wait: the terminations of the runs are left for `shutdown` to take and join.
void ClaudeConnector::stop() {
  runs_.stop();
  sessions_.clearSuperseded();
  watch_.stop();
}

Awaitable<void> ClaudeConnector::shutdown() {
  auto self = shared_from_this();
  stop();
  // The runs' trees are ended first; then the timers and readers still waiting are cancelled.
  for (const auto &ending : runs_.takeTerminations()) {
    co_await ending.join();
  }
  co_await tasks_.shutdown();
}

// ---- interrupt, delete, discard -------------------------------------------------------------

Awaitable<ConnectorOutcome> ClaudeConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  const std::string id = nativeId(taskId);
  // Only a session with a live process of this connector can be interrupted. The refusal comes
  // before anything is changed, so a desktop session keeps its state and its holds.
  auto child = runs_.liveProcess(id);
  if (!child) {
    throw failure("这个会话是在电脑上启动的，只能在电脑上中断");
  }
  // Queued turns are dropped before the run is ended, so that its end finds none waiting.
  runs_.dropQueued(id);
  std::string cwd;
  std::vector<PendingHold> held;
  if (Session *known = sessions_.find(id)) {
    // Works on a copy, because the table entry is changed below. Detaching takes the holds out
    // without answering them; `held` carries them across the wait. For an unknown session `cwd`
    // and `held` stay empty.
    const Session session = *known;
    cwd = session.projectPath;
    held = holds_.detachHold(session);
  }
  // Applied and published before the wait, so the phone need not wait for the process tree to end
  // to see the interruption.
  sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::stop, id, cwd),
                  [](Session &session, const ClaudeHookEvent &) {
                    session.setStatus(TaskStatus::interrupted);
                    session.pendingRequest.reset();
                  });
  sessions_.publish(true);
  // The run's whole tree: SIGTERM to its group and descendants, then SIGKILL to what is left.
  // The run's own end comes afterwards and keeps the session interrupted.
  // A request it waits on is let go only afterwards: a denial answered while the run still
  // lives would let the model take one more step before the signal lands.
  try {
    co_await child->terminate();
  } catch (const boost::system::system_error &) {
  }
  ClaudeHolds::releaseDetached(held);
  co_return ConnectorOutcome{id, true, true};
}

Awaitable<void> ClaudeConnector::deleteTask(std::string taskId) {
  auto self = shared_from_this();
  const std::string id = nativeTaskId(taskId, ConnectorKind::claude);
  // The id decides which transcript is deleted from disk, so it must have the form of a session id
  // before it goes any further.
  if (!ClaudeMessageReader::isSessionId(id)) {
    throw failure("会话 id 不合法");
  }
  const Session *known = sessions_.find(id);
  // Covers both kinds of session: a turn run by this connector, and a desktop session that the
  // table shows in mid-turn.
  if (isOwnTurn(id) || (known && known->isMidTurn())) {
    throw failure("会话还在进行中，等它停下来再删除");
  }
  // Holds copies only, so the blocking work touches no state of the connector.
  auto removal = [id, projects = paths_.projectsDirectory()] {
    ClaudeMessageReader::deleteTranscript(id, projects);
  };
  co_await runBlocking(std::move(removal));
  // Reached only if the deletion did not throw; after a failed deletion the session stays in the
  // table.
  co_await discard(std::move(taskId));
}

Awaitable<void> ClaudeConnector::discard(std::string taskId) {
  auto self = shared_from_this();
  std::string id;
  try {
    id = nativeId(taskId);
  } catch (const ConnectorError &) {
    // A task id that yields no session id has nothing to discard, so this ends quietly instead of
    // failing.
    co_return;
  }
  runs_.dropQueued(id);
  if (Session *known = sessions_.find(id)) {
    // Erasing the entry invalidates `known`, and the hold is released afterwards, so the session
    // is copied first.
    const Session removed = *known;
    sessions_.erase(id);
    holds_.releaseHold(removed);
  }
  runs_.forgetEnded(id);
  // `handleHook` ignores events of a superseded session, so a hook call arriving late cannot bring
  // the discarded one back. `stop` clears these marks.
  sessions_.supersede(id);
  sessions_.publish(true);
}

// ---- restore -----------------------------------------------------------------------------------

Awaitable<void> ClaudeConnector::restoreRecentSessions() {
  auto self = shared_from_this();
  co_await watch_.restoreRecentSessions();
}

// ---- the phone's start and follow-up -----------------------------------------------------------

Awaitable<ConnectorOutcome> ClaudeConnector::startTask(StartRequest request) {
  auto self = shared_from_this();
  co_return co_await runs_.start(std::move(request));
}

Awaitable<ConnectorOutcome> ClaudeConnector::followUpTask(FollowUpRequest request) {
  auto self = shared_from_this();
  co_return co_await runs_.followUp(std::move(request));
}

} // namespace kestro
