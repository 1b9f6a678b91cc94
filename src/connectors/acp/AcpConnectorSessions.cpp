// Bringing an existing session into the agent's process before it is continued or read
// (`session/load`, which replays the history, or `session/resume`, which does not), transcript
// pages, the bound on transcripts kept in memory, giving up live ownership after a turn, and the
// questions about a session's live use.

#include <algorithm>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/acp/AcpConnector.hpp"

namespace kestro::acp {

// For calls that cannot go on without a session: a task id of another agent throws here, while the
// query methods below answer false or nullopt.
std::string AcpConnector::sessionId(const std::string &taskId) const {
  if (auto session = identity_.sessionId(taskId)) {
    return *session;
  }
  throw ConnectorError::refusal("任务 id 不属于这个 agent：" + taskId);
}

AcpSessionState AcpConnector::knownState(const std::string &sessionId,
                                         const std::string &taskId) const {
  // Memory wins over the store. The caller gets a copy, so changing it does not touch sessions_.
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
    return found->second;
  }
  auto record = store_->task(taskId);
  if (!record) {
    throw ConnectorError::refusal("本机没有这个任务：" + taskId);
  }
  record->artifacts.reset();
  record->systemPermission.reset();
  return AcpSessionState(std::move(*record));
}

std::vector<AcpMcpServer>
AcpConnector::mcpServers(const std::optional<AgentToolsInjection> &injection) const {
  if (!injection) {
    return {};
  }
  return {AcpMcpServer::kestro(*injection)};
}

void AcpConnector::publishSession(const std::string &sessionId) {
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) {
    return;
  }
  store_->upsert(found->second.record, true);
  // The store gets each published record; the archive gets just those started from the watch.
  if (found->second.record.origin == TaskOrigin::watch) {
    archive_->remember(id_, found->second.record);
  }
}

// ---- loading ---------------------------------------------------------------------------------

