#pragma once

// The Claude Code and Codex connectors as this computer assembles them for the host.

#include <memory>

#include "agent_core/host/ConnectorSeams.hpp"

namespace kestro {

// The Claude Code connector over the user's Claude folder; never fails.
std::shared_ptr<HostClaudeConnector> makeClaudeHostConnector(ClaudeConnectorSettings settings);
// A Codex connector over one app-server client reached through the settings' launcher.
std::shared_ptr<HostCodexConnector> makeCodexHostConnector(CodexConnectorSettings settings);

} // namespace kestro
