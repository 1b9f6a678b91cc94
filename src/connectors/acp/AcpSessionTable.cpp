// Bringing an existing session into the agent's process before it is continued or read
// (`session/load`, which replays the history, or `session/resume`, which does not), transcript
// pages, the bound on transcripts kept in memory, giving up live ownership after a turn, and the
// questions about a session's live use.

#include "connectors/acp/AcpSessionTable.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/acp/AcpConnector.hpp"

namespace kestro::acp {

// ---- the table -------------------------------------------------------------------------------

AcpSessionState *AcpSessionTable::find(const std::string &sessionId) {
  // The map's nodes stay put, so the returned pointer remains valid while other sessions come and
  // go, until this session itself is erased.
  auto found = sessions_.find(sessionId);
  return found == sessions_.end() ? nullptr : &found->second;
}

const AcpSessionState *AcpSessionTable::find(const std::string &sessionId) const {
  auto found = sessions_.find(sessionId);
  return found == sessions_.end() ? nullptr : &found->second;
}

AcpSessionState &AcpSessionTable::put(const std::string &sessionId, AcpSessionState state) {
  // An entry already held is assigned in place, so pointers from `find` stay valid and see the new
  // state. Nothing is stored or published here.
  AcpSessionState &held = sessions_[sessionId];
  held = std::move(state);
  return held;
}

void AcpSessionTable::erase(const std::string &sessionId) { sessions_.erase(sessionId); }

AcpSessionState AcpSessionTable::knownState(const std::string &sessionId,
                                            const std::string &taskId) const {
  // The caller gets a copy either way, and a state built from the store is not added to
  // `sessions_`; that is left to the caller.
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
    return found->second;
  }
  auto record = connector_.store_->task(taskId);
  if (!record) {
    throw ConnectorError::refusal("本机没有这个任务：" + taskId);
  }
  // A state rebuilt from the store starts without these two fields, while a state held in memory
  // is returned with whatever it has.
  record->artifacts.reset();
  record->systemPermission.reset();
  return AcpSessionState(std::move(*record));
}

TaskRecord AcpSessionTable::newRecord(const std::string &sessionId, const std::string &projectPath,
                                      TaskOrigin origin, bool controllable) const {
  // One reading of the clock serves both times, so a new record has equal `startedAt` and
  // `updatedAt`.
  const std::string now = connector_.nowText();
  TaskRecord record;
  record.id = connector_.identity_.taskId(sessionId);
  record.agentId = "";
  record.source = connector_.identity_.source();
  record.projectPath = projectPath;
  record.projectName = SessionFormatting::projectName(projectPath);
  // A path that gives no project name leaves the session id as the title, so the title is not
  // blank. A title equal to the project name counts as unsettled in `AcpSessionState`, which lets
  // a later prompt replace it.
  record.title = record.projectName.empty() ? sessionId : record.projectName;
  record.status = TaskStatus::idle;
  record.origin = origin;
  record.controllable = controllable;
  record.startedAt = now;
  record.updatedAt = now;
  record.connectorId = connector_.identity_.connectorId();
  return record;
}

void AcpSessionTable::publish(const std::string &sessionId) {
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) {
    return;
  }
  connector_.store_->upsert(found->second.record, true);
  if (found->second.record.origin == TaskOrigin::watch) {
    connector_.archive_->remember(connector_.id_, found->second.record);
  }
}

void AcpSessionTable::applyUpdate(const std::string &sessionId, const JSONValue &update,
                                  const std::optional<UUID> &link) {
  // Only the launched process can feed a replay. This comes before the ownership check, and the
  // update goes to the replay's copy, so the held state stays as it was until `load` swaps the
  // copy in.
  if (!link) {
    if (auto replay = replays_.find(sessionId); replay != replays_.end()) {
      replay->second.apply(AcpSessionUpdate::fromJSON(update), connector_.nowText());
      return; // the history of a load; published once the load is done
    }
  }
  const std::optional<UUID> owner = connector_.reverse_.owner(sessionId);
  // With no owner, only updates without a link pass. With owner A, only those from link A pass;
  // link B and the launched process are both ignored.
  const bool fromOwner = owner ? (link && *link == *owner) : !link;
  if (!fromOwner) {
    return;
  }
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) {
    return;
  }
  // The record is compared before and after, so an update that only extends the transcript causes
  // no store write.
  const TaskRecord before = found->second.record;
  found->second.apply(AcpSessionUpdate::fromJSON(update), connector_.nowText());
  if (found->second.record != before) {
    connector_.store_->upsert(found->second.record, true);
  }
}

