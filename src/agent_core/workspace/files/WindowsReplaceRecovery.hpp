#pragma once

// What an interrupted replace of a file on a Windows computer left behind, and what to do about
// it. The replace moves the old file to a backup name and the new content (a temporary file) into
// its place; when it fails half-way, these rules decide from what exists whether the write
// counts as done, the old content stands (again), or the target is missing with the pieces kept.
// Pure decisions over three injected file actions; this host replaces in one rename and never
// needs them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro::WindowsReplaceRecovery {

struct Operations {
  std::function<bool(const std::string &path)> exists;
  // Moves without replacing; true on success.
  std::function<bool(const std::string &from, const std::string &to)> move;
  std::function<void(const std::string &path)> remove;
};

struct Outcome {
  enum class Kind { replaced, restored, interrupted };
  Kind kind = Kind::replaced;
  // The write's failure for `restored` and `interrupted`.
  std::optional<WorkspaceFailure> failure;
};

// `error` is the replace's Windows error code and `mapped` its workspace failure.
Outcome recover(std::uint32_t error, const WorkspaceFailure &mapped, const std::string &target,
                const std::string &temporary, const std::string &backup,
                const Operations &operations);

// The last non-empty piece of a path split at "\" and "/"; the whole path when there is none.
std::string nameOf(std::string_view path);

} // namespace kestro::WindowsReplaceRecovery
