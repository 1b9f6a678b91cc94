// Why a task failed: the connector's own classification, a folder inspection after a failed
// turn the phone started, and a system-permission inspection when a task turns failed. The
// inspections run as jobs of their own, hold the store weakly and report back with their id,
// so a cancelled or superseded inspection changes nothing.

#include <algorithm>
#include <utility>

#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

void TaskStore::captureConnectorDiagnosis(const TaskRecord &record) {
  if (record.status != TaskStatus::failed) {
    connectorDiagnoses_.erase(record.id);
  } else if (record.diagnosis) {
    connectorDiagnoses_[record.id] = *record.diagnosis;
  }
}

void TaskStore::clearFailureDiagnostics(const std::string &taskId) {
  if (auto found = systemPermissionInspections_.find(taskId);
      found != systemPermissionInspections_.end()) {
    found->second.task.cancel();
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

std::vector<Event> TaskStore::clearSystemPermissionDiagnostics() {
  for (auto &[taskId, inspection] : systemPermissionInspections_) {
    inspection.task.cancel();
  }
  systemPermissionInspections_.clear();
  std::vector<std::string> affected;
  for (const auto &[taskId, notice] : systemPermissionsByTask_) {
    affected.push_back(taskId);
  }
  systemPermissionsByTask_.clear();
  systemPermissionNotifications_.clear();
  std::vector<Event> events;
  for (const auto &taskId : affected) {
    auto restamped = restamp(taskId);
    events.insert(events.end(), restamped.begin(), restamped.end());
  }
  return events;
}

void TaskStore::scheduleSystemPermissionInspection(const std::string &taskId) {
  if (!systemPermissionInspector_ || shutDown_) {
    return;
  }
  UUID id = UUID::random();
  std::weak_ptr<TaskStore> weak = weak_from_this();
  auto inspector = systemPermissionInspector_;
  auto timeout = systemPermissionInspectionTimeout_;
  auto clock = clock_;
  auto job = [weak, inspector, timeout, clock, taskId, id]() -> Awaitable<void> {
    auto notice = co_await inspectSystemPermission(inspector, timeout, clock);
    if (auto store = weak.lock()) {
      store->finishSystemPermissionInspection(std::move(notice), taskId, id);
    }
  };
  TaskHandle handle = jobs_.spawn(executor_, std::move(job), "system permission inspection");
  // An earlier inspection of the task is left to run; its result no longer matches.
  systemPermissionInspections_.insert_or_assign(taskId, Job{id, handle});
}

void TaskStore::finishSystemPermissionInspection(std::optional<SystemPermissionNotice> notice,
                                                 const std::string &taskId,
                                                 const UUID &inspection) {
  auto running = systemPermissionInspections_.find(taskId);
  if (running == systemPermissionInspections_.end() || running->second.id != inspection) {
    return;
  }
  systemPermissionInspections_.erase(running);
  if (!notice) {
    return;
  }
  auto stored = tasks_.find(taskId);
  if (stored == tasks_.end() || stored->second.status != TaskStatus::failed ||
      !isEnabled(stored->second)) {
    return;
  }
  systemPermissionsByTask_[taskId] = *notice;
  auto events = restamp(taskId);
  if (auto payload = systemPermissionNotification(*notice, taskId)) {
    events.push_back(Event::makeNotify(std::move(*payload)));
  }
  publish(events);
}

void TaskStore::scheduleDirectoryInspection(const std::string &taskId, const std::string &path) {
  if (!directoryProbe_ || shutDown_) {
    return;
  }
  UUID id = UUID::random();
  std::weak_ptr<TaskStore> weak = weak_from_this();
  DirectoryProbe probe = *directoryProbe_;
  auto job = [weak, probe, path, taskId, id]() -> Awaitable<void> {
    auto diagnosis = co_await probe.diagnose(path);
    if (auto store = weak.lock()) {
      store->finishDirectoryInspection(std::move(diagnosis), taskId, id);
    }
  };
  TaskHandle handle = jobs_.spawn(executor_, std::move(job), "folder inspection");
  directoryInspections_.insert_or_assign(taskId, Job{id, handle});
}

void TaskStore::finishDirectoryInspection(std::optional<FailureDiagnosis> diagnosis,
                                          const std::string &taskId, const UUID &inspection) {
  auto running = directoryInspections_.find(taskId);
  if (running == directoryInspections_.end() || running->second.id != inspection) {
    return;
  }
  directoryInspections_.erase(running);
  if (!diagnosis) {
    return;
  }
  auto stored = tasks_.find(taskId);
  if (stored == tasks_.end() || stored->second.status != TaskStatus::failed ||
      connectorDiagnoses_.contains(taskId) || !isEnabled(stored->second)) {
    return;
  }
  directoryDiagnoses_[taskId] = *diagnosis;
  publish(restamp(taskId));
}

std::optional<Notify> TaskStore::systemPermissionNotification(const SystemPermissionNotice &notice,
                                                              const std::string &taskId) {
  const WallTime at = now();
  std::erase_if(systemPermissionNotifications_, [&](const auto &entry) {
    return at - entry.second >= systemPermissionNotifyDedupeInterval;
  });
  if (systemPermissionNotifications_.contains(notice.id)) {
    return std::nullopt;
  }
  systemPermissionNotifications_[notice.id] = at;
  if (systemPermissionNotifications_.size() > maxRememberedSystemPermissionNotices) {
    auto oldest = systemPermissionNotifications_.end();
    for (auto entry = systemPermissionNotifications_.begin();
         entry != systemPermissionNotifications_.end(); ++entry) {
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

void TaskStore::notifySystemPermission(const SystemPermissionNotice &notice,
                                       const std::optional<std::string> &taskId,
                                       const std::string &agentId) {
  if (agentId.empty() || agentId != identity_.agentId) {
    return;
  }
  if (auto payload = systemPermissionNotification(notice, taskId.value_or(""))) {
    publish(Event::makeNotify(std::move(*payload)));
  }
}

} // namespace kestro
