// The removal of a project, automatic approval per project, and the switching of connector
// kinds and ACP agents.

#include <algorithm>
#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "platform/PlatformPath.hpp"
#include "util/Text.hpp"

namespace kestro {

// Applies changes to projects and connectors and tells listeners through events that end in a
// fresh snapshot. The methods prefixed with perform change the state and return the events
// unpublished, and their public counterparts publish them. Switching a connector off also clears
// the state kept for its tasks, which are found by the prefix of their ids. Removing a project
// publishes only if the dismissal took effect.
void TaskStore::removeProject(const std::string &path) {
  if (!projects_.dismiss(path, identity_.agentId, tasks_, *connectors_)) {
    return;
  }
  tasksChanged();
  publish(Event::makeSnapshot(snapshot()));
}

// For a stored task its own flag decides, and the folder counts only for an unknown task. A stored
// task with no flag gives false even in a folder that is approved automatically.
bool TaskStore::autoApproves(const std::string &taskId,
                             const std::optional<std::string> &workingDirectory) const {
  if (auto stored = tasks_.find(taskId); stored != tasks_.end()) {
    return stored->second.autoApprove.value_or(false);
  }
  return workingDirectory && projects_.autoApprovesFolder(*workingDirectory);
}

std::vector<Event> TaskStore::setAutoApprove(bool enabled, const std::string &project) {
  if (!projects_.setAutoApprove(enabled, project)) {
    return {};
  }
  // Restamped before the broadcast, so that the snapshot is built from the updated tasks.
  restampAll();
  return broadcastSnapshot();
}

std::vector<Event> TaskStore::performSetConnectorEnabled(ConnectorKind kind, bool enabled) {
  std::vector<Event> events;
  const bool changed = connectors_->setEnabled(enabled, kind);
  // Kind and source are matched by their wire text; a kind without a source of the same text skips
  // the cleanup.
  auto source = fromWire<TaskSource>(toWire(kind));
  if (changed && !enabled && source) {
    // The colon keeps apart names that begin alike: "ab:" matches "ab:1" but not "abc:1".
    const std::string prefix = std::string(toWire(*source)) + ":";
    std::erase_if(owners_, [&](const auto &entry) { return entry.first.starts_with(prefix); });
    std::erase_if(handoffDeadlines_,
                  [&](const auto &entry) { return entry.first.starts_with(prefix); });
    for (auto &event : performReconcile(*source, {}, {}, {})) {
      // Intermediate snapshots are dropped, because one taken after all the changes is appended
      // below.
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
    // Ids are collected first, since erasing from the map while iterating over it would invalidate
    // the iterator.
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
  // Added even when the switch changed nothing, so the caller gets the current state either way.
  events.push_back(Event::makeSnapshot(snapshot()));
  return events;
}

std::vector<Event> TaskStore::setAcpConnectorEnabled(const std::string &connectorId, bool enabled) {
  auto events = performSetAcpConnectorEnabled(connectorId, enabled);
  publish(events);
  return events;
}

} // namespace kestro
