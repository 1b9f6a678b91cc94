#pragma once

// The git state of a listed folder's entries: git runs five read-only queries (the top level and
// prefix with the filter configuration, then the changes against HEAD, the untracked files and
// the unmerged paths) and their paths become one mark per immediate child of the folder:
// "M" changed (or a folder holding changes), "A" added, "D" deleted, "U" conflicted (or a folder
// holding a conflict), "?" untracked. Anything unusual (no repository, a repository that is the
// root or holds the home folder, a filter configuration that cannot be switched off safely, a
// failing or slow git, two reads already running) gives no marks, never an error.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/workspace/files/WorkspaceGitMarking.hpp"
#include "agent_core/worktrees/GitRunner.hpp"
#include "async/Async.hpp"

namespace kestro {

class WorkspaceGitMarks final : public WorkspaceGitMarking {
public:
  // How many reads may run at once in the whole process; a further one gets no marks at once.
  class Limiter {
  public:
    explicit Limiter(int maximum) : maximum_(maximum) {}
    bool tryAcquire();
    void release();

  private:
    std::mutex lock_;
    int maximum_;
    int running_ = 0;
  };

  // The top level exactly as git printed it, and child name of the listed folder → its mark.
  using Result = WorkspaceGitMarking::Result;

  WorkspaceGitMarks(GitRunner run, std::string home, std::shared_ptr<Limiter> limiter);

  // A runner with a 2-second time-out ("读取 git 状态超时") and GIT_NO_LAZY_FETCH=1, timed on
  // `clock`.
  static GitRunner defaultRunner(std::shared_ptr<Clock> clock);
  // The process's limiter of 2.
  static std::shared_ptr<Limiter> sharedLimiter();

  // The marks of the folder at `path` (absolute), or nothing.
  Awaitable<std::optional<Result>> marks(std::string path) override;

  // Whether `directory` is `root` or lies inside it, both with every link resolved.
  static bool contains(const std::string &root, const std::string &directory);
  // The "-c" options that switch off every filter driver named in the output of
  // `config -z --get-regexp ^filter\.`; nothing for an empty name, a name with a byte outside
  // "!" to "~" or with "=", or more than 32 names.
  static std::optional<std::vector<std::string>> neutralizedFilterConfig(std::string_view data);
  static std::string mark(std::string_view status);
  // Repository-relative path → mark, to child name of the folder at `prefix` → mark.
  static std::map<std::string, std::string> project(const std::map<std::string, std::string> &marks,
                                                    std::string_view prefix);

private:
  Awaitable<std::optional<Result>> read(std::string path) const;
  static bool isTooBroad(const std::string &top, const std::string &home);

  GitRunner run_;
  std::string home_;
  std::shared_ptr<Limiter> limiter_;
};

} // namespace kestro
