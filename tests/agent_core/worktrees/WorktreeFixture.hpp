#pragma once

// Worktree managers over real git, and runners that wrap real git to fail, pause or act on cue
// where git itself cannot be made to.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/worktrees/GitSandbox.hpp"
#include "agent_core/worktrees/WorktreeManager.hpp"
#include "support/TestGate.hpp"

namespace kestro::testing {

using Args = std::vector<std::string>;

// What a wrapping runner does around real git. `command` is the argument list without the
// fixed configuration prefix.
struct GitHooks {
  // Called before git runs; an answer replaces the run.
  std::function<std::optional<GitOutput>(const Args &command)> answer;
  // Called after git ran; may change what the caller sees.
  std::function<void(const Args &command, GitOutput &output)> after;
  // Commands that wait at the gate before they run.
  std::function<bool(const Args &command)> holds;
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  std::vector<Args> seen;
};

inline Args withoutConfig(const Args &arguments) {
  const auto &config = WorktreeGit::config();
  if (arguments.size() >= config.size() &&
      std::equal(config.begin(), config.end(), arguments.begin())) {
    return Args(arguments.begin() + static_cast<std::ptrdiff_t>(config.size()), arguments.end());
  }
  return arguments;
}

inline bool startsWith(const Args &command, const Args &prefix) {
  return command.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), command.begin());
}

inline Awaitable<GitOutput> hookedRun(GitRunner inner, std::shared_ptr<GitHooks> hooks,
                                      Args arguments, std::string directory, std::size_t limit) {
  const Args command = withoutConfig(arguments);
  hooks->seen.push_back(command);
  if (hooks->holds && hooks->holds(command)) {
    co_await hooks->gate->wait();
  }
  if (hooks->answer) {
    if (auto answer = hooks->answer(command)) {
      co_return *answer;
    }
  }
  GitOutput output = co_await inner(std::move(arguments), std::move(directory), limit);
  if (hooks->after) {
    hooks->after(command, output);
  }
  co_return output;
}

inline GitRunner hooked(std::shared_ptr<GitHooks> hooks) {
  GitRunner inner = WorktreeManager::makeRunner({}, Clock::system());
  return [inner, hooks](Args arguments, std::string directory, std::size_t limit) {
    return hookedRun(inner, hooks, std::move(arguments), std::move(directory), limit);
  };
}

inline std::vector<std::string> taskBranches(const GitSandbox &sandbox,
                                             const std::filesystem::path &repo) {
  auto listed = sandbox.git(repo, {"branch", "--list", "kestro/*", "--format=%(refname:short)"});
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < listed.size()) {
    auto end = listed.find('\n', start);
    if (end == std::string::npos) {
      end = listed.size();
    }
    if (end > start) {
      out.push_back(listed.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

inline std::vector<std::filesystem::path> worktreeFolders(const std::filesystem::path &repo) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it(repo / ".claude/worktrees", error), end;
       !error && it != end; it.increment(error)) {
    out.push_back(it->path());
  }
  return out;
}

} // namespace kestro::testing
