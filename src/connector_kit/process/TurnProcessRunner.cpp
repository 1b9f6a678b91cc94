/*
 * Runs one agent program per turn and keeps the session's task record in step with it. A launch
 * waits until the program's output names the session; markRunning then registers the record, and
 * complete writes the final state once both the registration and a result are there. The process
 * handlers don't touch the maps: they spawn tasks that lead to runFinished. runs_ is keyed by run
 * id, active_ maps a session to its current run, records_ holds the sessions' records, and
 * preparing_ reserves a session while a FollowUp for it lives. No lock guards these, so the work
 * relies on running on the executor.
 */
#include "connector_kit/process/TurnProcessRunner.hpp"

#include <algorithm>
#include <utility>

#include "async/OneShot.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The pause before a finished session's live claim is released a second time, unless a new run has
// begun by then.
constexpr Duration releaseDelay = std::chrono::seconds(1);

// The task tools' variables: a run gets them only from its own injection.
constexpr std::string_view toolVariables[] = {
    AgentToolsInjection::toolsURLVariable, AgentToolsInjection::taskTokenVariable,
    AgentToolsInjection::cliVariable, "KESTRO_CONTEXT_PIPE"};

// One run's reading of its output and the wait for its session id, shared by its handlers.
struct RunWatch {
  std::shared_ptr<TurnOutputReader> reader;
  OneShot<std::string> sessionWait;
  // Set when a result has been passed to finishLater, by settled output or by the exit, whichever
  // comes first; the other then passes none.
  bool ended = false;
};

} // namespace

// The reservation lasts as long as this object: admitFollowUp refuses a second follow-up
// meanwhile. Holding the runner by shared pointer keeps preparing_ alive for the destructor.
TurnProcessRunner::FollowUp::FollowUp(std::shared_ptr<TurnProcessRunner> runner,
                                      std::string sessionId, std::optional<TaskRecord> stored)
    : runner_(std::move(runner)), sessionId_(std::move(sessionId)), stored_(std::move(stored)) {
  runner_->preparing_.insert(sessionId_);
}

TurnProcessRunner::FollowUp::~FollowUp() { runner_->preparing_.erase(sessionId_); }

// The methods call shared_from_this, which needs the runner to be owned by a shared pointer from
// the start.
std::shared_ptr<TurnProcessRunner> TurnProcessRunner::make(Executor executor, Settings settings,
                                                           Dependencies dependencies) {
  return std::shared_ptr<TurnProcessRunner>(
      new TurnProcessRunner(std::move(executor), std::move(settings), std::move(dependencies)));
}

TurnProcessRunner::TurnProcessRunner(Executor executor, Settings settings,
                                     Dependencies dependencies)
    : executor_(std::move(executor)), settings_(std::move(settings)),
      deps_(std::move(dependencies)) {
  deps_.clock = Clock::required(std::move(deps_.clock), "TurnProcessRunner");
}

// Waiting finish and release tasks hold the runner only weakly, so they don't put off this
// destructor; it cancels what is left of them.
TurnProcessRunner::~TurnProcessRunner() { tasks_.cancel(); }

std::string TurnProcessRunner::taskIdFor(const std::string &sessionId) const {
  return std::string(toWire(settings_.kind)) + ":" + sessionId;
}

std::string TurnProcessRunner::nowText() const {
  return ProtocolJSON::timestamp(deps_.clock->wallNow());
}

std::optional<TaskRecord> TurnProcessRunner::record(const std::string &sessionId) const {
  auto found = records_.find(sessionId);
  return found == records_.end() ? std::nullopt : std::optional(found->second);
}

// ---- admission and launch ------------------------------------------------------------------

std::unique_ptr<TurnProcessRunner::FollowUp>
TurnProcessRunner::admitFollowUp(const std::string &sessionId) {
  if (active_.contains(sessionId) || preparing_.contains(sessionId)) {
    throw ConnectorError::refusal(settings_.busyText);
  }
  // Reserves the session before the stored record is judged; when the refusal below is thrown, the
  // FollowUp is destroyed and the reservation goes with it.
  auto admitted = std::make_unique<FollowUp>(shared_from_this(), sessionId,
                                             deps_.store->task(taskIdFor(sessionId)));
  const auto &stored = admitted->stored();
  if (stored && stored->status == TaskStatus::running && stored->origin == TaskOrigin::desktop) {
    throw ConnectorError::refusal("这个会话正在电脑上运行，等它停下再续聊");
  }
  return admitted;
}

std::string TurnProcessRunner::executable() const {
  auto found = deps_.binary ? deps_.binary() : std::nullopt;
  if (!found) {
    throw settings_.missingProgram;
  }
  return *found;
}

