// Reconciliation of a source's full list, live ownership with its hand-off grace, single-record
// updates and removals, hiding, the dispatcher's lookups on the stored tasks, the removal of a
// project, automatic approval, and the switching of connector kinds and ACP agents.

#include <set>
#include <utility>

#include "connector_kit/store/TaskStore.hpp"
#include "platform/PlatformPath.hpp"

namespace kestro {

TaskOwner TaskStore::owner(const std::string &taskId) const {
  return tasks_.isLive(taskId) ? TaskOwner::live : TaskOwner::observer;
}

void TaskStore::claimLive(const std::string &taskId, std::optional<UUID> ownerToken) {
  if (hidden_.contains(taskId)) {
    return;
  }
  tasks_.claim(taskId, std::move(ownerToken));
}

void TaskStore::releaseLive(const std::string &taskId, std::optional<UUID> ownerToken) {
  tasks_.release(taskId, ownerToken, now());
}

std::vector<Event> TaskStore::reconcile(TaskSource source, const std::vector<TaskRecord> &tasks,
                                        const std::vector<Project> &projects) {
  auto events = performReconcile(source, tasks, projects, {});
  publish(events);
  return events;
}

std::vector<Event> TaskStore::reconcileAcp(const std::vector<TaskRecord> &tasks,
                                           const std::vector<Project> &projects,
                                           const std::set<std::string> &baselined) {
  auto events = performReconcile(TaskSource::acp, tasks, projects, baselined);
  publish(events);
  return events;
}

void TaskStore::forgetTask(const std::string &id) {
  tasks_.erase(id);
  tasksChanged();
  diagnostics_.clear(id);
  turns_.forget(id);
  notifier_.forget(id);
  tasks_.endLive(id);
}

std::vector<Event> TaskStore::performReconcile(TaskSource source,
                                               const std::vector<TaskRecord> &tasks,
                                               const std::vector<Project> &projects,
                                               const std::set<std::string> &acpBaselined) {
  std::vector<Project> freshProjects;
  if (isEnabled(source)) {
    for (const auto &project : projects) {
      freshProjects.push_back(projects_.stamped(project, identity_.agentId));
    }
  }
  auto outcome = sync_.reconcile(
      source, tasks, acpBaselined, tasks_, *connectors_, now(),
      [this](const TaskRecord &task, bool notifyAllowed) { return apply(task, notifyAllowed); });
  std::vector<Event> events = std::move(outcome.events);
  for (const auto &id : outcome.gone) {
    forgetTask(id);
    events.push_back(Event::makeTaskRemoved(id));
  }

  auto before = mergedProjects();
  projects_.replace(source, std::move(freshProjects));
  if (mergedProjects() != before) {
    events.push_back(Event::makeSnapshot(snapshot()));
  }
  return events;
}

std::vector<Event> TaskStore::upsert(const TaskRecord &task, bool notify) {
  if (!isEnabled(task)) {
    return {};
  }
  auto events = apply(task, notify);
  publish(events);
  return events;
}

std::vector<Event> TaskStore::remove(const std::string &id) {
  diagnostics_.clear(id);
  turns_.forget(id);
  if (!tasks_.erase(id)) {
    return {};
  }
  notifier_.forget(id);
  tasks_.endLive(id);
  tasks_.endGrace(id);
  std::vector<Event> events{Event::makeTaskRemoved(id)};
  publish(events);
  return events;
}

std::vector<Event> TaskStore::hide(const std::string &id) {
  hidden_.hide(id, nowText());
  if (artifacts_.erase(id)) {
    saves_->scheduleArtifacts();
  }
  if (tasks_.contains(id)) {
    return remove(id);
  }
  tasks_.endLive(id);
  tasks_.endGrace(id);
  diagnostics_.clear(id);
  turns_.forget(id);
  std::vector<Event> events{Event::makeTaskRemoved(id)};
  publish(events);
  return events;
}

bool TaskStore::isHidden(const std::string &taskId) const { return hidden_.contains(taskId); }

void TaskStore::flushHiddenTasks() { hidden_.write(); }

std::optional<TaskRecord> TaskStore::task(const std::string &id) const {
  const TaskRecord *found = tasks_.find(id);
  if (!found) {
    return std::nullopt;
  }
  return *found;
}

std::vector<TaskRecord> TaskStore::tasks(const ManagedWorktree &workingIn) const {
  return tasks_.workingIn(workingIn);
}

std::vector<std::string> TaskStore::worktreeDirectories(const std::string &forProject) const {
  const std::string key = PlatformPath::canonical(forProject);
  std::set<std::string> folders;
  for (const auto &[id, task] : tasks_.all()) {
    if (task.projectPath == key && task.worktreePath &&
        connectors_->isEnabled(connectorKind(task.source)) && !hidden_.contains(id)) {
      folders.insert(*task.worktreePath);
    }
  }
  return {folders.begin(), folders.end()};
}

void TaskStore::removeProject(const std::string &path) {
  if (!projects_.dismiss(path, identity_.agentId, tasks_.all(), *connectors_)) {
    return;
  }
  tasksChanged();
  publish(Event::makeSnapshot(snapshot()));
}

bool TaskStore::autoApproves(const std::string &taskId,
                             const std::optional<std::string> &workingDirectory) const {
  if (const TaskRecord *stored = tasks_.find(taskId)) {
    return stored->autoApprove.value_or(false);
  }
  return workingDirectory && projects_.autoApprovesFolder(*workingDirectory);
}

std::vector<Event> TaskStore::setAutoApprove(bool enabled, const std::string &project) {
  if (!projects_.setAutoApprove(enabled, project)) {
    return {};
  }
  stamps_.restampAll();
  return broadcastSnapshot();
}

std::vector<Event> TaskStore::performSetConnectorEnabled(ConnectorKind kind, bool enabled) {
  std::vector<Event> events;
  const bool changed = connectors_->setEnabled(enabled, kind);
  auto source = fromWire<TaskSource>(toWire(kind));
  if (changed && !enabled && source) {
    const std::string prefix = std::string(toWire(*source)) + ":";
    tasks_.forgetOwnership(prefix);
    for (auto &event : performReconcile(*source, {}, {}, {})) {
      if (event.kind != Event::Kind::snapshot) {
        events.push_back(std::move(event));
      }
    }
  }
  events.push_back(Event::makeSnapshot(snapshot()));
  return events;
}

std::vector<Event> TaskStore::setConnectorEnabled(ConnectorKind kind, bool enabled) {
  auto events = performSetConnectorEnabled(kind, enabled);
  publish(events);
  return events;
}

std::vector<Event> TaskStore::performSetAcpConnectorEnabled(const std::string &connectorId,
                                                            bool enabled) {
  std::vector<Event> events;
  const bool changed = connectors_->setAcpEnabled(enabled, connectorId);
  if (changed && !enabled) {
    sync_.forgetAcp(connectorId);
    const std::string prefix = "acp:" + connectorId + ":";
    std::vector<std::string> ids;
    for (const auto &[id, task] : tasks_.all()) {
      if (id.starts_with(prefix)) {
        ids.push_back(id); // the map keeps ids in ascending text order
      }
    }
    for (const auto &id : ids) {
      forgetTask(id);
      tasks_.endGrace(id);
      events.push_back(Event::makeTaskRemoved(id));
    }
  }
  events.push_back(Event::makeSnapshot(snapshot()));
  return events;
}

std::vector<Event> TaskStore::setAcpConnectorEnabled(const std::string &connectorId, bool enabled) {
  auto events = performSetAcpConnectorEnabled(connectorId, enabled);
  publish(events);
  return events;
}

} // namespace kestro
