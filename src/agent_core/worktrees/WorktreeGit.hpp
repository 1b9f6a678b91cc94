#pragma once

// The git helpers the worktree manager is built on: every command starts with `config` (the
// safety options and no repository hooks), and three ways of running it — the plain output,
// the trimmed text or nothing, and a required text whose failure names the step — plus readers
// of `git worktree list`, git's version and the marks of operations in progress.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/worktrees/GitRunner.hpp"
#include "connector_kit/common/ConnectorError.hpp"

namespace kestro {

struct WorktreeGit {
  using Output = GitOutput;

  // One entry of `git worktree list`.
  struct Checkout {
    std::string path;
    // The full ref ("refs/heads/…"); absent for a detached or bare checkout.
    std::optional<std::string> branch;
    bool operator==(const Checkout &) const = default;
  };

  GitRunner run;

  // The safety options followed by "-c core.hooksPath=/dev/null".
  static const std::vector<std::string> &config();

  // The plain run; throws only when the runner does.
  Awaitable<Output> raw(std::vector<std::string> arguments, std::string directory) const;
  // Standard output trimmed; nothing for a non-zero status or an empty text.
  Awaitable<std::optional<std::string>> output(std::vector<std::string> arguments,
                                               std::string directory) const;
  // Standard output trimmed; a non-zero status throws `failure` + "（git 退出码 N）", or the lock
  // message.
  Awaitable<std::string> require(std::vector<std::string> arguments, std::string directory,
                                 std::string failureText) const;
  Awaitable<std::vector<Checkout>> checkouts(std::string directory) const;

  // Logs the failed command, then the lock message when git's standard error shows a locked
  // repository, else `message`.
  static ConnectorError failure(const Output &output, const std::vector<std::string> &arguments,
                                const std::string &message);
  static void logFailure(const Output &output, const std::vector<std::string> &arguments);
  static bool isLocked(const Output &output);
  static std::vector<Checkout> parseCheckouts(std::string_view data);
  // The leading numbers of "git version 2.45.1…": [2, 45, 1].
  static std::vector<int> version(std::string_view text);
  static bool operationInProgress(const std::string &gitDir);
  // Whether a rebase or bisect anywhere in the repository holds the branch.
  static bool branchBusyElsewhere(const std::string &branch, const std::string &commonDir);
};

} // namespace kestro