Environment TurnProcessRunner::environment(const std::string &executable,
                                           const Environment &added) const {
  Environment base = deps_.environment ? deps_.environment() : System::currentEnvironment();
  // Removed from the base only, so that values inherited from this process don't reach the run;
  // `added` is passed on as given and may carry the same names.
  for (auto name : toolVariables) {
    base.erase(std::string(name));
  }
  for (const auto &name : settings_.ownVariables) {
    base.erase(name);
  }
  return AgentBinary::environment(executable, added, base);
}

Awaitable<TurnProcessRunner::Launched>
TurnProcessRunner::launch(TurnLaunchRequest request, std::shared_ptr<TurnOutputReader> reader,
                          const FollowUp *followUp) {
  auto self = shared_from_this();
  const UUID runId = UUID::random();
  auto watch = std::make_shared<RunWatch>();
  watch->reader = std::move(reader);
  // The started handle keeps the handlers alive and runs_ keeps the handle, so a shared pointer
  // captured here would close a cycle and the runner would never be freed.
  std::weak_ptr<TurnProcessRunner> weak = self;
  auto onOutput = [watch, weak, runId](std::string_view chunk) {
    // Output is still fed to the reader after the result has settled; only the second finish is
    // held back. A reader may settle while the program is still running, so a turn can be recorded
    // as over before its process exits.
    if (auto id = watch->reader->consume(chunk)) {
      watch->sessionWait.resume(std::move(*id));
    }
    if (watch->ended) {
      return;
    }
    if (auto result = watch->reader->settled()) {
      watch->ended = true;
      finishLater(weak, runId, std::move(*result));
    }
  };
  auto onExit = [watch, weak, runId](std::int32_t status) {
    TurnResult result = watch->reader->exited(status);
    // Ends a launch still waiting for the session id at once with the reader's explanation, rather
    // than letting it run into the timeout.
    watch->sessionWait.resumeThrowing(
        ConnectorError::refusal(watch->reader->endedWithoutSessionId(status, result)));
    if (!watch->ended) {
      watch->ended = true;
      finishLater(weak, runId, std::move(result));
    }
  };

  // A command line ends each word at a NUL: the program would run on the text cut there.
  for (const auto &argument : request.arguments) {
    if (argument.find('\0') != std::string::npos) {
      throw ConnectorError::refusal("消息里有空字符（NUL），" + settings_.program +
                                    " 的命令行带不了，请删掉后再发");
    }
  }
  std::shared_ptr<TurnProcessHandle> handle;
  try {
    handle = deps_.launcher->launch(executor_, request, std::move(onOutput), std::move(onExit));
  } catch (...) {
    throw ConnectorError::refusal("起不了 " + settings_.program + "：" +
                                  describeForUser(std::current_exception()));
  }
  // The launcher never calls the handlers from inside launch, so the entry is in place before
  // runFinished looks for it. Until the program names its session, `resumes` is the only way for
  // interrupt to find a follow-up's run.
  Run &started = runs_[runId];
  started.handle = handle;
  if (followUp) {
    started.resumes = followUp->sessionId();
  }

  // Three outcomes: an id; an exception kept in `failure`, from an early exit or a cancellation;
  // or neither, which means the wait timed out.
  std::optional<std::string> sessionId;
  std::exception_ptr failure;
  try {
    auto waiting = watch->sessionWait.value();
    sessionId = co_await withTimeout(*deps_.clock, std::move(waiting), sessionIdWait);
  } catch (...) {
    failure = std::current_exception();
  }
  // Looked up only after the wait, since other work may have changed runs_ while this coroutine
  // was suspended.
  auto entry = runs_.find(runId);
  if (!sessionId && !isCancellation(failure) && entry != runs_.end() && entry->second.interrupted &&
      entry->second.resumes) {
    // The phone stopped its follow-up before the program named the session: the run is still
    // that session's turn, and it ends as an interrupted one rather than as a failed command.
    sessionId = entry->second.resumes;
  }
  if (!sessionId) {
    // With the entry gone, the result that the ending program still delivers finds no run in
    // runFinished and is dropped.
    handle->terminate();
    runs_.erase(runId);
    if (failure) {
      std::rethrow_exception(failure);
    }
    throw ConnectorError::refusal("等 " + settings_.program + " 回应超时");
  }
  if (entry != runs_.end()) {
    entry->second.sessionId = *sessionId;
    entry->second.resumes.reset();
  }
  // Set even if the program has already ended: its result stays parked in the run until
  // markRunning, and the session counts as busy until then.
  active_[*sessionId] = runId;
  co_return Launched{runId, std::move(*sessionId)};
}

