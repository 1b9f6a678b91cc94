// The merged project list, the removal of a project, automatic approval per project, and the
// switching of connector kinds and ACP agents.

#include <algorithm>
#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "platform/PlatformPath.hpp"
#include "util/Text.hpp"

namespace kestro {

Project TaskStore::stampedProject(const Project &project) const {
  const std::string path =
      PlatformPath::isAbsolute(project.path) ? canonical(project.path) : project.path;
  std::optional<std::string> root;
  if (auto found = worktrees_->projectRoot(path)) {
    root = canonical(*found);
  }
  if (project.agentId == identity_.agentId && !root && path == project.path) {
    return project;
  }
  Project out = project;
  out.agentId = identity_.agentId;
  out.path = root ? *root : path;
  if (root) {
    auto parts = PlatformPath::components(*root);
    out.name = parts.empty() ? std::string() : parts.back();
  }
  return out;
}

std::vector<Project> TaskStore::mergedProjects() const {
  std::map<std::string, Project> filed;
  for (const auto &[source, projects] : projectsBySource_) {
    if (!connectors_->isEnabled(connectorKind(source))) {
      continue;
    }
    for (const auto &project : projects) {
      if (outsideProjects_.contains(project.path) ||
          projectDismissals_.hidesProject(project.agentId, project.path)) {
        continue;
      }
      auto [slot, inserted] = filed.emplace(project.id(), project);
      if (!inserted && project.lastUsedAt > slot->second.lastUsedAt) {
        slot->second = project;
      }
    }
  }
  std::vector<Project> out;
  for (auto &[id, project] : filed) {
    out.push_back(std::move(project));
  }
  std::sort(out.begin(), out.end(), [](const Project &a, const Project &b) {
    if (a.lastUsedAt != b.lastUsedAt) {
      return a.lastUsedAt > b.lastUsedAt;
    }
    return a.id() < b.id();
  });
  if (out.size() > maxProjects) {
    out.resize(maxProjects);
  }
  for (auto &project : out) {
    project.autoApprove.reset();
    if (autoApproveProjects_.contains(project.path)) {
      project.autoApprove = true;
    }
  }
  return out;
}

void TaskStore::removeProject(const std::string &path) {
  const std::string key = canonical(path);
  if (projectDismissals_.hidesProject(identity_.agentId, key)) {
    return;
  }
  std::vector<TaskRecord> projectTasks;
  for (const auto &[id, task] : tasks_) {
    if (task.projectPath == key && task.outsideProject != true) {
      projectTasks.push_back(task);
    }
  }
  std::optional<Project> listed;
  for (const auto &project : mergedProjects()) {
    if (project.path == key) {
      listed = project;
      break;
    }
  }
  if ((!listed && projectTasks.empty()) || outsideProjects_.contains(key)) {
    throw ConnectorError::refusal("本机没有这个项目");
  }
  std::string lastUsed;
  if (listed) {
    lastUsed = listed->lastUsedAt;
  } else {
    for (const auto &task : projectTasks) {
      lastUsed = std::max(lastUsed, task.updatedAt);
    }
  }
  const ListDismissals before = projectDismissals_;
  projectDismissals_.dismissProject(identity_.agentId, key, projectTasks, lastUsed);
  tasksChanged();
  try {
    saveProjectDismissals();
  } catch (...) {
    projectDismissals_ = before;
    tasksChanged();
    throw;
  }
  publish(Event::makeSnapshot(snapshot()));
}

void TaskStore::saveProjectDismissals() {
  if (!projectDismissalsURL_) {
    return;
  }
  ArchiveFile::writePrivate(*projectDismissalsURL_, ProtocolJSON::encode(projectDismissals_));
}

std::optional<std::string>
TaskStore::autoApproveProject(const std::string &forWorkingDirectory) const {
  const std::string trimmed = text::trimmed(forWorkingDirectory);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  const std::string key = canonical(worktrees_->projectRoot(trimmed).value_or(trimmed));
  if (outsideProjects_.contains(key)) {
    return std::nullopt;
  }
  return key;
}

bool TaskStore::isAutoApproveEnabled(const std::string &project) const {
  return autoApproveProjects_.contains(canonical(project));
}

bool TaskStore::autoApproves(const std::string &taskId,
                             const std::optional<std::string> &workingDirectory) const {
  if (auto stored = tasks_.find(taskId); stored != tasks_.end()) {
    return stored->second.autoApprove.value_or(false);
  }
  if (workingDirectory) {
    if (auto key = autoApproveProject(*workingDirectory)) {
      return autoApproveProjects_.contains(*key);
    }
  }
  return false;
}

std::vector<Event> TaskStore::setAutoApprove(bool enabled, const std::string &project) {
  const std::string key = canonical(project);
  if (key.empty() || autoApproveProjects_.contains(key) == enabled) {
    return {};
  }
  const std::set<std::string> before = autoApproveProjects_;
  if (enabled) {
    autoApproveProjects_.insert(key);
  } else {
    autoApproveProjects_.erase(key);
  }
  if (autoApproveURL_) {
    // A switch the file does not hold is not kept: the next start of the daemon would read the
    // old one back, and a project switched off would answer approvals automatically again.
    try {
      AutoApproveArchive::save(autoApproveProjects_, *autoApproveURL_);
    } catch (...) {
      autoApproveProjects_ = before;
      throw;
    }
  }
  restampAll();
  return broadcastSnapshot();
}

std::vector<Event> TaskStore::performSetConnectorEnabled(ConnectorKind kind, bool enabled) {
  std::vector<Event> events;
  const bool changed = connectors_->setEnabled(enabled, kind);
  auto source = fromWire<TaskSource>(toWire(kind));
  if (changed && !enabled && source) {
    const std::string prefix = std::string(toWire(*source)) + ":";
    std::erase_if(owners_, [&](const auto &entry) { return entry.first.starts_with(prefix); });
    std::erase_if(handoffDeadlines_,
                  [&](const auto &entry) { return entry.first.starts_with(prefix); });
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
    syncedAcpConnectors_.erase(connectorId);
    const std::string prefix = "acp:" + connectorId + ":";
    std::vector<std::string> ids;
    for (const auto &[id, task] : tasks_) {
      if (id.starts_with(prefix)) {
        ids.push_back(id); // the map keeps ids in ascending text order
      }
    }
    for (const auto &id : ids) {
      forgetTask(id);
      handoffDeadlines_.erase(id);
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
