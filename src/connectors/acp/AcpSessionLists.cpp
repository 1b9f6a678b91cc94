// The connector's task list while nothing runs: the agent's own session list, the archive of
// earlier runs, the sessions in memory and, for agents that keep one, their local history.
// Sessions a source no longer shows are forgotten everywhere.

#include "connectors/acp/AcpSessionLists.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &listLog() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

constexpr std::chrono::seconds listedSessionWindow{604800};  // 7 days
constexpr std::chrono::seconds recentlyUpdatedWindow{86400}; // a day
constexpr std::size_t listPageLimit = 5;

WallTime earliestTime() { return WallTime::min(); }
WallTime latestTime() { return WallTime::max(); }

// A record's time: whole seconds only, as the records write it.
std::optional<WallTime> wholeSecondTime(const std::string &text) {
  if (text.find('.') != std::string::npos) {
    return std::nullopt;
  }
  return parseTimestamp(text);
}

std::string listedTitle(const std::optional<std::string> &title, const std::string &projectName,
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

Awaitable<void> AcpSessionLists::refresh() {
  auto self = connector_.shared_from_this();
  // Capabilities not yet known do not stop the refresh: the agent is started to learn them, and
  // the check is repeated below on what it reports.
  if (!self->spec_.executable ||
      (self->knownCapabilities_ && !self->knownCapabilities_->listSessions)) {
    co_return;
  }
  // Paired with listRefreshEnded(). Failures in between are caught into `failed`, so that they too
  // reach the two idle_ calls at the end.
  self->idle_.listRefreshStarted();
  std::exception_ptr failed;
  try {
    AcpRunningAgent running = co_await self->ensureRunning(std::nullopt);
    if (running.capabilities.listSessions) {
      // Taken before the request: a session updated while the list is on its way has a time not
      // below t0, and forgetDeleted() leaves it alone.
      const WallTime t0 = self->wallNow();
      AcpClient client = running.client;
      AcpClient::SessionList list = co_await client.listAllSessions(listPageLimit);
      std::map<std::string, AcpSessionInfo> fresh;
      std::set<std::string> received;
      for (auto &info : list.sessions) {
        // Ids too old for `fresh` count as received too; otherwise a session last used 8 days ago
        // would look deleted.
        received.insert(info.sessionId);
        if (!info.updatedAt || t0 - *info.updatedAt <= listedSessionWindow) {
          fresh.try_emplace(info.sessionId, info);
        }
      }
      listed_ = std::move(fresh);
      listedOnce_ = true;
      // Only a complete list proves absence. After a partial one, sessions on the unread pages
      // would be taken for deleted.
      if (list.complete) {
        co_await forgetDeleted(std::move(received), earliestTime(), t0);
      }
      co_await self->tasksChanged();
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed && !isCancellation(failed)) {
    listLog().error(LogMessage() << "acp list failed for " << logPublic(self->id_) << ": "
                                 << logPublic(AcpConnector::logCategory(failed)));
  }
  self->idle_.listRefreshEnded();
  self->idle_.schedule();
}

// ---- the agent's own history -----------------------------------------------------------------

Awaitable<void> AcpSessionLists::refreshLocal() {
  auto self = connector_.shared_from_this();
  auto reader = self->historyReader_;
  if (!reader || self->isShutDown_ || !reader->exists()) {
    co_return;
  }
  const WallTime t0 = self->wallNow();
  std::optional<AcpHistoryReader::Scan> scan;
  try {
    auto scanning = [reader, t0] { return reader->scan(t0); };
    scan = co_await runBlocking(std::move(scanning));
  } catch (...) {
    // Unlike refresh(), this passes cancellation on to the awaiting coroutine; other failures
    // leave the previous scan in place.
    if (isCancellation(std::current_exception())) {
      throw;
    }
    listLog().error(LogMessage() << "opencode local session scan failed");
    co_return;
  }
  // Compared before the old list is overwritten. The first scan counts as a change even when it
  // finds nothing, because isBaselined() can turn true with it.
  const bool changed = !localBaselined_ || scan->tasks != localTasks_;
  localTasks_ = scan->tasks;
  localBaselined_ = true;
  localCoverageStart_ = scan->coverageStart;
  std::set<std::string> present;
  for (const auto &task : scan->tasks) {
    if (auto session = self->identity_.sessionId(task.id)) {
      present.insert(*session);
    }
  }
  // Absence from the scan proves nothing before coverageStart. With coverage from 1 May, a session
  // last updated on 28 April is kept.
  const bool removed =
      co_await forgetDeleted(std::move(present), scan->coverageStart.value_or(earliestTime()), t0);
  if (changed || removed) {
    co_await self->tasksChanged();
  }
}

// ---- forgetting ------------------------------------------------------------------------------

std::map<std::string, WallTime> AcpSessionLists::knownSessionTimes() const {
  // A session is judged by the later of its archived and in-memory times: 10:00 archived and 10:05
  // in memory gives 10:05. An unreadable time becomes the latest possible one, which fails `t <
  // until` in forgetDeleted() and so keeps the session.
  std::map<std::string, WallTime> times;
  if (connector_.archive_) {
    for (const auto &record : connector_.archive_->records(connector_.id_)) {
      if (auto session = connector_.identity_.sessionId(record.id)) {
        times[*session] = wholeSecondTime(record.updatedAt).value_or(latestTime());
      }
    }
  }
  for (const auto &[sessionId, state] : connector_.sessions_.states()) {
    const WallTime t = wholeSecondTime(state.record.updatedAt).value_or(latestTime());
    auto [at, inserted] = times.try_emplace(sessionId, t);
    if (!inserted) {
      at->second = std::max(at->second, t);
    }
  }
  return times;
}

Awaitable<bool> AcpSessionLists::forgetDeleted(std::set<std::string> present, WallTime since,
                                               WallTime until) {
  auto self = connector_.shared_from_this();
  const auto times = knownSessionTimes();
  std::set<std::string> seen;
  // Rebuilt from the sessions still known, so stale ids do not pile up. Example: A, B and C are
  // known, A was seen before and `present` is {B}. The set becomes {A, B}; A is a victim if not in
  // use and within the range, while C was never shown by a source and stays.
  for (const auto &session : seenInSource_) {
    if (times.contains(session)) {
      seen.insert(session);
    }
  }
  for (const auto &session : present) {
    if (times.contains(session)) {
      seen.insert(session);
    }
  }
  seenInSource_ = std::move(seen);
  std::vector<std::string> victims;
  for (const auto &[session, t] : times) {
    if (seenInSource_.contains(session) && !present.contains(session) &&
        !self->sessions_.isInUse(session) && t >= since && t < until) {
      victims.push_back(session);
    }
  }
  std::set<std::string> taskIds;
  // Each place that could bring the session back is cleared. After refresh() the new listed_ holds
  // no victim, but after a local scan it can.
  for (const auto &session : victims) {
    self->sessions_.erase(session);
    listed_.erase(session);
    seenInSource_.erase(session);
    taskIds.insert(self->identity_.taskId(session));
  }
  if (!victims.empty() && self->archive_) {
    self->archive_->forget(self->id_, taskIds);
  }
  co_return !victims.empty();
}

Awaitable<void> AcpSessionLists::noteSeen(std::set<std::string> ids) {
  const auto times = knownSessionTimes();
  std::set<std::string> seen;
  // The braced list copies both sets. Ids that are not known sessions are ignored, and old marks
  // of sessions no longer known disappear as well.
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

TaskRecord AcpSessionLists::listedRecord(const AcpSessionInfo &info) const {
  const WallTime now = connector_.wallNow();
  TaskRecord record;
  record.id = connector_.identity_.taskId(info.sessionId);
  record.agentId = "";
  record.source = connector_.identity_.source();
  record.projectPath = info.cwd;
  record.projectName = SessionFormatting::projectName(info.cwd);
  record.title = listedTitle(info.title, record.projectName, info.sessionId);
  // Updated 3 hours ago gives completed, 2 days ago idle. Without a time the status is idle,
  // although the record is then stamped with the current time below.
  record.status = info.updatedAt && now - *info.updatedAt <= recentlyUpdatedWindow
                      ? TaskStatus::completed
                      : TaskStatus::idle;
  record.origin = TaskOrigin::desktop;
  record.controllable = connector_.controllable(info.sessionId, false);
  const std::string time = ProtocolJSON::timestamp(info.updatedAt.value_or(now));
  record.startedAt = time;
  record.updatedAt = time;
  record.connectorId = connector_.identity_.connectorId();
  return record;
}

Awaitable<std::vector<TaskRecord>> AcpSessionLists::tasks() {
  auto self = connector_.shared_from_this();
  const WallTime now = self->wallNow();
  // Filled in four layers keyed by task id: the agent's list, the archive, memory, local history.
  // The order matters, since a later layer replaces an earlier one, as a live session must its
  // archived copy; only the last compares times before replacing.
  std::map<std::string, TaskRecord> table;

  const bool filterByHistory = self->historyReader_ && localBaselined_;
  std::set<std::string> localIds;
  for (const auto &task : localTasks_) {
    localIds.insert(task.id);
  }
  for (const auto &[sessionId, info] : listed_) {
    TaskRecord record = listedRecord(info);
    if (filterByHistory) {
      const WallTime updated = wholeSecondTime(record.updatedAt).value_or(latestTime());
      // A listed session missing from the history is left out only inside the covered span. With
      // coverage from 1 May, one of 28 April stays and one of 3 May goes. Without a coverage
      // start, everything counts as covered.
      const bool beforeCoverage = localCoverageStart_ && updated < *localCoverageStart_;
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
        // A newer listing lends its time and title to the archived record. This comes before the
        // age checks, so they judge the session by its latest known activity.
        if (auto listed = listed_.find(*session);
            listed != listed_.end() && listed->second.updatedAt &&
            *listed->second.updatedAt >
                wholeSecondTime(record.updatedAt).value_or(earliestTime())) {
          record.updatedAt = ProtocolJSON::timestamp(*listed->second.updatedAt);
          const std::string title = AcpSessionState::singleLine(listed->second.title.value_or(""));
          if (!title.empty()) {
            record.title = SessionFormatting::truncate(title, 80);
          }
        }
      }
      const auto d = wholeSecondTime(record.updatedAt);
      if (d && now - *d > listedSessionWindow) {
        continue;
      }
      // An active status in the archive is left over from when the record was stored. If the
      // session is still in memory, the next layer replaces this record.
      if (record.status == TaskStatus::running || record.status == TaskStatus::waitingApproval ||
          record.status == TaskStatus::waitingInput) {
        record.status = TaskStatus::interrupted;
        record.pendingRequest.reset();
      }
      // Runs after the step above, so a record left running 2 days ago ends as idle, not
      // interrupted.
      if (d && now - *d > recentlyUpdatedWindow) {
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

  for (const auto &local : localTasks_) {
    const auto session = self->identity_.sessionId(local.id);
    if (!session || self->turns_.contains(*session) || self->reverse_.owns(*session)) {
      continue;
    }
    TaskRecord record = local;
    if (auto held = table.find(record.id); held != table.end()) {
      // Equal times go to the history except after a turn this connector saw end: with memory at
      // 10:00:05, a history record of 10:00:05 is then skipped and one of 10:00:06 replaces it.
      // The text comparison relies on both using one format.
      if (record.updatedAt < held->second.updatedAt ||
          (record.updatedAt == held->second.updatedAt && ownTurnEnds.contains(record.id))) {
        continue;
      }
      record.origin = held->second.origin;
    }
    record.controllable = self->spec_.executable.has_value();
    table[record.id] = std::move(record);
  }

  std::vector<TaskRecord> out;
  out.reserve(table.size());
  // The result is in task id order, not by time.
  for (auto &[id, record] : table) {
    out.push_back(std::move(record));
  }
  co_return out;
}

// One answered source is enough, and an agent without an executable or without session listing has
// no list to wait for. A failed refresh() or scan does not set its flag.
bool AcpSessionLists::isBaselined() const {
  return localBaselined_ || listedOnce_ || !connector_.spec_.executable ||
         (connector_.knownCapabilities_ && !connector_.knownCapabilities_->listSessions);
}

} // namespace kestro::acp
