#pragma once

// The task-worktree manager for dispatcher tests. It knows the worktrees it was given or made,
// makes one by creating "<repository>/.claude/worktrees/task-<n>" on disk for a folder under a
// registered repository, and answers merges with a scripted outcome or failure. Merges and
// lookups can be held at gates.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/dispatch/services/WorktreeManaging.hpp"
#include "platform/PlatformPath.hpp"
#include "support/TestGate.hpp"

namespace kestro::testing {

class FakeWorktreeManager : public WorktreeManaging {
public:
  // Folders `create` makes worktrees for (a start in one of them or below).
  std::vector<std::string> repositories;
  std::vector<ManagedWorktree> known;
  std::exception_ptr createFailure;
  std::exception_ptr mergeFailure;
  WorktreeMergeOutcome mergeOutcome = WorktreeMergeOutcome::merged;
  std::shared_ptr<TestGate> lookupGate;
  std::shared_ptr<TestGate> mergeGate;

  std::vector<std::string> created;
  std::vector<ManagedWorktree> discarded;
  std::vector<std::pair<ManagedWorktree, std::string>> merged;
  int lookups = 0;

  Awaitable<std::optional<WorktreeCreation>> create(std::string directory) override {
    created.push_back(directory);
    if (createFailure) {
      std::rethrow_exception(createFailure);
    }
    for (const auto &repository : repositories) {
      if (PlatformPath::same(directory, repository) ||
          PlatformPath::isInside(directory, repository)) {
        const std::string path =
            repository + "/.claude/worktrees/task-" + std::to_string(created.size());
        std::filesystem::create_directories(path);
        ManagedWorktree worktree{path, repository, "kestro/task", "main", "abc123"};
        known.push_back(worktree);
        co_return WorktreeCreation{path, worktree};
      }
    }
    co_return std::nullopt;
  }

  Awaitable<void> discard(ManagedWorktree worktree) override {
    discarded.push_back(worktree);
    co_return;
  }

  Awaitable<std::optional<ManagedWorktree>> worktree(std::string path) override {
    ++lookups;
    if (auto held = lookupGate) {
      co_await held->wait();
    }
    for (const auto &worktree : known) {
      if (worktree.contains(path)) {
        co_return worktree;
      }
    }
    co_return std::nullopt;
  }

  Awaitable<WorktreeMergeOutcome> mergeAndRemove(ManagedWorktree worktree,
                                                 std::string message) override {
    merged.emplace_back(worktree, message);
    if (auto held = mergeGate) {
      co_await held->wait();
    }
    if (mergeFailure) {
      std::rethrow_exception(mergeFailure);
    }
    co_return mergeOutcome;
  }
};

} // namespace kestro::testing
