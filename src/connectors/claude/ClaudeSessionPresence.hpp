#pragma once

// Which Claude Code sessions still have a transcript: the names ending in ".jsonl" in the
// folders of the projects directory. None rather than a partial set when the projects directory
// or one of its folders cannot be listed, so that a passing error never makes sessions look gone.
// Blocking.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace kestro::ClaudeSessionPresence {

std::optional<std::set<std::string>> transcriptIDs(const std::filesystem::path &projectsDirectory);

} // namespace kestro::ClaudeSessionPresence