// ---- loading ---------------------------------------------------------------------------------

Awaitable<void> AcpSessionTable::loadIfNeeded(std::string sessionId, std::string taskId,
                                              AcpRunningAgent running, bool forReading) {
  // Holding the connector keeps this table, which is part of it, alive across the suspensions
  // below.
  auto self = connector_.shared_from_this();
  if (loaded_.contains(sessionId)) {
    co_return;
  }
  // This is checked before joining work in flight: without `loadSession` that work can only be a
  // resume, which would bring a reader no history.
  if (forReading && !running.capabilities.loadSession) {
    throw AcpConnectorError(AcpConnectorError::Reason::transcriptUnavailable,
                            self->spec_.name + " 不支持读取之前的会话");
  }
  if (auto inFlight = loads_.find(sessionId); inFlight != loads_.end()) {
    // The task is copied out first because the entry is erased when the work ends, which happens
    // while this caller is still waiting.
    auto shared = inFlight->second.task;
    co_await shared.result();
    co_return;
  }
  if (!running.capabilities.loadSession && !running.capabilities.resumeSession) {
    throw ConnectorError::refusal(self->spec_.name + " 不支持续聊或读取之前的会话");
  }
  // A load is preferred when the agent offers both, so a resume is used only with `loadSession`
  // false and `resumeSession` true.
  const bool resuming = !running.capabilities.loadSession && running.capabilities.resumeSession;
  const std::uint64_t serial = ++loadSerial_;
  auto work = [self, this, sessionId, taskId, running, resuming,
               serial]() -> Awaitable<std::monostate> {
    // The failure is held back until the entry is removed, so that a call made after a failed load
    // starts a new one instead of joining the failed one.
    std::exception_ptr failed;
    try {
      if (resuming) {
        co_await resume(sessionId, taskId, running);
      } else {
        co_await load(sessionId, taskId, running);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    if (auto entry = loads_.find(sessionId);
        entry != loads_.end() && entry->second.serial == serial) {
      loads_.erase(entry);
    }
    if (failed) {
      std::rethrow_exception(failed);
    }
    co_return std::monostate{};
  };
  // The entry is there before the task starts: a task that ends at once removes it itself.
  loads_[sessionId] = Load{serial, {}};
  auto task = AcpSharedTask<std::monostate>::start(self->tasks_, self->executor_, std::move(work),
                                                   "acp session load");
  // Work that has already finished has removed its entry. Looking it up again, rather than using
  // `loads_[sessionId]`, avoids recreating an entry that nobody would remove.
  if (auto entry = loads_.find(sessionId);
      entry != loads_.end() && entry->second.serial == serial) {
    entry->second.task = task;
  }
  co_await task.result();
}

// Rebuilds the session from the agent's replay. A copy of the known state with an empty transcript
// is put into `replays_`, `applyUpdate` fills it while the request runs, and on success it
// replaces the held state. On failure the copy is dropped and the held state is left alone.
Awaitable<std::monostate> AcpSessionTable::load(std::string sessionId, std::string taskId,
                                                AcpRunningAgent running) {
  auto self = connector_.shared_from_this();
  AcpSessionState state = knownState(sessionId, taskId);
  AcpSessionState replay = state;
  replay.transcript = AcpTranscript();
  std::optional<AgentToolsInjection> injection = self->toolsInjection(taskId);
  if (self->reverse_.owns(sessionId)) {
    throw AcpConnector::TakenOverByReverse{};
  }
  // The copy has to be in place before the request goes out, since the history arrives as updates
  // while the reply is still awaited.
  replays_[sessionId] = replay;

  std::exception_ptr failed;
  try {
    std::string cwd = state.record.worktreePath.value_or(state.record.projectPath);
    std::vector<AcpMcpServer> servers = self->mcpServers(injection);
    co_await running.client.loadSession(sessionId, cwd, std::move(servers));
  } catch (...) {
    // C++ does not allow `co_await` inside a catch handler, so the exception is kept and mapped by
    // `failure` afterwards.
    failed = std::current_exception();
  }
  if (failed) {
    replays_.erase(sessionId);
    // Cancellation is passed on as it is, so callers can still recognise it with `isCancellation`.
    if (isCancellation(failed)) {
      std::rethrow_exception(failed);
    }
    std::exception_ptr mapped = co_await self->failure(failed);
    std::rethrow_exception(mapped);
  }
  try {
    co_await afterLoadReply(sessionId, taskId, running, injection);
    // `afterLoadReply` can suspend while it reports health, so ownership is checked again. The
    // replay must also still exist, because `replays_.at` below would throw without it.
    if (self->reverse_.owns(sessionId) || !replays_.contains(sessionId)) {
      throw AcpConnector::TakenOverByReverse{};
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    replays_.erase(sessionId);
    std::rethrow_exception(failed);
  }

  AcpSessionState rebuilt = std::move(replays_.at(sessionId));
  replays_.erase(sessionId);
  rebuilt.transcript.setComplete(true);
  // The old record is kept for comparison before it is overwritten. A session not held before has
  // none, so its first load writes nothing to the store.
  std::optional<TaskRecord> before;
  if (auto held = sessions_.find(sessionId); held != sessions_.end()) {
    before = held->second.record;
  }
  const TaskRecord record = rebuilt.record;
  sessions_[sessionId] = std::move(rebuilt);
  loaded_.insert(sessionId);
  // The transcript just loaded may push the number held over the limit; passing this session id
  // keeps it from being the one dropped.
  trimTranscripts(sessionId);
  if (before && *before != record) {
    self->store_->upsert(record, true);
  }
  co_return std::monostate{};
}

// What a load and a resume check once the agent has answered: the session was not taken over,
// the process is still the one asked, health is back to ok, and the task token is bound.
Awaitable<void>
AcpSessionTable::afterLoadReply(const std::string &sessionId, const std::string &taskId,
                                const AcpRunningAgent &running,
                                const std::optional<AgentToolsInjection> &injection) {
  auto self = connector_.shared_from_this();
  if (self->reverse_.owns(sessionId)) {
    throw AcpConnector::TakenOverByReverse{};
  }
  // A reply from an earlier process says nothing about the present one. If generation 4 was asked
  // and generation 5 now runs, marking the session as loaded would be wrong.
  if (!self->running_ || self->running_->generation != running.generation) {
    throw ConnectorError::refusal("agent 进程已重启，请重试");
  }
  if (self->reportedHealth_ && *self->reportedHealth_ != ConnectorInfo::Status::ok) {
    std::optional<std::string> noDetail;
    co_await self->reportHealth(ConnectorInfo::Status::ok, noDetail, false);
  }
  // Binding comes last, so a token is bound to the task only when the checks above have passed.
  if (injection && self->registry_) {
    self->registry_->bind(injection->token, taskId);
  }
}

// Unlike `load`, this registers no replay: the transcript in memory stays and is marked
// incomplete, so `completeTranscript` does not offer it as the whole history.
Awaitable<std::monostate> AcpSessionTable::resume(std::string sessionId, std::string taskId,
                                                  AcpRunningAgent running) {
  auto self = connector_.shared_from_this();
  AcpSessionState state = knownState(sessionId, taskId);
  std::optional<AgentToolsInjection> injection = self->toolsInjection(taskId);
  if (self->reverse_.owns(sessionId)) {
    throw AcpConnector::TakenOverByReverse{};
  }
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
  co_await afterLoadReply(sessionId, taskId, running, injection);
  if (self->reverse_.owns(sessionId)) {
    throw AcpConnector::TakenOverByReverse{};
  }
  // A state that became known during the waits is kept, and the older copy is used only if there
  // is none.
  auto held = sessions_.try_emplace(sessionId, std::move(state)).first;
  held->second.transcript.setComplete(false);
  loaded_.insert(sessionId);
  co_return std::monostate{};
}

// ---- transcripts -----------------------------------------------------------------------------

Awaitable<TranscriptPage> AcpSessionTable::entries(std::string taskId, int limit) {
  auto self = connector_.shared_from_this();
  const std::string sessionId = self->sessionId(taskId);
  self->idle_.noteCommandActivity();
  // While neither a turn nor a reverse link is active, the history reader answers alone; an error
  // from it goes to the caller without falling back to memory.
  if (self->historyReader_ && !self->turns_.contains(sessionId) &&
      !self->reverse_.owns(sessionId)) {
    auto reader = self->historyReader_;
    TranscriptPage page = co_await reader->entries(taskId, limit);
    co_return page;
  }
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
    const bool live = self->turns_.contains(sessionId) || self->reverse_.owns(sessionId) ||
                      loaded_.contains(sessionId);
    const bool hasItems = !found->second.transcript.items().empty();
    // Capabilities not yet known count as unable to reload, so items in memory are served without
    // starting the agent.
    const bool cannotReload = !self->knownCapabilities_ || !self->knownCapabilities_->loadSession;
    if (live || (cannotReload && hasItems)) {
      co_return TranscriptWindow::latest(found->second.transcript.entries(), limit);
    }
  }

  AcpConnector::CommandActivity activity(self);
  std::exception_ptr failed;
  try {
    std::optional<std::string> missingCommand =
        self->spec_.name + " 没有配置启动命令，读不到对话记录";
    AcpRunningAgent running = co_await self->ensureRunning(missingCommand);
    co_await loadIfNeeded(sessionId, taskId, running, true);
  } catch (const AcpConnector::TakenOverByReverse &) {
    // A reverse link drives the session now: what memory holds serves.
  } catch (...) {
    failed = std::current_exception();
  }
  // The lookup is repeated because the map may have changed during the waits above.
  auto found = sessions_.find(sessionId);
  if (failed) {
    // What memory holds serves when the agent cannot give the session back now.
    const bool fromMemory = !isCancellation(failed) && found != sessions_.end() &&
                            !found->second.transcript.items().empty();
    if (!fromMemory) {
      std::rethrow_exception(failed);
    }
  }
  // This is reached when a reverse link took over a session of which nothing is held here; the
  // reader gets an empty page, not an error.
  if (found == sessions_.end()) {
    co_return TranscriptPage{};
  }
  co_return TranscriptWindow::latest(found->second.transcript.entries(), limit);
}

// Answers from memory alone and starts no load. A foreign task id, a resumed session and a trimmed
// transcript all give nothing.
std::optional<TranscriptPage> AcpSessionTable::completeTranscript(const std::string &taskId,
                                                                  int limit) const {
  auto session = connector_.identity_.sessionId(taskId);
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

void AcpSessionTable::trimTranscripts(const std::string &keeping) {
  std::vector<std::string> candidates;
  std::size_t holders = 0;
  for (const auto &[sessionId, state] : sessions_) {
    if (state.transcript.items().empty()) {
      continue;
    }
    // Sessions that may not be trimmed are counted too, since their transcripts also take up the
    // limit.
    ++holders;
    if (sessionId == keeping || connector_.turns_.contains(sessionId) ||
        loads_.contains(sessionId) || connector_.turns_.isPreparing(sessionId)) {
      continue;
    }
    // A link's ownership alone does not protect a transcript; it must also have a turn running or
    // a request pending.
    if (connector_.reverse_.owns(sessionId) && (state.running || state.pending)) {
      continue;
    }
    candidates.push_back(sessionId);
  }
  if (holders <= transcriptLimit_) {
    return;
  }
  // The oldest update comes first, comparing the ISO-8601 times as text. Sessions with equal times
  // stay in session id order, as the map gave them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [this](const std::string &a, const std::string &b) {
                     return sessions_.at(a).record.updatedAt < sessions_.at(b).record.updatedAt;
                   });
  // With a limit of 20, 23 holders and 2 candidates, min(3, 2) = 2 are dropped and 21 remain, so
  // the limit can be exceeded while sessions are busy.
  const std::size_t excess = std::min(holders - transcriptLimit_, candidates.size());
  for (std::size_t i = 0; i < excess; ++i) {
    sessions_.at(candidates[i]).transcript = AcpTranscript();
    // Clearing the loaded mark makes the next read replay the history. An agent that cannot load
    // keeps the mark, as forgetting it would not bring the text back.
    if (connector_.knownCapabilities_ && connector_.knownCapabilities_->loadSession) {
      loaded_.erase(candidates[i]);
    }
  }
}

// ---- live ownership --------------------------------------------------------------------------

void AcpSessionTable::release(const std::string &taskId, const std::string &sessionId) {
  if (connector_.turns_.contains(sessionId) || connector_.reverse_.owns(sessionId)) {
    return;
  }
  connector_.store_->releaseLive(taskId, connector_.liveOwnerToken_);
  // Ownership can be taken again while a turn ends; give it up once more a moment later.
  std::weak_ptr<AcpConnector> weak = connector_.weak_from_this();
  // The delayed task holds the connector only weakly, so waiting does not prolong its life. The
  // store and token are copied so that ownership can still be given up after the connector is
  // gone.
  auto store = connector_.store_;
  auto clock = connector_.clock_;
  const UUID token = connector_.liveOwnerToken_;
  auto later = [weak, store, clock, token, taskId, sessionId]() -> Awaitable<void> {
    try {
      co_await clock->sleepFor(AcpConnector::releaseDelay);
    } catch (...) {
      // An interrupted wait counts as over.
    }
    if (auto self = weak.lock()) {
      self->sessions_.releaseIfIdle(taskId, sessionId);
    } else {
      store->releaseLive(taskId, token);
    }
  };
  connector_.tasks_.spawn(connector_.executor_, std::move(later), "acp release");
}

void AcpSessionTable::releaseIfIdle(const std::string &taskId, const std::string &sessionId) {
  // By now a new prompt may be in preparation or a load in flight, and either keeps ownership.
  // Being loaded in the process is not enough to keep it.
  if (connector_.turns_.contains(sessionId) || connector_.reverse_.owns(sessionId) ||
      loads_.contains(sessionId) || connector_.turns_.isPreparing(sessionId)) {
    return;
  }
  connector_.store_->releaseLive(taskId, connector_.liveOwnerToken_);
}

// The broadest of these questions: a session that is merely loaded counts as in use, even with no
// turn, request or link.
bool AcpSessionTable::isInUse(const std::string &sessionId) const {
  return connector_.turns_.contains(sessionId) || connector_.permissions_.isWaiting(sessionId) ||
         connector_.reverse_.owns(sessionId) || loads_.contains(sessionId) ||
         loaded_.contains(sessionId) || connector_.turns_.isPreparing(sessionId);
}

bool AcpSessionTable::isInProcess(const std::string &taskId) const {
  auto session = connector_.identity_.sessionId(taskId);
  return session && (connector_.turns_.contains(*session) || loaded_.contains(*session));
}

bool AcpSessionTable::isRunningTurn(const std::string &taskId) const {
  auto session = connector_.identity_.sessionId(taskId);
  // A waiting permission request counts even without a turn in `turns_`. A task id that is not of
  // this connector's form gives false.
  return session &&
         (connector_.turns_.contains(*session) || connector_.permissions_.isWaiting(*session));
}

} // namespace kestro::acp
