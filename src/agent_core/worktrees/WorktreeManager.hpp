#pragma once

// Task worktrees: a phone-started task gets a second working tree of its project's repository,
// on a branch "kestro/<6 hex digits>" of its own, in "<repository>/.claude/worktrees/<name>", so
// that its agent works apart from the user's checkout. The manager keeps a record of every
// worktree it made in `kestro-worktrees.json` (owner-only, written whole and atomically), finds
// the worktree that holds a folder, discards a worktree (folder, branch and record), and
// squash-merges a worktree into the branch it started from before removing it.
//
// A serialised object on the main context: every git command is a suspension point at which
// another call may run; `busy` keeps two discards or merges of one worktree apart. All git runs
// go through the runner of GitRunner.hpp, never a shell.
//
// Sources: WorktreeManager.cpp (records, creation, lookup, removal) and WorktreeMerge.cpp (the
// squash merge and its landing on the base branch).

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_core/worktrees/WorktreeGit.hpp"
#include "connector_kit/dispatch/services/WorktreeManaging.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class WorktreeManager : public WorktreeManaging,
                        public std::enable_shared_from_this<WorktreeManager> {
public:
  // The time-out of each git command of the default runner.
  static constexpr std::chrono::seconds writeTimeout{120};
  static constexpr std::string_view timeoutMessage = "git 操作超时";
  static constexpr std::string_view defaultMessage = "Kestro 会话";
  static constexpr std::string_view exclusionLine = "/.claude/worktrees/";

  // Without `archiveURL` the records live in memory only; `run` is usually
  // `makeRunner(environment, clock)`. Reads the record file at once, dropping records whose folder
  // is gone.
  static std::shared_ptr<WorktreeManager> make(std::optional<std::filesystem::path> archiveURL,
                                               GitRunner run);
  // git with the write time-out, standard error kept, timed on `clock`.
  static GitRunner makeRunner(Environment environment, std::shared_ptr<Clock> clock);
  // "kestro-worktrees.json" in the support folder.
  static std::filesystem::path defaultArchiveURL();

  Awaitable<std::optional<WorktreeCreation>> create(std::string directory) override;
  Awaitable<void> discard(ManagedWorktree worktree) override;
  Awaitable<std::optional<ManagedWorktree>> worktree(std::string path) override;
  Awaitable<WorktreeMergeOutcome> mergeAndRemove(ManagedWorktree worktree,
                                                 std::string message) override;

  // Every record, sorted by folder.
  std::vector<ManagedWorktree> records() const;

private:
  WorktreeManager(std::optional<std::filesystem::path> archiveURL, GitRunner run);

  void load();
  // Logs a failure and gives its description; nothing when written (or kept in memory only).
  static std::optional<std::string> write(const std::map<std::string, ManagedWorktree> &records,
                                          const std::optional<std::filesystem::path> &to);
  std::optional<std::string> save() const { return write(records_, archiveURL_); }

  Awaitable<void> ensureIgnored(std::string repository, std::string commonDir, std::string sample);
  // Whether the worktree's folder is gone; drops branch and record once it is.
  Awaitable<bool> remove(ManagedWorktree worktree, bool force);
  Awaitable<bool> removeDirectory(ManagedWorktree worktree, bool force);
  // Whether a repository of its own lies inside the worktree (or that cannot be told).
  Awaitable<bool> holdsRepository(ManagedWorktree worktree);

  Awaitable<std::optional<std::string>> squashCommit(ManagedWorktree worktree, std::string base,
                                                     std::string head, std::string message);
  Awaitable<void> land(std::string commit, ManagedWorktree worktree, std::string base);

  // Takes the folder out of `busy` when the operation ends, however it ends.
  struct BusyMark {
    std::shared_ptr<WorktreeManager> owner;
    std::string path;
    ~BusyMark() { owner->busy_.erase(path); }
  };

  std::optional<std::filesystem::path> archiveURL_;
  WorktreeGit git_;
  std::map<std::string, ManagedWorktree> records_;
  std::set<std::string> busy_;
};

} // namespace kestro
