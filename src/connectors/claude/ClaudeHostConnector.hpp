#pragma once

// The Claude Code family's side of the host's supervision: the Claude Code connector and Claude
// Code's hook entries, made as the roles the supervision calls.

#include <filesystem>
#include <memory>
#include <optional>

#include "connector_kit/roles/HostClaudeConnector.hpp"
#include "connector_kit/roles/HostClaudeHooks.hpp"

namespace kestro {

// The Claude Code connector over the user's Claude folder; never fails.
std::shared_ptr<HostClaudeConnector> makeClaudeHostConnector(ClaudeConnectorSettings settings);
// Claude Code's hook entries in `claudeHome` (absent: its default folder), calling the hook
// script in `supportDirectory`.
std::shared_ptr<HostClaudeHooks>
makeClaudeHostHooks(std::optional<std::filesystem::path> claudeHome,
                    std::filesystem::path supportDirectory);

} // namespace kestro
