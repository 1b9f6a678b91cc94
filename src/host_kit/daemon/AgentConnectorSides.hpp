#pragma once

// The Claude Code and Codex connectors as this computer assembles them for the host.

#include <filesystem>
#include <memory>
#include <optional>

#include "connector_kit/roles/HostClaudeConnector.hpp"
#include "connector_kit/roles/HostClaudeHooks.hpp"
#include "connector_kit/roles/HostCodexConnector.hpp"
#include "connector_kit/process/DesktopBridgeDescriptor.hpp"

namespace kestro {

// The Claude Code connector over the user's Claude folder; never fails.
std::shared_ptr<HostClaudeConnector> makeClaudeHostConnector(ClaudeConnectorSettings settings);
// Claude Code's hook entries in `claudeHome` (absent: its default folder), calling the hook
// script in `supportDirectory`.
std::shared_ptr<HostClaudeHooks>
makeClaudeHostHooks(std::optional<std::filesystem::path> claudeHome,
                    std::filesystem::path supportDirectory);
// A Codex connector over one app-server client reached through the settings' launcher.
std::shared_ptr<HostCodexConnector> makeCodexHostConnector(CodexConnectorSettings settings);
// How the Codex connector reaches Codex: the desktop app's app-server through the bridge a
// descriptor names, else `codex app-server` of the Codex program found on this computer with
// CODEX_HOME set to `codexHome`; none when Codex is not installed. Either runs on `clock`.
std::shared_ptr<const AgentProcessLauncher>
makeCodexLauncher(std::optional<DesktopBridgeDescriptor> bridge,
                  std::filesystem::path codexHome, std::shared_ptr<Clock> clock);

} // namespace kestro
