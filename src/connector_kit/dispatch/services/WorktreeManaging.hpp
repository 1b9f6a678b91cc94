#pragma once

// The git worktrees of phone-started tasks: made for a start that asks for one, merged into their
// base branch and removed, or discarded. Optional: without it starts run in the project folder
// and merges are refused. Awaited on the main context.

#include <optional>
#include <string>

#include "async/Async.hpp"
#include "connector_kit/common/ManagedWorktree.hpp"

namespace kestro {

// A new worktree for a task and the folder inside it where the task's agent starts.
struct WorktreeCreation {
  std::string workingDirectory{};
  ManagedWorktree worktree{};

  bool operator==(const WorktreeCreation &) const = default;
};

enum class WorktreeMergeOutcome {
  // Merged into the base branch and removed.
  merged,
  // Merged, but the worktree held new changes afterwards, so it was kept.
  mergedButKept
};

class WorktreeManaging {
public:
  virtual ~WorktreeManaging() = default;
  // A new git worktree for a task that is to start in `directory`; absent when the folder is not
  // inside a git working tree. Throws with a user text when git fails.
  virtual Awaitable<std::optional<WorktreeCreation>> create(std::string directory) = 0;
  // Removes and forgets a worktree without merging. Never throws; does nothing while another
  // operation on the same worktree is under way.
  virtual Awaitable<void> discard(ManagedWorktree worktree) = 0;
  // The managed worktree whose folder is `path` or contains it. Never throws.
  virtual Awaitable<std::optional<ManagedWorktree>> worktree(std::string path) = 0;
  // Commits what the worktree holds with `message`, merges it into its base branch and removes
  // it. Throws with a user text when it cannot.
  virtual Awaitable<WorktreeMergeOutcome> mergeAndRemove(ManagedWorktree worktree,
                                                         std::string message) = 0;
};

} // namespace kestro
