#pragma once

// The launcher of `codex app-server` for the Codex program found on this computer.

#include <filesystem>
#include <memory>
#include <optional>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/process/AgentSubprocessLauncher.hpp"
#include "connectors/codex/CodexPaths.hpp"

namespace kestro::codex {

// `codex app-server` for the program the search finds; nothing when there is none. A program
// that is (or links to) a Node script gets this process's environment with the script's
// folders first on its PATH. With a Codex home the child gets CODEX_HOME set to it, so that it
// works in the folder the host reads; only a default home (~/.codex) that does not exist yet is
// left to the program, which creates it.
std::optional<AgentSubprocessLauncher>
detectedAppServerLauncher(std::shared_ptr<Clock> clock,
                          const std::optional<std::filesystem::path> &codexHome = std::nullopt,
                          const CodexPaths::Files &files = CodexPaths::Files::live(),
                          const AgentBinary::Context &context = AgentBinary::Context::current());

} // namespace kestro::codex
