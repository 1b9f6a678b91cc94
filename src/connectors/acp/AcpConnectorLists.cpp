// The connector's task list while nothing runs: the agent's own session list, the archive of
// earlier runs, the sessions in memory and, for agents that keep one, their local history.
// Sessions a source no longer shows are forgotten everywhere.

#include <algorithm>
#include <filesystem>
#include <set>

#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

constexpr std::chrono::seconds listWindow{604800}; // 7 days
constexpr std::chrono::seconds freshWindow{86400}; // a day
constexpr std::size_t listPages = 5;

// Open ends for comparisons. Do not subtract them from a real time: the difference can overflow.
WallTime distantPast() { return WallTime::min(); }
WallTime distantFuture() { return WallTime::max(); }

// A record's time: whole seconds only, as the records write it.
std::optional<WallTime> parseRecordTime(const std::string &text) {
  // Callers choose what an unreadable time means. knownSessionTimes uses the distant future, which
  // keeps the session from being forgotten; the archive pass in staticTasks uses the distant past,
  // so a listed time wins.
  if (text.find('.') != std::string::npos) {
    return std::nullopt;
  }
  return parseTimestamp(text);
}

// Falls back from the title to the project name to the session id: with no title and project "app"
// the result is "app".
std::string titleOf(const std::optional<std::string> &title, const std::string &projectName,
                    const std::string &sessionId) {
  std::string cut =
      SessionFormatting::truncate(AcpSessionState::singleLine(title.value_or("")), 80);
  if (!cut.empty()) {
    return cut;
  }
  return projectName.empty() ? sessionId : projectName;
}

} // namespace

// ---- the agent's session list ----------------------------------------------------------------

