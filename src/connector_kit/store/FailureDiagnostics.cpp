// The diagnoses of failed tasks, their inspections and the deduplication of dialog notices.

#include "connector_kit/store/FailureDiagnostics.hpp"

#include <utility>

namespace kestro {

FailureDiagnostics::FailureDiagnostics(SystemPermissionInspector inspector,
                                       Duration inspectionTimeout,
                                       std::optional<DirectoryProbe> directoryProbe)
    : inspector_(std::move(inspector)), inspectionTimeout_(inspectionTimeout),
      directoryProbe_(std::move(directoryProbe)) {}

void FailureDiagnostics::stamp(TaskRecord &out) const {
  // Both fields are emptied first, so nothing the incoming record carried survives except through
  // the maps. A record must therefore pass captureConnectorDiagnosis before it is stamped, or the
  // connector's diagnosis in it is lost.
  out.systemPermission.reset();
  out.diagnosis.reset();
  if (out.status != TaskStatus::failed) {
    return;
  }
  if (auto notice = systemPermissionsByTask_.find(out.id);
      notice != systemPermissionsByTask_.end()) {
    out.systemPermission = notice->second;
  }
  // The connector's own classification wins; a folder diagnosis shows only while there is none.
  if (auto own = connectorDiagnoses_.find(out.id); own != connectorDiagnoses_.end()) {
    out.diagnosis = own->second;
  } else if (auto folder = directoryDiagnoses_.find(out.id); folder != directoryDiagnoses_.end()) {
    out.diagnosis = folder->second;
  }
}

void FailureDiagnostics::captureConnectorDiagnosis(const TaskRecord &record) {
  if (record.status != TaskStatus::failed) {
    connectorDiagnoses_.erase(record.id);
  } else if (record.diagnosis) {
    // A failed record without a diagnosis reaches neither branch, so one captured earlier for the
    // task stays.
    connectorDiagnoses_[record.id] = *record.diagnosis;
  }
}

bool FailureDiagnostics::hasConnectorDiagnosis(const std::string &taskId) const {
  return connectorDiagnoses_.contains(taskId);
}

bool FailureDiagnostics::awaitsDiagnosis(const std::string &taskId) const {
  // A running inspection counts as well, so a caller that asks here first does not start a second
  // one beside it.
  return !connectorDiagnoses_.contains(taskId) && !directoryDiagnoses_.contains(taskId) &&
         !directoryInspections_.contains(taskId);
}

// The times in systemPermissionNotifications_ stay, because they belong to notice ids and not to
// tasks: the same dialog seen again after a clear still notifies only once per interval.
void FailureDiagnostics::clear(const std::string &taskId) {
  if (auto found = systemPermissionInspections_.find(taskId);
      found != systemPermissionInspections_.end()) {
    found->second.task.cancel();
    // The erase matters as much as the cancel: a job that still gets to report finds no entry, and
    // endSystemPermissionInspection turns it away.
    systemPermissionInspections_.erase(found);
  }
  systemPermissionsByTask_.erase(taskId);
  connectorDiagnoses_.erase(taskId);
  if (auto found = directoryInspections_.find(taskId); found != directoryInspections_.end()) {
    found->second.task.cancel();
    directoryInspections_.erase(found);
  }
  directoryDiagnoses_.erase(taskId);
}

std::vector<std::string> FailureDiagnostics::clearSystemPermissions() {
  for (auto &[taskId, inspection] : systemPermissionInspections_) {
    inspection.task.cancel();
  }
  systemPermissionInspections_.clear();
  std::vector<std::string> affected;
  // The ids are gathered before the map is emptied. A task whose inspection was still running is
  // not among them, unless an earlier notice was recorded for it.
  for (const auto &[taskId, notice] : systemPermissionsByTask_) {
    affected.push_back(taskId);
  }
  systemPermissionsByTask_.clear();
  // With the times gone too, a notice id seen before may notify again at once.
  systemPermissionNotifications_.clear();
  return affected;
}

void FailureDiagnostics::clearFolderDiagnoses() {
  for (auto &[taskId, inspection] : directoryInspections_) {
    inspection.task.cancel();
  }
  directoryInspections_.clear();
  // Connector diagnoses are untouched, so stamp still shows those.
  directoryDiagnoses_.clear();
}

void FailureDiagnostics::startSystemPermissionInspection(const std::string &taskId,
                                                         BackgroundJob job) {
  systemPermissionInspections_.insert_or_assign(taskId, std::move(job));
}

bool FailureDiagnostics::endSystemPermissionInspection(const std::string &taskId,
                                                       const UUID &inspection) {
  auto running = systemPermissionInspections_.find(taskId);
  // The id tells two inspections of one task apart: when B has replaced A, A's late report gets
  // false and B's entry stays for B's own report.
  if (running == systemPermissionInspections_.end() || running->second.id != inspection) {
    return false;
  }
  systemPermissionInspections_.erase(running);
  return true;
}

void FailureDiagnostics::recordSystemPermission(const std::string &taskId,
                                                const SystemPermissionNotice &notice) {
  systemPermissionsByTask_[taskId] = notice;
}

void FailureDiagnostics::startFolderInspection(const std::string &taskId, BackgroundJob job) {
  directoryInspections_.insert_or_assign(taskId, std::move(job));
}

bool FailureDiagnostics::endFolderInspection(const std::string &taskId, const UUID &inspection) {
  auto running = directoryInspections_.find(taskId);
  if (running == directoryInspections_.end() || running->second.id != inspection) {
    return false;
  }
  directoryInspections_.erase(running);
  return true;
}

void FailureDiagnostics::recordFolderDiagnosis(const std::string &taskId,
                                               const FailureDiagnosis &diagnosis) {
  directoryDiagnoses_[taskId] = diagnosis;
}

std::optional<Notify>
FailureDiagnostics::systemPermissionNotification(const SystemPermissionNotice &notice,
                                                 const std::string &taskId, WallTime at) {
  // Expired times go first, so an id still found below was notified within the interval. Notified
  // at 0 s, a notice is held back at 599 s, and at 600 s its entry is dropped and it notifies
  // again. A held-back repeat does not renew the time.
  std::erase_if(systemPermissionNotifications_, [&](const auto &entry) {
    return at - entry.second >= noticeDedupeInterval;
  });
  if (systemPermissionNotifications_.contains(notice.id)) {
    return std::nullopt;
  }
  systemPermissionNotifications_[notice.id] = at;
  // One call adds at most one entry, so removing a single one is enough: the 201st brings the map
  // back to 200.
  if (systemPermissionNotifications_.size() > maxRememberedNotices) {
    auto oldest = systemPermissionNotifications_.end();
    for (auto entry = systemPermissionNotifications_.begin();
         entry != systemPermissionNotifications_.end(); ++entry) {
      // The entry just written is passed over, so it stays even when the wall clock was set back
      // and its time is the smallest. On equal times the first in id order goes.
      if (entry->first != notice.id &&
          (oldest == systemPermissionNotifications_.end() || entry->second < oldest->second)) {
        oldest = entry;
      }
    }
    if (oldest != systemPermissionNotifications_.end()) {
      systemPermissionNotifications_.erase(oldest);
    }
  }
  std::string body = "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。";
  if (notice.screenshot) {
    body += " 可在 App 中查看截图。";
  }
  return Notify{
      taskId,      Notify::Category::taskFailed, "电脑需要系统授权", std::move(body), notice.id,
      std::nullopt};
}

} // namespace kestro
