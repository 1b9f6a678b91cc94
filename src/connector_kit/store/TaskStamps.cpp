/*
 * Rebuilds the host's own fields on task records from the current artifacts, diagnoses, projects
 * and identity. stamped() works on a copy, and the restamp methods write the result back into the
 * stored tasks. Sources must therefore be changed first and restamped afterwards, or the records
 * keep the old values. Restamping single tasks returns update events and leaves publishing to the
 * caller.
 */
#include "connector_kit/store/TaskStamps.hpp"

#include <utility>

#include "connector_kit/store/ObservedListSync.hpp"

namespace kestro {

TaskStamps::TaskStamps(const AgentIdentity &identity, const TaskArtifacts &artifacts,
                       const FailureDiagnostics &diagnostics, const ProjectLists &projects,
                       StoredTasks &tasks, const ConnectorRegistry &connectors)
    : identity_(identity), artifacts_(artifacts), diagnostics_(diagnostics), projects_(projects),
      tasks_(tasks), connectors_(connectors) {}

TaskRecord TaskStamps::stamped(const TaskRecord &record) const {
  TaskRecord out = record;
  out.artifacts = artifacts_.list(record.id);
  diagnostics_.stamp(out);
  projects_.stampTask(out, record.workingDirectory());
  out.agentId = identity_.agentId;
  return out;
}

std::vector<Event> TaskStamps::restamp(const std::string &taskId) {
  const TaskRecord *found = tasks_.find(taskId);
  if (!found) {
    return {};
  }
  TaskRecord fresh = stamped(*found);
  // An unchanged record is not stored again, as put() would bump the revision and force the
  // visible list to be rebuilt.
  if (fresh == *found) {
    return {};
  }
  tasks_.put(fresh);
  // The record is stored even while its connector is off; only the event is withheld.
  if (!ObservedListSync::isEnabled(connectors_, fresh)) {
    return {};
  }
  return {Event::makeTaskUpdated(std::move(fresh))};
}

std::vector<Event> TaskStamps::restamp(const std::vector<std::string> &taskIds) {
  std::vector<Event> events;
  for (const auto &taskId : taskIds) {
    auto restamped = restamp(taskId);
    events.insert(events.end(), restamped.begin(), restamped.end());
  }
  return events;
}

void TaskStamps::restampAll() {
  tasks_.updateAll([this](const TaskRecord &task) { return stamped(task); });
}

} // namespace kestro
