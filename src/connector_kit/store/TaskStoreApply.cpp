// The one gate every connector record passes (`apply`), the stamping of host-side facts, and
// the list of tasks the phone may see.

#include <algorithm>
#include <utility>

#include "connector_kit/store/TaskStore.hpp"
#include "platform/PlatformPath.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

bool isActive(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::waitingApproval ||
         status == TaskStatus::waitingInput;
}

std::string lastComponent(const std::string &path) {
  auto parts = PlatformPath::components(path);
  return parts.empty() ? std::string() : parts.back();
}

} // namespace

std::string TaskStore::canonical(const std::string &path) const {
  return PlatformPath::canonical(path);
}

bool TaskStore::isEnabled(TaskSource source) const {
  return connectors_->isEnabled(connectorKind(source));
}

bool TaskStore::isEnabled(const TaskRecord &record) const {
  if (record.source == TaskSource::acp) {
    return connectors_->isAcpEnabled(record.connectorId.value_or(""));
  }
  return isEnabled(record.source);
}

TaskRecord TaskStore::stamped(const TaskRecord &record) const {
  TaskRecord out = record;
  out.artifacts = artifacts_.list(record.id);
  out.systemPermission.reset();
  out.diagnosis.reset();
  if (record.status == TaskStatus::failed) {
    if (auto notice = systemPermissionsByTask_.find(record.id);
        notice != systemPermissionsByTask_.end()) {
      out.systemPermission = notice->second;
    }
    if (auto own = connectorDiagnoses_.find(record.id); own != connectorDiagnoses_.end()) {
      out.diagnosis = own->second;
    } else if (auto folder = directoryDiagnoses_.find(record.id);
               folder != directoryDiagnoses_.end()) {
      out.diagnosis = folder->second;
    }
  }
  const std::string working = canonical(record.workingDirectory());
  if (auto root = worktrees_->projectRoot(working)) {
    out.projectPath = canonical(*root);
    out.projectName = lastComponent(out.projectPath);
    out.worktreePath = working;
  } else {
    out.projectPath = working;
    out.worktreePath.reset();
  }
  out.outsideProject.reset();
  out.autoApprove.reset();
  if (outsideProjects_.contains(out.projectPath)) {
    out.outsideProject = true;
  } else if (autoApproveProjects_.contains(out.projectPath)) {
    out.autoApprove = true;
  }
  out.agentId = identity_.agentId;
  return out;
}

std::vector<Event> TaskStore::restamp(const std::string &taskId) {
  auto found = tasks_.find(taskId);
  if (found == tasks_.end()) {
    return {};
  }
  TaskRecord fresh = stamped(found->second);
  if (fresh == found->second) {
    return {};
  }
  found->second = fresh;
  tasksChanged();
  if (!isEnabled(fresh)) {
    return {};
  }
  return {Event::makeTaskUpdated(std::move(fresh))};
}

void TaskStore::restampAll() {
  for (auto &[id, task] : tasks_) {
    task = stamped(task);
  }
  tasksChanged();
}

std::vector<Event> TaskStore::apply(const TaskRecord &record, bool notifyAllowed) {
  const std::string source(toWire(record.source));
  if (!record.id.starts_with(source + ":")) {
    static const PlatformLogger log = PlatformLogger::agent("taskstore");
    log.warning(LogMessage() << "丢弃 id 前缀不匹配的任务：" << logPublic(record.id) << "，应以 "
                             << logPublic(source) << ": 开头");
    return {};
  }
  if (hidden_.contains(record.id)) {
    return {};
  }
  TaskRecord incoming = record;
  if (!keepsTurnEnd(incoming)) {
    return {};
  }
  captureConnectorDiagnosis(incoming);
  TaskRecord fresh = stamped(incoming);
  // A task the phone started stays the phone's when a history reader or a restarted daemon
  // reports it without knowing where it began.
  if (fresh.origin == TaskOrigin::desktop && phoneStarted_.contains(fresh.id)) {
    fresh.origin = TaskOrigin::watch;
  }

  std::optional<TaskRecord> old;
  if (auto stored = tasks_.find(record.id); stored != tasks_.end()) {
    if (stored->second == fresh) {
      return {};
    }
    old = stored->second;
  }
  if (fresh.status != TaskStatus::failed) {
    clearFailureDiagnostics(fresh.id);
  }
  tasks_[fresh.id] = fresh;
  tasksChanged();
  if (fresh.origin == TaskOrigin::watch) {
    rememberPhoneStarted(fresh.id);
  }
  rememberTurnEnd(fresh);
  const bool dismissalsChanged = projectDismissals_.reconcile({fresh});
  if (dismissalsChanged) {
    tasksChanged();
    try {
      saveProjectDismissals();
    } catch (...) {
      // The changed dismissals stay in memory and are written with the next change.
    }
  }

  std::vector<Event> events;
  const bool hiddenByDismissals = projectDismissals_.hides(fresh);
  if (!hiddenByDismissals) {
    events.push_back(Event::makeTaskUpdated(fresh));
  }
  if (dismissalsChanged) {
    events.push_back(Event::makeSnapshot(snapshot()));
  }
  if (notifyAllowed) {
    if (!hiddenByDismissals && TaskNotifier::key(fresh) != TaskNotifier::key(old)) {
      if (auto notify = notifier_.notification(fresh, now())) {
        events.push_back(Event::makeNotify(std::move(*notify)));
      }
    }
    if (fresh.status == TaskStatus::failed && (!old || old->status != TaskStatus::failed)) {
      scheduleSystemPermissionInspection(fresh.id);
    }
  }

  const bool turnEnded = !isActive(fresh.status) && (!old || isActive(old->status));
  if (!turnEnded) {
    return events;
  }
  TurnEnds &ends = turnEnds_[fresh.id];
  ends.count += 1;
  ends.notifyAllowed = notifyAllowed;
  const bool startedHere = kestroTurns_.erase(fresh.id) > 0;
  if (startedHere && notifyAllowed && fresh.status == TaskStatus::failed &&
      !connectorDiagnoses_.contains(fresh.id)) {
    scheduleDirectoryInspection(fresh.id, fresh.workingDirectory());
  }
  return events;
}

