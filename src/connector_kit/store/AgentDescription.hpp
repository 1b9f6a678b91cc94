#pragma once

// What the snapshot says of this computer as an agent: its identity, the host's platform and
// capabilities, the features this build offers, and the connectors and projects root it is
// given at the time.

#include <optional>
#include <string>
#include <vector>

#include "connector_kit/system/AgentIdentity.hpp"
#include "protocol/records/AgentInfo.hpp"

namespace kestro {

class AgentDescription {
public:
  // The optional features of this build.
  struct Features {
    bool worktrees = false;
    bool workspace = false;
    bool connectorRestart = false;
    bool projectParent = false;
  };

  AgentDescription(HostIdentity host, Features features);

  bool supportsProjectParent() const { return features_.projectParent; }

  // The agent of a snapshot generated at `generatedAt`, online and last seen then.
  AgentInfo describe(const AgentIdentity &identity, std::vector<ConnectorInfo> connectors,
                     std::optional<std::string> projectsRoot, const std::string &generatedAt) const;

private:
  HostIdentity host_;
  Features features_;
};

} // namespace kestro