void TurnProcessRunner::finishLater(const std::weak_ptr<TurnProcessRunner> &weak, UUID runId,
                                    TurnResult result) {
  // A runner that is gone has nothing left to record.
  if (auto self = weak.lock()) {
    // Spawned instead of run in place, because a process handler is a plain function and cannot
    // await runFinished.
    self->tasks_.spawn(self->executor_, finishedLater(weak, runId, std::move(result)),
                       "turn finish");
  }
}

Awaitable<void> TurnProcessRunner::finishedLater(std::weak_ptr<TurnProcessRunner> weak, UUID runId,
                                                 TurnResult result) {
  if (auto self = weak.lock()) {
    co_await self->runFinished(runId, std::move(result));
  }
}

// ---- registration and end ---------------------------------------------------------------------

Awaitable<bool>
TurnProcessRunner::markRunning(const Launched &launched, TaskRecord record,
                               const std::optional<AgentToolsInjection> &injection) {
  auto self = shared_from_this();
  const UUID runId = launched.runId;
  const std::string taskId = record.id;
  // An interrupt that came before the registration is remembered on the run; carried into the
  // record here, it survives complete, which leaves an interrupted status alone.
  if (auto run = runs_.find(runId); run != runs_.end() && run->second.interrupted) {
    record.status = TaskStatus::interrupted;
  }
  records_[launched.sessionId] = record;
  // The session just registered is in active_ already, so pruning cannot pick its new record.
  pruneIfNeeded();
  deps_.store->claimLive(taskId, std::nullopt);
  deps_.store->upsert(record, true);
  if (injection) {
    deps_.registry->bind(injection->token, taskId);
  }
  auto run = runs_.find(runId);
  if (run == runs_.end()) {
    co_return false;
  }
  run->second.ready = true;
  // A short run can finish between launch and this point. Its result was parked by runFinished, so
  // it is completed here, and false tells the caller that the run is no longer going.
  if (run->second.result) {
    co_await complete(runId, false);
    co_return false;
  }
  co_return true;
}

Awaitable<void> TurnProcessRunner::runFinished(UUID runId, TurnResult result) {
  auto self = shared_from_this();
  auto run = runs_.find(runId);
  if (run == runs_.end() || run->second.result) {
    co_return;
  }
  // The first result counts and later ones are ignored. Without `ready` there is no record to
  // finish yet, so markRunning picks the result up.
  run->second.result = std::move(result);
  if (run->second.ready) {
    co_await complete(runId, true);
  }
}

Awaitable<void> TurnProcessRunner::complete(UUID runId, bool releasing) {
  auto self = shared_from_this();
  auto found = runs_.find(runId);
  if (found == runs_.end()) {
    co_return;
  }
  // Taken out of runs_ before anything else, so that a second call for the same run finds nothing
  // and the end is written once.
  Run run = std::move(found->second);
  runs_.erase(found);
  if (!run.result || !run.sessionId) {
    co_return;
  }
  const std::string sessionId = *run.sessionId;
  // Compared by run id, so that a newer run of the same session keeps its entry.
  if (auto running = active_.find(sessionId);
      running != active_.end() && running->second == runId) {
    active_.erase(running);
  }
  auto known = records_.find(sessionId);
  if (known == records_.end()) {
    co_return;
  }
  TaskRecord &record = known->second;
  const TurnResult &result = *run.result;
  // A stop asked for by the user wins over whatever the program reported while dying. Otherwise
  // failed goes before aborted: a result with both set is recorded as failed.
  if (record.status != TaskStatus::interrupted) {
    record.status = result.failed    ? TaskStatus::failed
                    : result.aborted ? TaskStatus::interrupted
                                     : TaskStatus::completed;
  }
  // The program's last text is preferred even for a failed run; the error message stands in only
  // when that text is missing or blank. With neither, the earlier message stays.
  if (result.lastText && !text::isBlank(*result.lastText)) {
    record.lastMessage =
        SessionFormatting::truncate(*result.lastText, SessionFormatting::lastMessageLimit);
  } else if (result.failed && result.errorMessage && !text::isBlank(*result.errorMessage)) {
    record.lastMessage =
        SessionFormatting::truncate(*result.errorMessage, SessionFormatting::lastMessageLimit);
  }
  record.pendingRequest.reset();
  record.updatedAt = nowText();
  // A copy, because `record` refers into records_, where a later prune may erase it.
  const TaskRecord written = record;
  deps_.store->upsert(written, true);
  // Skipped when another run of the session is active, which still needs the claim.
  if (releasing && !active_.contains(sessionId)) {
    deps_.store->releaseLive(written.id, std::nullopt);
    tasks_.spawn(executor_, releaseLater(self, deps_.clock, sessionId, written.id), "turn release");
  }
  if (settings_.logger) {
    settings_.logger->info(LogMessage() << logPublic(settings_.program) << " run finished: "
                                        << logPublic(std::string(toWire(written.status))));
  }
  if (deps_.onRunFinished) {
    co_await deps_.onRunFinished();
  }
}

