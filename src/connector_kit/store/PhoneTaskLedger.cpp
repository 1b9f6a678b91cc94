// The phone-started tasks, the ends and open turns of their turns, and their files.

#include "connector_kit/store/PhoneTaskLedger.hpp"

#include <map>
#include <utility>

namespace kestro {

namespace {

template <typename Map>
std::optional<typename Map::mapped_type> ledgerEntry(const Map &map, const std::string &key) {
  auto found = map.find(key);
  return found == map.end() ? std::nullopt : std::optional(found->second);
}

} // namespace

bool PhoneTaskLedger::isActive(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::waitingApproval ||
         status == TaskStatus::waitingInput;
}

PhoneTaskLedger::PhoneTaskLedger(std::optional<std::filesystem::path> phoneTasksFile)
    : phoneTasksFile_(std::move(phoneTasksFile)) {}

bool PhoneTaskLedger::load(const std::string &now) {
  if (!phoneTasksFile_) {
    return false;
  }
  writtenStarted_ = PhoneTaskArchive::load(*phoneTasksFile_);
  started_ = PhoneTaskArchive::trimmed(writtenStarted_, maxTasks);
  taskEndsFile_ = phoneTasksFile_->parent_path() / "task-ends.json";
  writtenEnds_ = TaskEndArchive::load(*taskEndsFile_);
  for (const auto &[taskId, end] : writtenEnds_.ends) {
    if (started_.contains(taskId)) {
      endsFromEarlierRun_.insert(taskId);
      ends_.emplace(taskId, end);
    }
  }
  // A turn still in progress when the earlier daemon ended was cut by that end, whether it
  // stopped in order or not: it ended interrupted, now as far as this run can tell, unless
  // the agent itself tells of a later end (see keepsTurnEnd).
  for (const auto &[taskId, startedAt] : writtenEnds_.open) {
    if (started_.contains(taskId)) {
      endsFromEarlierRun_.insert(taskId);
      ends_.emplace(taskId, TaskEndArchive::End{TaskStatus::interrupted, now, true});
    }
  }
  // The marks are written at once: a second restart keeps the time of the first.
  return !writtenEnds_.open.empty();
}

void PhoneTaskLedger::remember(const std::string &taskId, const std::string &startedAt) {
  started_[taskId] = startedAt;
  started_ = PhoneTaskArchive::trimmed(std::move(started_), maxTasks);
}

bool PhoneTaskLedger::keepsTurnEnd(TaskRecord &fresh, bool live, bool stored) const {
  auto mark = ends_.find(fresh.id);
  if (mark == ends_.end() || fresh.status == mark->second.status) {
    return true;
  }
  const auto endedAt = parseTimestamp(mark->second.endedAt);
  const auto reportedAt = parseTimestamp(fresh.updatedAt);
  if (!endedAt || !reportedAt) {
    return true;
  }
  if (isActive(fresh.status)) {
    // A live run begins its turns itself, and activity after the end is a new turn; activity
    // before it is the ended turn read late (a session file that ends with the prompt of a turn
    // that was interrupted, say).
    if (live || *reportedAt > *endedAt) {
      return true;
    }
    if (stored) {
      return false;
    }
  } else if (!endsFromEarlierRun_.contains(fresh.id) || *reportedAt > *endedAt + endSettleGrace ||
             (mark->second.cut && *reportedAt > *endedAt)) {
    // Within one run the connectors know how their turns ended; after a restart they read the
    // session back without knowing, and the saved end stays. The mark of a turn cut by the
    // restart is only the time of that restart: an end the agent tells of after it is the turn's
    // own, reached by a run that went on without the daemon.
    return true;
  }
  // A live report marks the task not controllable because it runs; once it reads as ended the
  // phone may follow it up. An ended report keeps what the connector said of a follow-up.
  if (isActive(fresh.status)) {
    fresh.controllable = true;
  }
  fresh.status = mark->second.status;
  fresh.pendingRequest.reset();
  return true;
}

PhoneTaskLedger::Save PhoneTaskLedger::rememberTurnEnd(const TaskRecord &applied) {
  if (!started_.contains(applied.id)) {
    return Save::none;
  }
  if (isActive(applied.status)) {
    endsFromEarlierRun_.erase(applied.id);
    const bool endForgotten = ends_.erase(applied.id) > 0;
    // Saved while it lasts, so that the next daemon knows the turn was cut if it never ends.
    const bool turnOpened = openTurns_.emplace(applied.id, applied.updatedAt).second;
    return endForgotten || turnOpened ? Save::later : Save::none;
  }
  const bool turnClosed = openTurns_.erase(applied.id) > 0;
  const bool ended = applied.status == TaskStatus::completed ||
                     applied.status == TaskStatus::failed ||
                     applied.status == TaskStatus::interrupted;
  auto mark = ends_.find(applied.id);
  // The first report of an end gives its time; later reports of the same end keep it. An end
  // is saved at once.
  if (!ended || (mark != ends_.end() && mark->second.status == applied.status)) {
    return turnClosed ? Save::promptly : Save::none;
  }
  ends_[applied.id] = TaskEndArchive::End{applied.status, applied.updatedAt};
  endsFromEarlierRun_.erase(applied.id);
  return Save::promptly;
}

bool PhoneTaskLedger::isWritten(const std::string &taskId) const {
  return writtenStarted_.contains(taskId) &&
         ledgerEntry(ends_, taskId) == ledgerEntry(writtenEnds_.ends, taskId) &&
         ledgerEntry(openTurns_, taskId) == ledgerEntry(writtenEnds_.open, taskId);
}

void PhoneTaskLedger::write() {
  // Only a file whose content changed is written: a turn's start or end costs one write.
  if (phoneTasksFile_ && started_ != writtenStarted_) {
    PhoneTaskArchive::save(started_, *phoneTasksFile_);
    writtenStarted_ = started_;
  }
  if (taskEndsFile_) {
    auto unknown = [&](const auto &entry) { return !started_.contains(entry.first); };
    std::erase_if(ends_, unknown);
    std::erase_if(openTurns_, unknown);
    TaskEndArchive::File file{ends_, openTurns_};
    if (file != writtenEnds_) {
      TaskEndArchive::save(file, *taskEndsFile_);
      writtenEnds_ = std::move(file);
    }
  }
}

} // namespace kestro
