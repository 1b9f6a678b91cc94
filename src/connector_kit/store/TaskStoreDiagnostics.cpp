// The inspections of failed tasks: a folder inspection after a failed turn the phone started,
// and a system-permission inspection when a task turns failed. They run as jobs of the store,
// hold it weakly and report back with their id, so a cancelled or superseded inspection changes
// nothing; what they find is kept by the store's FailureDiagnostics.

#include <utility>

#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

// Looks for the cause of a task's failure in background jobs and attaches what they find to the
// task. A schedule method spawns the job and registers it under a fresh id; the job awaits its
// result without holding the store, then hands it with that id to the matching finish method. That
// method checks that the inspection is still current and the task still failed and enabled,
// records the finding, restamps the task and publishes. Clearing the permission findings restamps
// the affected tasks too, but leaves the publishing to its caller.
std::vector<Event> TaskStore::clearSystemPermissionDiagnostics() {
  std::vector<Event> events;
  for (const auto &taskId : diagnostics_.clearSystemPermissions()) {
    auto restamped = restamp(taskId);
    events.insert(events.end(), restamped.begin(), restamped.end());
  }
  return events;
}

void TaskStore::scheduleSystemPermissionInspection(const std::string &taskId) {
  if (!diagnostics_.inspector() || shutDown_) {
    return;
  }
  UUID id = UUID::random();
  std::weak_ptr<TaskStore> weak = weak_from_this();
  // Inspector, timeout and clock are copied into the job, which may outlive the store while it
  // waits.
  auto inspector = diagnostics_.inspector();
  auto timeout = diagnostics_.inspectionTimeout();
  auto clock = clock_;
  auto job = [weak, inspector, timeout, clock, taskId, id]() -> Awaitable<void> {
    auto notice = co_await inspectSystemPermission(inspector, timeout, clock);
    if (auto store = weak.lock()) {
      store->finishSystemPermissionInspection(std::move(notice), taskId, id);
    }
  };
  TaskHandle handle = jobs_.spawn(executor_, std::move(job), "system permission inspection");
  // The id registered here must be the one the job captured, as the finish method uses it to tell
  // a current inspection from a superseded one.
  diagnostics_.startSystemPermissionInspection(taskId, Job{id, handle});
}

void TaskStore::finishSystemPermissionInspection(std::optional<SystemPermissionNotice> notice,
                                                 const std::string &taskId,
                                                 const UUID &inspection) {
  // The inspection is ended before the notice is looked at, so one that found nothing is closed as
  // well.
  if (!diagnostics_.endSystemPermissionInspection(taskId, inspection) || !notice) {
    return;
  }
  // The task may have been removed, started again or had its connector switched off while the
  // inspection ran; a late finding must not be attached to it then.
  auto stored = tasks_.find(taskId);
  if (stored == tasks_.end() || stored->second.status != TaskStatus::failed ||
      !isEnabled(stored->second)) {
    return;
  }
  diagnostics_.recordSystemPermission(taskId, *notice);
  auto events = restamp(taskId);
  // The notification can be withheld. The finding is still recorded and the restamp events are
  // still published, in one batch with the notification if there is one.
  if (auto payload = diagnostics_.systemPermissionNotification(*notice, taskId, now())) {
    events.push_back(Event::makeNotify(std::move(*payload)));
  }
  publish(events);
}

void TaskStore::scheduleDirectoryInspection(const std::string &taskId, const std::string &path) {
  if (!diagnostics_.directoryProbe() || shutDown_) {
    return;
  }
  UUID id = UUID::random();
  std::weak_ptr<TaskStore> weak = weak_from_this();
  // The probe is optional and is dereferenced only after the check above; the job works on its own
  // copy.
  DirectoryProbe probe = *diagnostics_.directoryProbe();
  auto job = [weak, probe, path, taskId, id]() -> Awaitable<void> {
    auto diagnosis = co_await probe.diagnose(path);
    if (auto store = weak.lock()) {
      store->finishDirectoryInspection(std::move(diagnosis), taskId, id);
    }
  };
  TaskHandle handle = jobs_.spawn(executor_, std::move(job), "folder inspection");
  diagnostics_.startFolderInspection(taskId, Job{id, handle});
}

void TaskStore::finishDirectoryInspection(std::optional<FailureDiagnosis> diagnosis,
                                          const std::string &taskId, const UUID &inspection) {
  if (!diagnostics_.endFolderInspection(taskId, inspection) || !diagnosis) {
    return;
  }
  auto stored = tasks_.find(taskId);
  // A diagnosis from the connector takes precedence: if one is present by the time the folder
  // inspection ends, the folder's result is dropped.
  if (stored == tasks_.end() || stored->second.status != TaskStatus::failed ||
      diagnostics_.hasConnectorDiagnosis(taskId) || !isEnabled(stored->second)) {
    return;
  }
  diagnostics_.recordFolderDiagnosis(taskId, *diagnosis);
  publish(restamp(taskId));
}

void TaskStore::notifySystemPermission(const SystemPermissionNotice &notice,
                                       const std::optional<std::string> &taskId,
                                       const std::string &agentId) {
  // The empty test comes first because an empty agent id would otherwise match an identity that
  // has none yet.
  if (agentId.empty() || agentId != identity_.agentId) {
    return;
  }
  // Without a task the notice is raised under an empty task id. Nothing is recorded or restamped
  // here.
  if (auto payload = diagnostics_.systemPermissionNotification(notice, taskId.value_or(""), now())) {
    publish(Event::makeNotify(std::move(*payload)));
  }
}

} // namespace kestro
