#pragma once

// Reads what has changed in a task's folder with git and turns it into one bounded
// `WorkingChanges` document: the working tree against HEAD, or for a task in a managed worktree
// against the point where its branch left the base branch (committed work included). Untracked
// files are added, binary files detected, and the document is held to 300 files, 200,000 bytes
// per patch and 4,000,000 patch bytes in all.
//
// Every git command only reads, starts with the safety options, and the diff commands switch
// off every configured filter driver, external diff and text conversion. Untracked files are
// read from one descriptor each (no link followed, never blocking on a FIFO), on the pool.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/worktrees/GitRunner.hpp"
#include "connector_kit/common/ManagedWorktree.hpp"
#include "protocol/records/WorkingChanges.hpp"

namespace kestro {

class WorkingChangesReader {
public:
  using GitOutput = kestro::GitOutput;

  // git's id of the empty tree.
  static constexpr std::string_view emptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  // Patch output past this is not read: no tracked file gets a patch.
  static constexpr std::size_t maxPatchOutputBytes = 50331648;
  static constexpr std::uint64_t maxUntrackedBytes = 1000000;
  static constexpr std::size_t binaryProbeBytes = 8000;

  // The document is stamped with `clock`'s wall time.
  WorkingChangesReader(GitRunner run, std::shared_ptr<Clock> clock);

  // The usual runner: 20 s, "读取改动超时", standard error not kept, timed on `clock`.
  static GitRunner runGit(std::shared_ptr<Clock> clock);

  Awaitable<WorkingChanges> changes(std::string directory,
                                    std::optional<ManagedWorktree> worktree) const;

  // The pieces, public for their tests.
  static std::vector<ChangedFile> parseTracked(std::string_view numstat,
                                               std::string_view nameStatus);
  static void attachPatches(std::string_view patchText, std::vector<ChangedFile> &files);
  // Reads the untracked file `path` below `directory` (blocking).
  static ChangedFile untrackedFile(const std::string &path, const std::string &directory);
  static void applyLimits(std::vector<ChangedFile> &files);
  // A name git wrote in C quotes ("b/we\"ird") unquoted; other names unchanged.
  static std::string unquotedPath(std::string_view name);

private:
  Awaitable<GitOutput> git(std::vector<std::string> arguments, std::string directory,
                           bool allowFailure, std::size_t limit = GitOutput::defaultLimit) const;

  GitRunner run_;
  std::shared_ptr<Clock> clock_;
};

} // namespace kestro
