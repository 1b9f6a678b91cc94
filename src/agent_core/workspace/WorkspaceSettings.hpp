#pragma once

// What the host gives the workspace it makes.

#include <memory>
#include <string>

#include "agent_core/services/PreviewSharing.hpp"
#include "agent_core/workspace/terminals/PseudoTerminal.hpp"
#include "async/Clock.hpp"
#include "protocol/records/AgentInfo.hpp"

namespace kestro {

struct WorkspaceSettings {
  std::shared_ptr<PreviewSharing> previews;
  // Whether the screen is offered for remote control.
  bool screen = false;
  std::string home;
  AgentPlatform platform{AgentPlatformCase::linux};
  // Starts the phone's terminals; empty: the workspace offers none.
  PseudoTerminalFactory terminals{};
  // The host's clock; required.
  std::shared_ptr<Clock> clock{};
};

} // namespace kestro
