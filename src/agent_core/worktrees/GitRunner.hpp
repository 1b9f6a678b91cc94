#pragma once

// Running this computer's `git` for the worktree manager, the working-changes reader and the
// workspace's git marks. A runner is a plain function value: arguments, folder and an output
// limit in, git's exit status and output out. It starts git directly (an argument vector, never a
// shell) as a child process in its own process group, with standard input on /dev/null, an
// environment cleaned of everything that would point git at another repository, and one
// deadline for the whole run. A non-zero exit status is data for the caller.
//
//   GitRunner run = makeRunGit({.timeout = 20s, .timeoutMessage = "读取改动超时"});
//   GitOutput out = co_await run({"status", "--porcelain"}, folder, GitOutput::defaultLimit);

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "platform/Environment.hpp"

namespace kestro {

// What one git run gave.
struct GitOutput {
  // Standard output past this many bytes ends the run (GitOutputTooLarge).
  static constexpr std::size_t defaultLimit = 64 * 1024 * 1024;
  // How much of the end of standard error a capturing runner keeps.
  static constexpr std::size_t standardErrorLimit = 4096;

  int status = 0;
  std::string standardOutput;
  // The last bytes of standard error; empty when the runner does not capture it.
  std::string standardError;

  bool operator==(const GitOutput &) const = default;
};

// Git wrote more to standard output than the caller allowed; its process group was killed.
class GitOutputTooLarge : public ConnectorError {
public:
  GitOutputTooLarge() : ConnectorError("git 的输出太多了，没法读完", false, std::nullopt) {}
};

// Runs git with the arguments (without the program name) in the folder. Throws ConnectorError
// when git is missing, cannot start or overruns its time-out, GitOutputTooLarge past the limit.
using GitRunner = std::function<Awaitable<GitOutput>(
    std::vector<std::string> arguments, std::string directory, std::size_t outputLimit)>;

struct GitRunnerSettings {
  std::chrono::milliseconds timeout{20000};
  std::string timeoutMessage = "读取改动超时";
  // Set in git's environment after everything else.
  Environment environment{};
  // Put git's own folder first on its search path.
  bool extendPath = false;
  bool captureStderr = false;
  // After git has ended, how long its output pipes may stay open (a descendant holding them)
  // before its process group is killed.
  std::chrono::milliseconds pipeGrace{1000};
  // Required.
  std::shared_ptr<Clock> clock{};
};

namespace GitRun {

inline constexpr std::string_view missingGitMessage =
    "本机没找到 git（用系统的包管理器装上 git 后再试）";
inline constexpr std::string_view lockedMessage =
    "仓库正被别的 git 操作占用（index.lock），稍后再试";

// A runner with these settings.
GitRunner make(GitRunnerSettings settings);

// The places git may be: "<entry>/git" for every absolute entry of this process's PATH, in order;
// built once per process.
const std::vector<std::string> &candidates();
// The same list for a given search-path value.
std::vector<std::string> candidates(std::string_view searchPath);

// The environment git runs with: `base` without the variables git reads to find its repository
// and configuration (`localVariables`), the four fixed settings, the search path extended by
// git's own folders when asked, then `extra`.
Environment environment(const Environment &base, const std::vector<std::string> &localVariables,
                        const std::string &gitPath, bool extendPath, const Environment &extra);

// The ten "-c" options every read passes: no fsmonitor, unquoted paths, no external diff, no
// colour, no pager.
const std::vector<std::string> &safetyConfig();

// The non-empty NUL-separated fields of git's -z output (invalid UTF-8 replaced).
std::vector<std::string> split0(std::string_view data);

// The "-c" options that switch off every filter driver named in the output of
// `config -z --get-regexp ^filter\.`; nothing when that cannot be done safely (more than 32
// drivers, or a name holding "=").
std::optional<std::vector<std::string>> neutralizedFilterConfig(std::string_view data);

// Text decoded as UTF-8 (invalid sequences replaced) and trimmed of white space at both ends.
std::string trimmedText(std::string_view bytes);

} // namespace GitRun
} // namespace kestro