Awaitable<void> AcpConnector::refreshList() {
  auto self = shared_from_this();
  // Unknown capabilities do not stop the refresh, because ensureRunning below is what finds them
  // out.
  if (!self->spec_.executable ||
      (self->knownCapabilities_ && !self->knownCapabilities_->listSessions)) {
    co_return;
  }
  // Raised before the first wait and lowered after the catch, so success and failure both pass the
  // decrement. scheduleIdle comes last and sees the count without this refresh.
  ++self->activeListRefreshes_;
  std::exception_ptr failed;
  try {
    Running running = co_await self->ensureRunning(std::nullopt);
    if (running.capabilities.listSessions) {
      // Taken before the request. A session updated while the list is on its way has a time at or
      // after t0, and forgetDeleted spares it.
      const WallTime t0 = self->wallNow();
      AcpClient client = running.client;
      AcpClient::SessionList list = co_await client.listAllSessions(listPages);
      std::map<std::string, AcpSessionInfo> fresh;
      std::set<std::string> received;
      for (auto &info : list.sessions) {
        // Ids of any age are received, while fresh keeps the last 7 days and sessions without a
        // time. A session updated 8 days ago leaves the list but still counts as present, so it is
        // not taken for deleted.
        received.insert(info.sessionId);
        if (!info.updatedAt || t0 - *info.updatedAt <= listWindow) {
          fresh.try_emplace(info.sessionId, info);
        }
      }
      self->listed_ = std::move(fresh);
      self->listedOnce_ = true;
      // A list that was cut short cannot prove that a session is gone, so nothing is forgotten
      // then.
      if (list.complete) {
        co_await self->forgetDeleted(std::move(received), distantPast(), t0);
      }
      co_await self->tasksChanged();
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // No failure leaves this coroutine: cancellation ends it silently, anything else is logged.
  if (failed && !isCancellation(failed)) {
    logger().error(LogMessage() << "acp list failed for " << logPublic(self->id_) << ": "
                                << logPublic(logCategory(failed)));
  }
  --self->activeListRefreshes_;
  self->scheduleIdle();
}

// ---- the agent's own history -----------------------------------------------------------------

Awaitable<void> AcpConnector::refreshLocalSessions() {
  auto self = shared_from_this();
  auto reader = self->historyReader_;
  if (!reader || self->isShutDown_ || !reader->exists()) {
    co_return;
  }
  const WallTime t0 = self->wallNow();
  std::optional<AcpHistoryReader::Scan> scan;
  try {
    // The scan is synchronous, so it goes through runBlocking. The lambda owns a copy of the
    // reader pointer and needs nothing from the connector.
    auto scanning = [reader, t0] { return reader->scan(t0); };
    scan = co_await runBlocking(std::move(scanning));
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
    logger().error(LogMessage() << "opencode local session scan failed");
    co_return;
  }
  // Compared before localTasks_ is overwritten. The first scan counts as a change even when it
  // finds nothing, since it makes the list baselined.
  const bool changed = !self->localBaselined_ || scan->tasks != self->localTasks_;
  self->localTasks_ = scan->tasks;
  self->localBaselined_ = true;
  self->localCoverageStart_ = scan->coverageStart;
  std::set<std::string> present;
  for (const auto &task : scan->tasks) {
    if (auto session = self->identity_.sessionId(task.id)) {
      present.insert(*session);
    }
  }
  // The scan says nothing about sessions older than its coverage, so its start becomes the lower
  // bound. Without a start, the whole past is open to forgetting.
  const bool removed = co_await self->forgetDeleted(
      std::move(present), scan->coverageStart.value_or(distantPast()), t0);
  if (changed || removed) {
    co_await self->tasksChanged();
  }
}

// ---- forgetting ------------------------------------------------------------------------------

std::map<std::string, WallTime> AcpConnector::knownSessionTimes() const {
  // Merges archive and memory and keeps the later time for a session found in both. An unreadable
  // time becomes the distant future, which fails the t < until test in forgetDeleted.
  std::map<std::string, WallTime> times;
  if (archive_) {
    for (const auto &record : archive_->records(id_)) {
      if (auto session = identity_.sessionId(record.id)) {
        times[*session] = parseRecordTime(record.updatedAt).value_or(distantFuture());
      }
    }
  }
  for (const auto &[sessionId, state] : sessions_.states()) {
    const WallTime t = parseRecordTime(state.record.updatedAt).value_or(distantFuture());
    auto [at, inserted] = times.try_emplace(sessionId, t);
    if (!inserted) {
      at->second = std::max(at->second, t);
    }
  }
  return times;
}

Awaitable<bool> AcpConnector::forgetDeleted(std::set<std::string> present, WallTime since,
                                            WallTime until) {
  auto self = shared_from_this();
  // Absence alone is not enough to forget a session: it must have been seen in a source, be
  // missing now, not be in use, and have a time in [since, until). A session that no source ever
  // showed is therefore kept.
  const auto times = self->knownSessionTimes();
  std::set<std::string> seen;
  for (const auto &session : self->seenInSource_) {
    if (times.contains(session)) {
      seen.insert(session);
    }
  }
  for (const auto &session : present) {
    if (times.contains(session)) {
      seen.insert(session);
    }
  }
  // Rebuilt from sessions that still have a time, so ids whose records are gone drop out and the
  // set cannot outgrow the known sessions.
  self->seenInSource_ = std::move(seen);
  std::vector<std::string> victims;
  for (const auto &[session, t] : times) {
    if (self->seenInSource_.contains(session) && !present.contains(session) &&
        !self->sessions_.isInUse(session) && t >= since && t < until) {
      victims.push_back(session);
    }
  }
  std::set<std::string> taskIds;
  for (const auto &session : victims) {
    self->sessions_.erase(session);
    self->listed_.erase(session);
    self->seenInSource_.erase(session);
    taskIds.insert(self->identity_.taskId(session));
  }
  // The archive gets one call for the whole batch, and none when nothing was forgotten.
  if (!victims.empty() && self->archive_) {
    self->archive_->forget(self->id_, taskIds);
  }
  co_return !victims.empty();
}

Awaitable<void> AcpConnector::noteSeen(std::set<std::string> ids) {
  // Ids without a record in the archive or in memory are dropped, so a new session has to be
  // stored before it is noted here.
  const auto times = knownSessionTimes();
  std::set<std::string> seen;
  for (const auto &group : {seenInSource_, ids}) {
    for (const auto &session : group) {
      if (times.contains(session)) {
        seen.insert(session);
      }
    }
  }
  seenInSource_ = std::move(seen);
  co_return;
}

// ---- the task list ---------------------------------------------------------------------------

TaskRecord AcpConnector::newSessionRecord(const std::string &sessionId,
                                          const std::string &projectPath, TaskOrigin origin,
                                          bool controllable) const {
  // One reading of the clock serves both times, so a new record starts with startedAt equal to
  // updatedAt.
  const std::string now = nowText();
  TaskRecord record;
  record.id = identity_.taskId(sessionId);
  record.agentId = "";
  record.source = identity_.source();
  record.projectPath = projectPath;
  record.projectName = SessionFormatting::projectName(projectPath);
  record.title = record.projectName.empty() ? sessionId : record.projectName;
  record.status = TaskStatus::idle;
  record.origin = origin;
  record.controllable = controllable;
  record.startedAt = now;
  record.updatedAt = now;
  record.connectorId = identity_.connectorId();
  return record;
}

TaskRecord AcpConnector::listedRecord(const AcpSessionInfo &info) const {
  const WallTime now = wallNow();
  TaskRecord record;
  record.id = identity_.taskId(info.sessionId);
  record.agentId = "";
  record.source = identity_.source();
  record.projectPath = info.cwd;
  record.projectName = SessionFormatting::projectName(info.cwd);
  record.title = titleOf(info.title, record.projectName, info.sessionId);
  // Updated 3 hours ago gives completed, 2 days ago gives idle. A session without a time is idle
  // too, although its updatedAt below is filled with now.
  record.status = info.updatedAt && now - *info.updatedAt <= freshWindow ? TaskStatus::completed
                                                                         : TaskStatus::idle;
  record.origin = TaskOrigin::desktop;
  // False is what the phone sees while the agent's capabilities are still unknown.
  record.controllable = controllable(info.sessionId, false);
  const std::string time = ProtocolJSON::timestamp(info.updatedAt.value_or(now));
  record.startedAt = time;
  record.updatedAt = time;
  record.connectorId = identity_.connectorId();
  return record;
}

// Builds one table keyed by task id in four passes: agent list, archive, memory, local history. A
// later pass overwrites an earlier one, so their order is the order of precedence; the last pass
// also compares times before it replaces a record.
Awaitable<std::vector<TaskRecord>> AcpConnector::staticTasks() {
  auto self = shared_from_this();
  const WallTime now = self->wallNow();
  std::map<std::string, TaskRecord> table;

  // Before the first scan localTasks_ is empty, and filtering by it would hide the whole agent
  // list.
  const bool filterByHistory = self->historyReader_ && self->localBaselined_;
  std::set<std::string> localIds;
  for (const auto &task : self->localTasks_) {
    localIds.insert(task.id);
  }
  for (const auto &[sessionId, info] : self->listed_) {
    TaskRecord record = self->listedRecord(info);
    if (filterByHistory) {
      // A listed session that the history lacks is dropped, unless it is older than the history's
      // coverage. An unreadable time counts as the distant future, so it does not get that
      // exemption.
      const WallTime updated = parseRecordTime(record.updatedAt).value_or(distantFuture());
      const bool beforeCoverage = self->localCoverageStart_ && updated < *self->localCoverageStart_;
      if (!beforeCoverage && !localIds.contains(record.id)) {
        continue;
      }
    }
    table[record.id] = std::move(record);
  }

  if (self->archive_) {
    for (TaskRecord record : self->archive_->records(self->id_)) {
      const auto session = self->identity_.sessionId(record.id);
      if (session) {
        // The session may have moved on outside this connector, so a newer listed time replaces
        // the archived one, together with the title if there is one.
        if (auto listed = self->listed_.find(*session);
            listed != self->listed_.end() && listed->second.updatedAt &&
            *listed->second.updatedAt > parseRecordTime(record.updatedAt).value_or(distantPast())) {
          record.updatedAt = ProtocolJSON::timestamp(*listed->second.updatedAt);
          const std::string title = AcpSessionState::singleLine(listed->second.title.value_or(""));
          if (!title.empty()) {
            record.title = SessionFormatting::truncate(title, 80);
          }
        }
      }
      // Read after the update above, so an old archive entry with recent activity in the list
      // passes the 7-day cut. Skipping an entry leaves a listed record with the same id in place.
      const auto d = parseRecordTime(record.updatedAt);
      if (d && now - *d > listWindow) {
        continue;
      }
      // An archived running record from 3 hours ago shows as interrupted; one from 30 hours ago
      // goes on to idle in the next step.
      if (record.status == TaskStatus::running || record.status == TaskStatus::waitingApproval ||
          record.status == TaskStatus::waitingInput) {
        record.status = TaskStatus::interrupted;
        record.pendingRequest.reset();
      }
      if (d && now - *d > freshWindow) {
        record.status = TaskStatus::idle;
      }
      if (session) {
        record.controllable = self->controllable(*session, record.controllable);
      }
      table[record.id] = std::move(record);
    }
  }

  // The turns this connector saw end: the history's record of the same moment is no newer.
  std::set<std::string> ownTurnEnds;
  for (const auto &[sessionId, state] : self->sessions_.states()) {
    TaskRecord record = state.record;
    record.controllable = self->controllable(sessionId, record.controllable);
    if (!state.running &&
        (record.status == TaskStatus::completed || record.status == TaskStatus::interrupted ||
         record.status == TaskStatus::failed)) {
      ownTurnEnds.insert(record.id);
    }
    table[record.id] = std::move(record);
  }

  for (const auto &local : self->localTasks_) {
    const auto session = self->identity_.sessionId(local.id);
    // While a turn or a reverse link drives the session, memory is ahead of the history and must
    // not be overwritten.
    if (!session || self->turns_.contains(*session) || self->reverse_.owns(*session)) {
      continue;
    }
    TaskRecord record = local;
    if (auto held = table.find(record.id); held != table.end()) {
      // Times are compared as text, which follows time order as long as both sides use the same
      // format. On a tie the history wins, unless this connector saw the turn end.
      if (record.updatedAt < held->second.updatedAt ||
          (record.updatedAt == held->second.updatedAt && ownTurnEnds.contains(record.id))) {
        continue;
      }
      // The replaced record's origin is kept, so a task started from the watch does not turn into
      // a desktop one.
      record.origin = held->second.origin;
    }
    // This replaces the history's own value: a session from the history can be driven when the
    // agent has a start command.
    record.controllable = self->spec_.executable.has_value();
    table[record.id] = std::move(record);
  }

  std::vector<TaskRecord> out;
  out.reserve(table.size());
  // The map is walked in key order, so the result is sorted by task id and not by time.
  for (auto &[id, record] : table) {
    out.push_back(std::move(record));
  }
  co_return out;
}

bool AcpConnector::isListBaselined() const {
  // True once either source has delivered, or when no agent list can come: there is no command, or
  // the agent is known not to list. Unknown capabilities alone leave it false.
  return localBaselined_ || listedOnce_ || !spec_.executable ||
         (knownCapabilities_ && !knownCapabilities_->listSessions);
}

} // namespace kestro::acp
