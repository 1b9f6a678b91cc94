/*
 * Builds the agent record of a snapshot from what is fixed at construction, the host and the
 * features, and from what each call passes in. `describe` changes no member, so one object can
 * serve many snapshots.
 */
#include "connector_kit/store/AgentDescription.hpp"

#include <utility>

namespace kestro {

AgentDescription::AgentDescription(HostIdentity host, Features features)
    : host_(std::move(host)), features_(features) {}

AgentInfo AgentDescription::describe(const AgentIdentity &identity,
                                     std::vector<ConnectorInfo> connectors,
                                     std::optional<std::string> projectsRoot,
                                     const std::string &generatedAt) const {
  AgentInfo agent;
  agent.agentId = identity.agentId;
  agent.name = identity.name;
  agent.appVersion = identity.appVersion;
  agent.platform = host_.platform;
  agent.capabilities = host_.capabilities;
  agent.online = true;
  agent.lastSeenAt = generatedAt;
  agent.connectors = std::move(connectors);
  agent.projectsRoot = std::move(projectsRoot);
  // A feature that is off leaves its field as `AgentInfo` initialises it instead of writing false;
  // `canRemoveProjects` below depends on no feature.
  if (features_.worktrees) {
    agent.worktrees = true;
  }
  if (features_.workspace) {
    agent.workspace = true;
  }
  if (features_.connectorRestart) {
    agent.canRestartConnectors = true;
  }
  if (features_.projectParent) {
    agent.canChooseProjectParent = true;
  }
  agent.canRemoveProjects = true;
  return agent;
}

} // namespace kestro