// ---- turn ends of phone tasks ------------------------------------------------------------------

bool TaskStore::keepsTurnEnd(TaskRecord &fresh) const {
  auto mark = turnEndMarks_.find(fresh.id);
  if (mark == turnEndMarks_.end() || fresh.status == mark->second.status) {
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
    if (owners_.contains(fresh.id) || *reportedAt > *endedAt) {
      return true;
    }
    if (tasks_.contains(fresh.id)) {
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

void TaskStore::rememberTurnEnd(const TaskRecord &applied) {
  if (!phoneStarted_.contains(applied.id)) {
    return;
  }
  if (isActive(applied.status)) {
    endsFromEarlierRun_.erase(applied.id);
    const bool endForgotten = turnEndMarks_.erase(applied.id) > 0;
    // Saved while it lasts, so that the next daemon knows the turn was cut if it never ends.
    const bool turnOpened = openTurns_.emplace(applied.id, applied.updatedAt).second;
    if (endForgotten || turnOpened) {
      schedulePhoneTaskSave();
    }
    return;
  }
  const bool turnClosed = openTurns_.erase(applied.id) > 0;
  const bool ended = applied.status == TaskStatus::completed ||
                     applied.status == TaskStatus::failed ||
                     applied.status == TaskStatus::interrupted;
  auto mark = turnEndMarks_.find(applied.id);
  // The first report of an end gives its time; later reports of the same end keep it. An end
  // is saved at once.
  if (!ended || (mark != turnEndMarks_.end() && mark->second.status == applied.status)) {
    if (turnClosed) {
      schedulePhoneTaskSave(true);
    }
    return;
  }
  turnEndMarks_[applied.id] = TaskEndArchive::End{applied.status, applied.updatedAt};
  endsFromEarlierRun_.erase(applied.id);
  schedulePhoneTaskSave(true);
}

const TaskStore::VisibleTasks &TaskStore::visible() const {
  const std::uint64_t switches = connectors_->switchesRevision();
  if (visibleTasks_ && visibleTasks_->tasksRevision == tasksRevision_ &&
      visibleTasks_->switchesRevision == switches) {
    return *visibleTasks_;
  }
  auto out = std::make_shared<std::vector<TaskRecord>>();
  std::map<ConnectorRef, std::int64_t> counts;
  for (const auto &[id, task] : tasks_) {
    if (isEnabled(task) && !projectDismissals_.hides(task)) {
      out->push_back(task);
      ++counts[task.connectorRef()];
    }
  }
  std::sort(out->begin(), out->end(), [](const TaskRecord &a, const TaskRecord &b) {
    if (a.updatedAt != b.updatedAt) {
      return a.updatedAt > b.updatedAt;
    }
    return a.id < b.id;
  });
  visibleTasks_ = VisibleTasks{tasksRevision_, switches, std::move(out), std::move(counts)};
  return *visibleTasks_;
}

const std::vector<TaskRecord> &TaskStore::visibleTasks() const { return *visible().tasks; }

const std::map<ConnectorRef, std::int64_t> &TaskStore::visibleTaskCounts() const {
  return visible().counts;
}

} // namespace kestro
