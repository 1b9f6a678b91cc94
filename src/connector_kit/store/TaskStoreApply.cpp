// The one gate every connector record passes (`apply`), the stamping of host-side facts, and
// the list of tasks the phone may see.

#include <algorithm>
#include <utility>

#include "connector_kit/store/TaskStore.hpp"
#include "platform/PlatformPath.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

bool isActive(TaskStatus status) { return PhoneTaskLedger::isActive(status); }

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
  diagnostics_.stamp(out);
  projects_.stampTask(out, record.workingDirectory());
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
  if (!phoneTasks_.keepsTurnEnd(incoming, owners_.contains(incoming.id),
                                 tasks_.contains(incoming.id))) {
    return {};
  }
  diagnostics_.captureConnectorDiagnosis(incoming);
  TaskRecord fresh = stamped(incoming);
  // A task the phone started stays the phone's when a history reader or a restarted daemon
  // reports it without knowing where it began.
  if (fresh.origin == TaskOrigin::desktop && phoneTasks_.contains(fresh.id)) {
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
    diagnostics_.clear(fresh.id);
  }
  tasks_[fresh.id] = fresh;
  tasksChanged();
  if (fresh.origin == TaskOrigin::watch) {
    rememberPhoneStarted(fresh.id);
  }
  switch (phoneTasks_.rememberTurnEnd(fresh)) {
  case PhoneTaskLedger::Save::none:
    break;
  case PhoneTaskLedger::Save::later:
    schedulePhoneTaskSave();
    break;
  case PhoneTaskLedger::Save::promptly:
    schedulePhoneTaskSave(true);
    break;
  }
  const bool dismissalsChanged = projects_.reconcileDismissals(fresh);
  if (dismissalsChanged) {
    tasksChanged();
  }

  std::vector<Event> events;
  const bool hiddenByDismissals = projects_.dismissals().hides(fresh);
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
      !diagnostics_.hasConnectorDiagnosis(fresh.id)) {
    scheduleDirectoryInspection(fresh.id, fresh.workingDirectory());
  }
  return events;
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
    if (isEnabled(task) && !projects_.dismissals().hides(task)) {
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
