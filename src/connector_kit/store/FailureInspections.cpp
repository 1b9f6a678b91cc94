/*
 * Runs the two kinds of inspection as background jobs and feeds their results into the shared
 * FailureDiagnostics. Each inspect method spawns a job and registers it under a fresh id; the job
 * awaits its result and passes it with that id to the matching finish method. That method drops
 * results that are superseded or no longer apply, records the rest and calls found_.
 */
#include "connector_kit/store/FailureInspections.hpp"

#include <utility>

#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/store/BackgroundJob.hpp"
#include "connector_kit/store/ObservedListSync.hpp"
#include "connector_kit/system/SystemPermissionInspection.hpp"

namespace kestro {

std::shared_ptr<FailureInspections>
FailureInspections::make(Executor executor, std::shared_ptr<Clock> clock,
                         FailureDiagnostics &diagnostics, const StoredTasks &tasks,
                         std::shared_ptr<ConnectorRegistry> connectors, Found found) {
  // The constructor is private, which rules out std::make_shared; the object must be owned by a
  // shared_ptr for weak_from_this to give the jobs a usable pointer.
  return std::shared_ptr<FailureInspections>(
      new FailureInspections(std::move(executor), std::move(clock), diagnostics, tasks,
                             std::move(connectors), std::move(found)));
}

FailureInspections::FailureInspections(Executor executor, std::shared_ptr<Clock> clock,
                                       FailureDiagnostics &diagnostics, const StoredTasks &tasks,
                                       std::shared_ptr<ConnectorRegistry> connectors, Found found)
    : executor_(std::move(executor)), clock_(std::move(clock)), diagnostics_(diagnostics),
      tasks_(tasks), connectors_(std::move(connectors)), found_(std::move(found)) {}

Awaitable<void> FailureInspections::shutdown() {
  // Not a coroutine: no inspection starts from the call on, even before the wait begins.
  shutDown_ = true;
  return jobs_.shutdown();
}

bool FailureInspections::stillFailed(const std::string &taskId) const {
  const TaskRecord *stored = tasks_.find(taskId);
  // An inspection takes time, and meanwhile the task may have been removed, which gives null here,
  // left the failed state or had its connector switched off.
  return stored && stored->status == TaskStatus::failed &&
         ObservedListSync::isEnabled(*connectors_, *stored);
}

void FailureInspections::inspectSystemPermission(const std::string &taskId) {
  if (!diagnostics_.inspector() || shutDown_) {
    return;
  }
  UUID id = UUID::random();
  std::weak_ptr<FailureInspections> weak = weak_from_this();
  auto inspector = diagnostics_.inspector();
  auto timeout = diagnostics_.inspectionTimeout();
  auto clock = clock_;
  // The job captures copies of what it awaits with and no bare this, so it can finish after the
  // part is gone; its result is then dropped.
  auto job = [weak, inspector, timeout, clock, taskId, id]() -> Awaitable<void> {
    auto notice = co_await kestro::inspectSystemPermission(inspector, timeout, clock);
    if (auto inspections = weak.lock()) {
      inspections->finishSystemPermission(std::move(notice), taskId, id);
    }
  };
  TaskHandle handle = jobs_.spawn(executor_, std::move(job), "system permission inspection");
  diagnostics_.startSystemPermissionInspection(taskId, BackgroundJob{id, handle});
}

void FailureInspections::finishSystemPermission(std::optional<SystemPermissionNotice> notice,
                                                const std::string &taskId, const UUID &inspection) {
  // The end call stands first so that the entry is removed even when the inspection found nothing.
  if (!diagnostics_.endSystemPermissionInspection(taskId, inspection) || !notice) {
    return;
  }
  if (!stillFailed(taskId)) {
    return;
  }
  // Recorded before found_ runs, since the owner restamps the task from the diagnostics. found_ is
  // called even when the notification is held back as a repeat, so the record still shows the
  // dialog.
  diagnostics_.recordSystemPermission(taskId, *notice);
  found_(taskId, diagnostics_.systemPermissionNotification(*notice, taskId, clock_->wallNow()));
}

void FailureInspections::inspectFolder(const std::string &taskId, const std::string &path) {
  if (!diagnostics_.directoryProbe() || shutDown_) {
    return;
  }
  UUID id = UUID::random();
  std::weak_ptr<FailureInspections> weak = weak_from_this();
  DirectoryProbe probe = *diagnostics_.directoryProbe();
  auto job = [weak, probe, path, taskId, id]() -> Awaitable<void> {
    auto diagnosis = co_await probe.diagnose(path);
    if (auto inspections = weak.lock()) {
      inspections->finishFolder(std::move(diagnosis), taskId, id);
    }
  };
  TaskHandle handle = jobs_.spawn(executor_, std::move(job), "folder inspection");
  diagnostics_.startFolderInspection(taskId, BackgroundJob{id, handle});
}

void FailureInspections::finishFolder(std::optional<FailureDiagnosis> diagnosis,
                                      const std::string &taskId, const UUID &inspection) {
  if (!diagnostics_.endFolderInspection(taskId, inspection) || !diagnosis) {
    return;
  }
  // The connector may have given its own diagnosis while the probe ran; stamp would prefer that
  // one, so the folder's is neither recorded nor published.
  if (!stillFailed(taskId) || diagnostics_.hasConnectorDiagnosis(taskId)) {
    return;
  }
  diagnostics_.recordFolderDiagnosis(taskId, *diagnosis);
  found_(taskId, std::nullopt);
}

} // namespace kestro
