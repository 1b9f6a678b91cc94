#pragma once

// What the host's dependencies give the connector families: each family's makers and folders,
// and the built-in connector catalogue, whose probes read the families' shared state. A plain
// value like the dependencies that hold it; an absent maker means its family never runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/host/families/AcpFamily.hpp"
#include "agent_core/host/families/ClaudeFamily.hpp"
#include "agent_core/host/families/CodexFamily.hpp"
#include "agent_core/host/families/SessionFamilies.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"

namespace kestro {

struct FamilyDependencies {
  ClaudeFamily::Dependencies claude;
  CodexFamily::Dependencies codex;
  SessionFamilies::Dependencies sessions;
  AcpFamily::Dependencies acp;
  // Makes the built-in connector catalogue, given the host's Codex home (read by the Codex probe
  // at each run); when set it replaces the host's plain list of kinds.
  std::function<std::vector<ConnectorDescriptor>(std::shared_ptr<CodexHomeBox> codexHome)>
      catalogue;

  // The defaults with every file under `supportDirectory` and every agent folder under `home`:
  // the ACP and harness files, the desktop bridge's folder and its probes; no maker.
  static FamilyDependencies defaults(const std::filesystem::path &supportDirectory,
                                     const std::string &home);
};

} // namespace kestro
