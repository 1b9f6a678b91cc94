#pragma once

// The built-in connector kinds this host can offer, in display order, each with its install
// probe: whether the agent is on this computer, whether its sessions can be read and whether new
// tasks can be started. ACP agents are not listed here; discovery hands them to the registry.
//
// Every input is a function evaluated afresh on each probe run, so a changed setting (the Codex
// home, say) shows in the next probe without rebuilding the descriptors. Probes test the file
// system and may run the agents' programs to learn their versions: run them off the main context.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "connectors/codex/CodexPaths.hpp"
#include "connectors/dsh/DshInstallation.hpp"
#include "connectors/dsh/DshPaths.hpp"

namespace kestro {

struct ConnectorCatalogue {
  using Program = std::function<std::optional<std::string>()>;

  // What the probes read; `defaults(clock)` fills every member for the current user.
  struct Inputs {
    std::function<codex::CodexPaths()> codexPaths;
    Program codexBinary;
    std::function<ClaudePaths()> claudePaths;
    Program claudeBinary;
    std::function<bool()> claudeHooksInstalled;
    std::function<HermesPaths()> hermesPaths;
    Program hermesBinary;
    std::function<PiPaths()> piPaths;
    Program piBinary;
    std::function<OpenClawPaths()> openClawPaths;
    Program openClawBinary;
    std::function<dsh::DshPaths()> dshPaths;
    std::function<std::optional<dsh::DshInstallation>()> dshInstallation;
    // What the default lookups time their programs' version runs on; required by a default
    // lookup when it runs.
    std::shared_ptr<Clock> clock;

    // Codex in ~/.codex, Claude Code in its default home with hooks counted as not installed,
    // Hermes in ~/.hermes, Pi in ~/.pi/agent, OpenClaw in ~/.openclaw, the harness in ~/.dsh
    // with the shared installation probe; programs from each family's own lookup, on `clock`.
    static Inputs defaults(std::shared_ptr<Clock> clock);
    // These inputs with every empty member taken from `defaults(clock)`.
    Inputs withDefaults() const;
  };

  // Six descriptors: codex, claude, hermes, pi, openclaw, dsh. Members of `inputs` left empty
  // take their defaults.
  static std::vector<ConnectorDescriptor> all(Inputs inputs);

  static ConnectorDescriptor codex(std::function<codex::CodexPaths()> paths, Program binary);
  static ConnectorDescriptor claude(std::function<ClaudePaths()> paths, Program binary,
                                    std::function<bool()> hooksInstalled);
  static ConnectorDescriptor hermes(std::function<HermesPaths()> paths, Program binary);
  static ConnectorDescriptor pi(std::function<PiPaths()> paths, Program binary);
  static ConnectorDescriptor openClaw(std::function<OpenClawPaths()> paths, Program binary);
  static ConnectorDescriptor dsh(std::function<dsh::DshPaths()> paths,
                                 std::function<std::optional<dsh::DshInstallation>()> installation);
};

} // namespace kestro
