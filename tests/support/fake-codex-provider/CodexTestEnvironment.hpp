#pragma once

// How the tests run the real `codex` program: offline, in a temporary home, with nothing of the
// caller's environment that would change its behaviour.

#include <filesystem>

#include "connector_kit/process/AgentPaths.hpp"

namespace kestro::testing {

// This process's environment without RUST_BACKTRACE, OPENAI_*, CODEX_* and npm's variables, with
// `home` as HOME (and its .local/share as XDG_DATA_HOME), and the pinned agents' folder as the
// only place on the PATH that holds a `codex`.
AgentBinary::Context isolatedCodexContext(const std::filesystem::path &home);

} // namespace kestro::testing
