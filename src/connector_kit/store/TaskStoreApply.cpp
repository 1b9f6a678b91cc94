// The one gate every connector record passes (`apply`), the list of tasks the phone may see,
// and the dialog notices.

#include <utility>

#include "connector_kit/store/TaskStore.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

bool isActive(TaskStatus status) { return PhoneTaskLedger::isActive(status); }

} // namespace

bool TaskStore::isEnabled(TaskSource source) const {
  return connectors_->isEnabled(connectorKind(source));
}

bool TaskStore::isEnabled(const TaskRecord &record) const {
  return ObservedListSync::isEnabled(*connectors_, record);
}

// Returns the events without publishing them. A record that is refused, or that equals the stored
// one after stamping, changes nothing stored and gives an empty list. The order inside matters:
// diagnosis, stamp, comparison, storing, dismissals, and only then the events, which describe the
// state already stored.
std::vector<Event> TaskStore::apply(const TaskRecord &record, bool notifyAllowed) {
  const std::string source(toWire(record.source));
  // The colon belongs to the check: for a source named "abc", the id "abc:1" passes and "abcd:1"
  // does not.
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
  if (!phoneTasks_.keepsTurnEnd(incoming, tasks_.isLive(incoming.id),
                                 tasks_.contains(incoming.id))) {
    return {};
  }
  // Comes before stamping because the stamp puts failure diagnoses on the record.
  diagnostics_.captureConnectorDiagnosis(incoming);
  TaskRecord fresh = stamps_.stamped(incoming);
  // A task the phone started stays the phone's when a history reader or a restarted daemon
  // reports it without knowing where it began.
  if (fresh.origin == TaskOrigin::desktop && phoneTasks_.contains(fresh.id)) {
    fresh.origin = TaskOrigin::watch;
  }

  std::optional<TaskRecord> old;
  if (const TaskRecord *stored = tasks_.find(record.id)) {
    // Compared after stamping, so a record polled again unchanged causes no event and no save,
    // while a changed stamp alone counts as a change.
    if (*stored == fresh) {
      return {};
    }
    // Copied before `put` replaces the stored record; the checks below need the earlier status and
    // notification key.
    old = *stored;
  }
  if (fresh.status != TaskStatus::failed) {
    diagnostics_.clear(fresh.id);
  }
  tasks_.put(fresh);
  if (fresh.origin == TaskOrigin::watch) {
    rememberPhoneStarted(fresh.id);
  }
  saves_->schedulePhoneTasks(phoneTasks_.rememberTurnEnd(fresh));
  const bool dismissalsChanged = projects_.reconcileDismissals(fresh);
  // The visible list is filtered by the dismissals, so it must be marked stale before `snapshot()`
  // below reads it.
  if (dismissalsChanged) {
    tasksChanged();
  }

  std::vector<Event> events;
  // Asked only after the dismissals were reconciled, so a record whose activity has just lifted a
  // dismissal is published.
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
    // Only the step into failure starts an inspection; a task that was stored as failed and stays
    // failed does not start another.
    if (fresh.status == TaskStatus::failed && (!old || old->status != TaskStatus::failed)) {
      inspections_->inspectSystemPermission(fresh.id);
    }
  }

  // A task first seen in an inactive status counts as ended too. Running to completed is an end;
  // completed to failed is not.
  const bool turnEnded = !isActive(fresh.status) && (!old || isActive(old->status));
  if (!turnEnded) {
    return events;
  }
  // The end is recorded even when notifications are not allowed; only the folder inspection
  // depends on that flag.
  const bool startedHere = turns_.recordEnd(fresh.id, notifyAllowed);
  if (startedHere && notifyAllowed && fresh.status == TaskStatus::failed &&
      !diagnostics_.hasConnectorDiagnosis(fresh.id)) {
    inspections_->inspectFolder(fresh.id, fresh.workingDirectory());
  }
  return events;
}

const StoredTasks::Visible &TaskStore::visible() const {
  // The revision renews the kept list after a connector switch. Dismissals have no revision here,
  // so whoever changes them must call `tasksChanged`.
  return tasks_.visible(connectors_->switchesRevision(), [this](const TaskRecord &task) {
    return isEnabled(task) && !projects_.dismissals().hides(task);
  });
}

const std::vector<TaskRecord> &TaskStore::visibleTasks() const { return *visible().tasks; }

const std::map<ConnectorRef, std::int64_t> &TaskStore::visibleTaskCounts() const {
  return visible().counts;
}

std::vector<Event> TaskStore::clearSystemPermissionDiagnostics() {
  return stamps_.restamp(diagnostics_.clearSystemPermissions());
}

void TaskStore::notifySystemPermission(const SystemPermissionNotice &notice,
                                       const std::optional<std::string> &taskId,
                                       const std::string &agentId) {
  if (agentId.empty() || agentId != identity_.agentId) {
    return;
  }
  if (auto payload = diagnostics_.systemPermissionNotification(notice, taskId.value_or(""), now())) {
    publish(Event::makeNotify(std::move(*payload)));
  }
}

} // namespace kestro
