#pragma once

// A task's working-tree changes, read and uploaded for the phone. Optional: without it fetches of
// changes are refused. Awaited on the main context.

#include <optional>
#include <string>

#include "async/Async.hpp"
#include "connector_kit/common/ManagedWorktree.hpp"

namespace kestro {

class WorkingChangesUploading {
public:
  virtual ~WorkingChangesUploading() = default;
  // Reads and uploads the working-tree changes of `directory` (against the worktree when one is
  // given); the artifact id, absent when nothing was uploaded. Throws.
  virtual Awaitable<std::optional<std::string>> upload(std::string directory,
                                                       std::optional<ManagedWorktree> worktree) = 0;
};

} // namespace kestro