// Takes the clock separately, because the runner may be gone before the pause ends. Whatever the
// sleep throws is swallowed, so the release is still tried if the runner lives.
Awaitable<void> TurnProcessRunner::releaseLater(std::weak_ptr<TurnProcessRunner> weak,
                                                std::shared_ptr<Clock> clock, std::string sessionId,
                                                std::string taskId) {
  // The pause runs out even when the task is cancelled.
  try {
    co_await clock->sleepFor(releaseDelay);
  } catch (...) {
  }
  if (auto self = weak.lock()) {
    self->releaseIfIdle(sessionId, taskId);
  }
}

// Checked again after the pause: a run started meanwhile keeps its claim, and so does a follow-up
// still being prepared, where the settings ask for that.
void TurnProcessRunner::releaseIfIdle(const std::string &sessionId, const std::string &taskId) {
  if (active_.contains(sessionId) ||
      (settings_.releaseWaitsForPreparedFollowUps && preparing_.contains(sessionId))) {
    return;
  }
  deps_.store->releaseLive(taskId, std::nullopt);
}

// The limit is compared with all records, but only idle ones are dropped, oldest updatedAt first.
// With a limit of 3, five records and one of them idle, the excess is min(2, 1) = 1, so four
// remain. The stored tasks are not touched.
void TurnProcessRunner::pruneIfNeeded() {
  if (!settings_.maxIdleRecords || records_.size() <= *settings_.maxIdleRecords) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> idle; // updatedAt, session id
  for (const auto &[sessionId, record] : records_) {
    if (!active_.contains(sessionId)) {
      idle.emplace_back(record.updatedAt, sessionId);
    }
  }
  std::stable_sort(idle.begin(), idle.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  const std::size_t excess = std::min(records_.size() - *settings_.maxIdleRecords, idle.size());
  for (std::size_t i = 0; i < excess; ++i) {
    records_.erase(idle[i].second);
  }
}

// ---- interrupt and stop -------------------------------------------------------------------------

Awaitable<ConnectorOutcome> TurnProcessRunner::interrupt(const std::string &taskId) {
  auto self = shared_from_this();
  const std::string sessionId = nativeTaskId(taskId, settings_.kind);
  auto running = active_.find(sessionId);
  auto run = running == active_.end() ? runs_.end() : runs_.find(running->second);
  // A follow-up the phone sent may not have named its session yet: its run is stopped all the
  // same, rather than waiting for the id for up to 20 s.
  const bool starting = run == runs_.end();
  // Also true for a session with no run here at all; the search then finds nothing and the
  // interrupt is refused.
  if (starting) {
    run = std::find_if(runs_.begin(), runs_.end(), [&](const auto &entry) {
      return !entry.second.sessionId && entry.second.resumes == sessionId;
    });
  }
  if (run == runs_.end()) {
    throw ConnectorError::refusal("这个会话是在电脑上启动的，只能在电脑上中断");
  }
  run->second.handle->interrupt();
  // Read by launch, which then accepts the resumed session's id in place of a missing one, and by
  // markRunning, which starts the record as interrupted.
  run->second.interrupted = true;
  if (auto known = records_.find(sessionId); known != records_.end()) {
    known->second.status = TaskStatus::interrupted;
    known->second.updatedAt = nowText();
    deps_.store->upsert(known->second, true);
  } else if (auto stored = starting ? deps_.store->task(taskIdFor(sessionId)) : std::nullopt) {
    // A session this connector has not run before: its stored record shows the stop.
    stored->status = TaskStatus::interrupted;
    stored->updatedAt = nowText();
    deps_.store->upsert(*stored, true);
  }
  co_return ConnectorOutcome{taskIdFor(sessionId), true, true};
}

// Marks records in memory only; complete keeps that status and stores it when the run's result
// arrives. Going through runs_ rather than active_ also reaches programs that have not named their
// session yet. Entries stay in place, since their exits still have to find them.
void TurnProcessRunner::stop() {
  if (settings_.stopMarksRunsInterrupted) {
    for (const auto &[sessionId, runId] : active_) {
      if (auto known = records_.find(sessionId); known != records_.end()) {
        known->second.status = TaskStatus::interrupted;
      }
    }
  }
  for (const auto &[runId, run] : runs_) {
    run.handle->terminate();
  }
}

} // namespace kestro
