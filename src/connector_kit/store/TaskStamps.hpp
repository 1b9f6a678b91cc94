#pragma once

// Stamps records with what only the host knows: this computer's agent id, the project of a
// worktree, the outside-project and auto-approve flags, the artifacts and the failure
// diagnoses; and restamps stored tasks after one of those changed. It reads the parts it is
// given, which must outlive it, and writes only the stored records.

#include <string>
#include <vector>

#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/store/FailureDiagnostics.hpp"
#include "connector_kit/store/ProjectLists.hpp"
#include "connector_kit/store/StoredTasks.hpp"
#include "connector_kit/store/TaskArtifacts.hpp"
#include "connector_kit/system/AgentIdentity.hpp"
#include "protocol/records/Event.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class TaskStamps {
public:
  TaskStamps(const AgentIdentity &identity, const TaskArtifacts &artifacts,
             const FailureDiagnostics &diagnostics, const ProjectLists &projects,
             StoredTasks &tasks, const ConnectorRegistry &connectors);

  TaskRecord stamped(const TaskRecord &record) const;
  // Restamps the stored task; its update when the record changed and its connector is on.
  std::vector<Event> restamp(const std::string &taskId);
  // Restamps each task in turn; their updates in that order.
  std::vector<Event> restamp(const std::vector<std::string> &taskIds);
  // Restamps every stored task, publishing nothing.
  void restampAll();

private:
  const AgentIdentity &identity_;
  const TaskArtifacts &artifacts_;
  const FailureDiagnostics &diagnostics_;
  const ProjectLists &projects_;
  StoredTasks &tasks_;
  const ConnectorRegistry &connectors_;
};

} // namespace kestro