Awaitable<void> AcpConnector::loadIfNeeded(std::string sessionId, std::string taskId,
                                           Running running, bool forReading) {
  auto self = shared_from_this();
  // The checks run from cheap to costly: already loaded, unreadable, joining a load in flight,
  // then starting one.
  if (self->loaded_.contains(sessionId)) {
    co_return;
  }
  // A resume brings no history, so it cannot serve a reader even where it could serve a continued
  // turn.
  if (forReading && !running.capabilities.loadSession) {
    throw AcpConnectorError(AcpConnectorError::Reason::transcriptUnavailable,
                            self->spec_.name + " 不支持读取之前的会话");
  }
  if (auto inFlight = self->loads_.find(sessionId); inFlight != self->loads_.end()) {
    // The task is copied out before the wait, because the load erases its own entry when it ends
    // and the iterator would then dangle.
    auto shared = inFlight->second.task;
    co_await shared.result();
    co_return;
  }
  if (!running.capabilities.loadSession && !running.capabilities.resumeSession) {
    throw ConnectorError::refusal(self->spec_.name + " 不支持续聊或读取之前的会话");
  }
  // Loading is preferred because it rebuilds the transcript; resuming is for agents that offer
  // nothing else.
  const bool resuming = !running.capabilities.loadSession && running.capabilities.resumeSession;
  // Marks which entry belongs to this load. If load 4 finishes after load 5 has taken the slot,
  // the serials differ and the newer entry stays.
  const std::uint64_t serial = ++self->loadSerial_;
  auto work = [self, sessionId, taskId, running, resuming, serial]() -> Awaitable<std::monostate> {
    std::exception_ptr failed;
    try {
      if (resuming) {
        co_await self->resume(sessionId, taskId, running);
      } else {
        co_await self->load(sessionId, taskId, running);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    // Removed on failure too, and before the rethrow, so the next call starts a new load instead
    // of joining the failed one.
    if (auto entry = self->loads_.find(sessionId);
        entry != self->loads_.end() && entry->second.serial == serial) {
      self->loads_.erase(entry);
    }
    if (failed) {
      std::rethrow_exception(failed);
    }
    co_return std::monostate{};
  };
  // The entry is there before the task starts: a task that ends at once removes it itself.
  self->loads_[sessionId] = Load{serial, {}};
  auto task = AcpSharedTask<std::monostate>::start(self->tasks_, self->executor_, std::move(work),
                                                   "acp session load");
  // Looked up rather than indexed: if the load has already ended, operator[] would create an entry
  // again that nobody erases, and later callers would join it.
  if (auto entry = self->loads_.find(sessionId);
      entry != self->loads_.end() && entry->second.serial == serial) {
    entry->second.task = task;
  }
  co_await task.result();
}

Awaitable<std::monostate> AcpConnector::load(std::string sessionId, std::string taskId,
                                             Running running) {
  auto self = shared_from_this();
  AcpSessionState state = self->knownState(sessionId, taskId);
  AcpSessionState replay = state;
  // The replay starts from the known record with an empty transcript; kept items would appear
  // twice once the agent sends the history again.
  replay.transcript = AcpTranscript();
  std::optional<AgentToolsInjection> injection;
  if (self->registry_) {
    injection = AgentToolsInjection::make(self->tools_ ? self->tools_() : std::nullopt,
                                          *self->registry_, taskId);
  }
  if (self->reverse_.owns(sessionId)) {
    throw TakenOverByReverse{};
  }
  // Registered before the request, since the agent sends the history while loadSession is still
  // waiting. There is no suspension between the ownership check and this line.
  self->replays_[sessionId] = replay;

  std::exception_ptr failed;
  try {
    // A session with its own worktree is loaded there, otherwise in the project directory.
    std::string cwd = state.record.worktreePath.value_or(state.record.projectPath);
    std::vector<AcpMcpServer> servers = self->mcpServers(injection);
    co_await running.client.loadSession(sessionId, cwd, std::move(servers));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Each failing path removes the replay, so a half-built transcript does not linger or replace
    // the one in sessions_.
    self->replays_.erase(sessionId);
    if (isCancellation(failed)) {
      std::rethrow_exception(failed);
    }
    std::exception_ptr mapped = co_await self->failure(failed);
    std::rethrow_exception(mapped);
  }
  try {
    co_await self->afterLoadReply(sessionId, taskId, running, injection);
    // Asked again because afterLoadReply may suspend while it reports health. A missing replay
    // also counts as a takeover, which keeps the at() below from throwing.
    if (self->reverse_.owns(sessionId) || !self->replays_.contains(sessionId)) {
      throw TakenOverByReverse{};
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    self->replays_.erase(sessionId);
    std::rethrow_exception(failed);
  }

  AcpSessionState rebuilt = std::move(self->replays_.at(sessionId));
  self->replays_.erase(sessionId);
  // The agent has replayed the whole history, so completeTranscript may now serve it.
  rebuilt.transcript.setComplete(true);
  std::optional<TaskRecord> before;
  if (auto held = self->sessions_.find(sessionId); held != self->sessions_.end()) {
    // Copied before the assignment below replaces it. The store is updated only if memory held a
    // record and the replay changed it; a first load writes nothing there.
    before = held->second.record;
  }
  const TaskRecord record = rebuilt.record;
  self->sessions_[sessionId] = std::move(rebuilt);
  self->loaded_.insert(sessionId);
  // Runs once the new transcript is in sessions_, so it is counted, and names this session so that
  // it is not the one cleared.
  self->trimTranscripts(sessionId);
  if (before && *before != record) {
    self->store_->upsert(record, true);
  }
  co_return std::monostate{};
}

// What a load and a resume check once the agent has answered: the session was not taken over,
// the process is still the one asked, health is back to ok, and the task token is bound.
Awaitable<void> AcpConnector::afterLoadReply(const std::string &sessionId,
                                             const std::string &taskId, const Running &running,
                                             const std::optional<AgentToolsInjection> &injection) {
  auto self = shared_from_this();
  if (self->reverse_.owns(sessionId)) {
    throw TakenOverByReverse{};
  }
  // A session loaded into an earlier process is unknown to the current one. Marking it as loaded
  // would make loadIfNeeded skip the load it still needs.
  if (!self->running_ || self->running_->generation != running.generation) {
    throw ConnectorError::refusal("agent 进程已重启，请重试");
  }
  // Ends a degraded state, such as the one failure() sets for a missing login. Nothing is sent if
  // health was not reported yet or is already ok.
  if (self->reportedHealth_ && *self->reportedHealth_ != ConnectorInfo::Status::ok) {
    std::optional<std::string> noDetail;
    co_await self->reportHealth(ConnectorInfo::Status::ok, noDetail, false);
  }
  // Last on purpose: the checks above may throw, and the token of a rejected load must not be
  // bound to the task.
  if (injection && self->registry_) {
    self->registry_->bind(injection->token, taskId);
  }
}

Awaitable<std::monostate> AcpConnector::resume(std::string sessionId, std::string taskId,
                                               Running running) {
  auto self = shared_from_this();
  AcpSessionState state = self->knownState(sessionId, taskId);
  std::optional<AgentToolsInjection> injection;
  if (self->registry_) {
    injection = AgentToolsInjection::make(self->tools_ ? self->tools_() : std::nullopt,
                                          *self->registry_, taskId);
  }
  if (self->reverse_.owns(sessionId)) {
    throw TakenOverByReverse{};
  }
  // Unlike load there is no replay to register or clean up, so errors after the reply can pass
  // straight through.
  std::exception_ptr failed;
  try {
    std::string cwd = state.record.worktreePath.value_or(state.record.projectPath);
    std::vector<AcpMcpServer> servers = self->mcpServers(injection);
    co_await running.client.resumeSession(sessionId, cwd, std::move(servers));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if (isCancellation(failed)) {
      std::rethrow_exception(failed);
    }
    std::exception_ptr mapped = co_await self->failure(failed);
    std::rethrow_exception(mapped);
  }
  co_await self->afterLoadReply(sessionId, taskId, running, injection);
  // afterLoadReply may have suspended, so its own ownership check can be out of date.
  if (self->reverse_.owns(sessionId)) {
    throw TakenOverByReverse{};
  }
  // try_emplace keeps a state already in memory along with its transcript; the copy made before
  // the request is used only when there is none.
  auto held = self->sessions_.try_emplace(sessionId, std::move(state)).first;
  // The agent sent no earlier history, so completeTranscript must not offer what memory holds as
  // the whole conversation.
  held->second.transcript.setComplete(false);
  self->loaded_.insert(sessionId);
  co_return std::monostate{};
}

// ---- transcripts -----------------------------------------------------------------------------

Awaitable<TranscriptPage> AcpConnector::entries(std::string taskId, int limit) {
  auto self = shared_from_this();
  const std::string sessionId = self->sessionId(taskId);
  self->noteCommandActivity();
  // When nothing drives the session live, the history answers without starting the agent. During a
  // turn or a reverse link, memory is used instead.
  if (self->historyReader_ && !self->turns_.contains(sessionId) &&
      !self->reverse_.owns(sessionId)) {
    auto reader = self->historyReader_;
    TranscriptPage page = co_await reader->entries(taskId, limit);
    co_return page;
  }
  if (auto found = self->sessions_.find(sessionId); found != self->sessions_.end()) {
    const bool live = self->turns_.contains(sessionId) || self->reverse_.owns(sessionId) ||
                      self->loaded_.contains(sessionId);
    const bool hasItems = !found->second.transcript.items().empty();
    // Unknown capabilities count as unable to reload, so items already in memory are served
    // without starting the agent.
    const bool cannotReload = !self->knownCapabilities_ || !self->knownCapabilities_->loadSession;
    if (live || (cannotReload && hasItems)) {
      co_return TranscriptWindow::latest(found->second.transcript.entries(), limit);
    }
  }

  CommandActivity activity(self);
  std::exception_ptr failed;
  try {
    std::optional<std::string> missingCommand =
        self->spec_.name + " 没有配置启动命令，读不到对话记录";
    Running running = co_await self->ensureRunning(missingCommand);
    co_await self->loadIfNeeded(sessionId, taskId, running, true);
  } catch (const TakenOverByReverse &) {
    // A reverse link drives the session now: what memory holds serves.
  } catch (...) {
    failed = std::current_exception();
  }
  // Searched again after the waits, during which the session may have been added or removed.
  auto found = self->sessions_.find(sessionId);
  if (failed) {
    // What memory holds serves when the agent cannot give the session back now.
    const bool fromMemory = !isCancellation(failed) && found != self->sessions_.end() &&
                            !found->second.transcript.items().empty();
    if (!fromMemory) {
      std::rethrow_exception(failed);
    }
  }
  // Reached after a takeover when memory holds nothing: the phone gets an empty page, not an
  // error.
  if (found == self->sessions_.end()) {
    co_return TranscriptPage{};
  }
  co_return TranscriptWindow::latest(found->second.transcript.entries(), limit);
}

std::optional<TranscriptPage> AcpConnector::completeTranscript(const std::string &taskId,
                                                               int limit) const {
  // Answers from memory alone, without waiting. A foreign id, an unknown session, and an
  // incomplete or empty transcript all give nullopt.
  auto session = identity_.sessionId(taskId);
  if (!session) {
    return std::nullopt;
  }
  auto found = sessions_.find(*session);
  if (found == sessions_.end() || !found->second.transcript.isComplete() ||
      found->second.transcript.items().empty()) {
    return std::nullopt;
  }
  return TranscriptWindow::latest(found->second.transcript.entries(), limit);
}

void AcpConnector::trimTranscripts(const std::string &keeping) {
  std::vector<std::string> candidates;
  std::size_t holders = 0;
  for (const auto &[sessionId, state] : sessions_) {
    if (state.transcript.items().empty()) {
      continue;
    }
    // Busy sessions count towards the limit although they cannot be cleared. With a limit of 3, 5
    // holders and 1 candidate, the excess is min(2, 1) = 1, so 4 transcripts remain.
    ++holders;
    if (sessionId == keeping || turns_.contains(sessionId) || loads_.contains(sessionId) ||
        turns_.isPreparing(sessionId)) {
      continue;
    }
    // A session owned by a reverse link is protected only while it runs or has something pending.
    if (reverse_.owns(sessionId) && (state.running || state.pending)) {
      continue;
    }
    candidates.push_back(sessionId);
  }
  // Also guards the unsigned subtraction below, which would wrap around if there were fewer
  // holders than the limit.
  if (holders <= transcriptLimit_) {
    return;
  }
  // The least recently updated come first and are cleared first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [this](const std::string &a, const std::string &b) {
                     return sessions_.at(a).record.updatedAt < sessions_.at(b).record.updatedAt;
                   });
  const std::size_t excess = std::min(holders - transcriptLimit_, candidates.size());
  for (std::size_t i = 0; i < excess; ++i) {
    // Only the transcript goes; the record stays, so the task remains in the list.
    sessions_.at(candidates[i]).transcript = AcpTranscript();
    // Without this, loadIfNeeded would take the session as loaded and not replay its history.
    // Agents that cannot load keep the mark, as a new load could not bring the transcript back.
    if (knownCapabilities_ && knownCapabilities_->loadSession) {
      loaded_.erase(candidates[i]);
    }
  }
}

// ---- live ownership --------------------------------------------------------------------------

void AcpConnector::release(const std::string &taskId, const std::string &sessionId) {
  if (turns_.contains(sessionId) || reverse_.owns(sessionId)) {
    return;
  }
  store_->releaseLive(taskId, liveOwnerToken_);
  // Ownership can be taken again while a turn ends; give it up once more a moment later.
  std::weak_ptr<AcpConnector> weak = weak_from_this();
  auto store = store_;
  auto clock = clock_;
  const UUID token = liveOwnerToken_;
  auto later = [weak, store, clock, token, taskId, sessionId]() -> Awaitable<void> {
    try {
      co_await clock->sleepFor(releaseDelay);
    } catch (...) {
      // An interrupted wait counts as over.
    }
    // A living connector checks again, as a new turn may have begun during the delay. If it is
    // gone, the token is released directly.
    if (auto self = weak.lock()) {
      self->releaseIfIdle(taskId, sessionId);
    } else {
      store->releaseLive(taskId, token);
    }
  };
  tasks_.spawn(executor_, std::move(later), "acp release");
}

void AcpConnector::releaseIfIdle(const std::string &taskId, const std::string &sessionId) {
  // Stricter than release: a load in flight or a turn being prepared also keeps ownership, since
  // either may be about to use the session.
  if (turns_.contains(sessionId) || reverse_.owns(sessionId) || loads_.contains(sessionId) ||
      turns_.isPreparing(sessionId)) {
    return;
  }
  store_->releaseLive(taskId, liveOwnerToken_);
}

bool AcpConnector::isInUse(const std::string &sessionId) const {
  // The widest of the three questions: a session that is merely loaded counts, even with no turn
  // running.
  return turns_.contains(sessionId) || permissions_.isWaiting(sessionId) ||
         reverse_.owns(sessionId) || loads_.contains(sessionId) || loaded_.contains(sessionId) ||
         turns_.isPreparing(sessionId);
}

bool AcpConnector::isInProcess(const std::string &taskId) const {
  auto session = identity_.sessionId(taskId);
  // A pending approval or a reverse link does not count here; a task id of another agent gives
  // false.
  return session && (turns_.contains(*session) || loaded_.contains(*session));
}

bool AcpConnector::isRunningTurn(const std::string &taskId) const {
  auto session = identity_.sessionId(taskId);
  // Waiting for an approval counts as running, whereas being loaded does not.
  return session && (turns_.contains(*session) || permissions_.isWaiting(*session));
}

} // namespace kestro::acp
