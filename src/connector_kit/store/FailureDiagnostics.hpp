#pragma once

// Why each failed task failed: the connector's own classification, the diagnosis of a folder
// inspection after a failed turn the phone started, and the system-permission dialog an
// inspection found when the task turned failed; with the inspections in flight and the notices
// already notified. FailureInspections runs the inspections and reports their results here.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/store/BackgroundJob.hpp"
#include "connector_kit/system/SystemPermissionInspection.hpp"
#include "protocol/records/FailureDiagnosis.hpp"
#include "protocol/records/Notify.hpp"
#include "protocol/records/SystemPermissionNotice.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class FailureDiagnostics {
public:
  static constexpr std::chrono::seconds noticeDedupeInterval{600};
  static constexpr std::size_t maxRememberedNotices = 200;

  // An empty inspector or an absent probe: no such inspections.
  FailureDiagnostics(SystemPermissionInspector inspector, Duration inspectionTimeout,
                     std::optional<DirectoryProbe> directoryProbe);

  // The dialog and diagnosis of a failed `out`, nothing for another status.
  void stamp(TaskRecord &out) const;
  // Keeps the connector's diagnosis of a failed record; another status forgets it.
  void captureConnectorDiagnosis(const TaskRecord &record);
  bool hasConnectorDiagnosis(const std::string &taskId) const;
  // Whether the task has no diagnosis yet and no folder inspection running.
  bool awaitsDiagnosis(const std::string &taskId) const;
  // Forgets everything of the task, cancelling its inspections.
  void clear(const std::string &taskId);
  // Forgets every dialog and notice, cancelling their inspections; the tasks that had one.
  std::vector<std::string> clearSystemPermissions();
  // Forgets every folder diagnosis, cancelling their inspections.
  void clearFolderDiagnoses();

  const SystemPermissionInspector &inspector() const { return inspector_; }
  void setInspector(SystemPermissionInspector inspector) { inspector_ = std::move(inspector); }
  Duration inspectionTimeout() const { return inspectionTimeout_; }
  const std::optional<DirectoryProbe> &directoryProbe() const { return directoryProbe_; }

  // An earlier inspection of the task is left to run; its result no longer matches.
  void startSystemPermissionInspection(const std::string &taskId, BackgroundJob job);
  // Whether `inspection` is the task's current one; it is no longer running either way.
  bool endSystemPermissionInspection(const std::string &taskId, const UUID &inspection);
  void recordSystemPermission(const std::string &taskId, const SystemPermissionNotice &notice);
  void startFolderInspection(const std::string &taskId, BackgroundJob job);
  bool endFolderInspection(const std::string &taskId, const UUID &inspection);
  void recordFolderDiagnosis(const std::string &taskId, const FailureDiagnosis &diagnosis);

  // The notification of a dialog at `at`: one per notice id in 600 s, remembering at most 200.
  std::optional<Notify> systemPermissionNotification(const SystemPermissionNotice &notice,
                                                     const std::string &taskId, WallTime at);

private:
  SystemPermissionInspector inspector_;
  Duration inspectionTimeout_;
  std::optional<DirectoryProbe> directoryProbe_;
  std::map<std::string, SystemPermissionNotice> systemPermissionsByTask_;
  std::map<std::string, BackgroundJob> systemPermissionInspections_;
  std::map<std::string, WallTime> systemPermissionNotifications_;
  std::map<std::string, FailureDiagnosis> connectorDiagnoses_;
  std::map<std::string, FailureDiagnosis> directoryDiagnoses_;
  std::map<std::string, BackgroundJob> directoryInspections_;
};

} // namespace kestro
