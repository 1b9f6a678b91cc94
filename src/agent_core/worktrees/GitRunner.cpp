#include "agent_core/worktrees/GitRunner.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "async/TaskHandle.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

namespace asio = boost::asio;

// What `git rev-parse --local-env-vars` lists for git 2.39; used when asking git fails.
const std::vector<std::string> &knownLocalVariables() {
  static const std::vector<std::string> names{"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                              "GIT_CONFIG",
                                              "GIT_CONFIG_PARAMETERS",
                                              "GIT_CONFIG_COUNT",
                                              "GIT_OBJECT_DIRECTORY",
                                              "GIT_DIR",
                                              "GIT_WORK_TREE",
                                              "GIT_IMPLICIT_WORK_TREE",
                                              "GIT_GRAFT_FILE",
                                              "GIT_INDEX_FILE",
                                              "GIT_NO_REPLACE_OBJECTS",
                                              "GIT_REPLACE_REF_BASE",
                                              "GIT_PREFIX",
                                              "GIT_INTERNAL_SUPER_PREFIX",
                                              "GIT_SHALLOW_FILE",
                                              "GIT_COMMON_DIR"};
  return names;
}

std::optional<std::string> findGit() {
  for (const auto &candidate : GitRun::candidates()) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) &&
        PlatformPath::isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

struct Collected {
  std::string bytes;
  bool overflow = false;
};

Awaitable<void> readOutput(std::shared_ptr<ChildProcess> child, std::shared_ptr<Collected> out,
                           std::size_t limit) {
  std::vector<char> buffer(64 * 1024);
  try {
    for (;;) {
      const std::span<char> space(buffer.data(), buffer.size());
      std::size_t got = co_await child->readSome(space);
      if (got == 0) {
        co_return;
      }
      if (out->bytes.size() + got > limit) {
        out->overflow = true;
        child->kill();
        co_return;
      }
      out->bytes.append(buffer.data(), got);
    }
  } catch (...) {
    // A read error counts as the end of the output; a cancellation ends the reader too.
  }
}

Awaitable<void> endInOrder(std::shared_ptr<ChildProcess> child) { co_await child->terminate(); }

// Ends what is left of the run's process group and stops its reader, however the run ends. A git
// still running when its run is cancelled (a merge at the daemon's shutdown) is ended as at its
// deadline, in the background: SIGTERM, and SIGKILL only after the grace, so that it removes its
// lock files rather than leaving them to refuse every later git command in the repository.
struct RunGuard {
  Executor executor;
  std::shared_ptr<ChildProcess> child;
  TaskHandle reader;
  ~RunGuard() {
    if (child && !child->exitStatus()) {
      spawnDetached(executor, endInOrder(child), "git end");
    } else if (child) {
      child->kill();
    }
    reader.cancel();
  }
};

// How long git has to clean up after the SIGTERM of its deadline before it is killed.
constexpr std::chrono::milliseconds terminationGrace{2000};

// One git process from start to its collected output. Past `deadline` git is ended with SIGTERM
// first: git then removes the lock files it holds (index.lock, a ref's lock), which a SIGKILL
// would leave behind to block every later git command in that repository. A run past its
// deadline gives the status INT32_MIN, as one ended by a signal does.
Awaitable<GitOutput> runChild(std::string git, std::vector<std::string> arguments,
                              std::string directory, Environment environment,
                              std::size_t outputLimit, bool captureStderr,
                              std::chrono::milliseconds pipeGrace, std::shared_ptr<Clock> clock,
                              std::optional<SteadyTime> deadline) {
  auto executor = co_await asio::this_coro::executor;
  ChildProcess::Options options;
  options.arguments.reserve(arguments.size() + 1);
  options.arguments.push_back(git);
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = std::move(environment);
  options.workingDirectory = directory;
  options.pipeStandardInput = false;
  options.standardErrorTailLimit = captureStderr ? GitOutput::standardErrorLimit : 0;
  options.clock = clock;
  options.terminationGrace = terminationGrace;
  RunGuard guard{executor, nullptr, {}};
  try {
    guard.child = std::shared_ptr<ChildProcess>(ChildProcess::start(executor, std::move(options)));
  } catch (const System::Failure &failure) {
    throw ConnectorError::refusal("起不了 git：" + System::errorMessage(failure.code()));
  }
  auto collected = std::make_shared<Collected>();
  guard.reader = spawnTask(executor, readOutput(guard.child, collected, outputLimit), "git output");
  bool overran = false;
  if (deadline) {
    const Duration left = std::max(*deadline - clock->now(), Duration::zero());
    auto ended = guard.child->wait();
    std::optional<ExitStatus> inTime = co_await withTimeout(*clock, std::move(ended), left);
    if (!inTime) {
      overran = true;
      co_await guard.child->terminate();
    }
  }
  const ExitStatus status = co_await guard.child->wait();
  // A descendant (a filter's background child) may hold the pipe open after git has ended.
  auto join = guard.reader.join();
  const bool drained = co_await withTimeout(*clock, std::move(join), pipeGrace);
  guard.child->kill();
  if (!drained) {
    guard.reader.cancel();
    co_await guard.reader.join();
  }
  if (collected->overflow) {
    throw GitOutputTooLarge();
  }
  GitOutput output;
  // Ended by a signal (the time-out's or another's): the caller reports it like a time-out.
  output.status = status.kind == ExitStatus::Kind::exited && !overran ? status.code : INT32_MIN;
  output.standardOutput = std::move(collected->bytes);
  if (captureStderr) {
    output.standardError = guard.child->standardErrorTail();
  }
  co_return output;
}

std::mutex localVariablesLock;
std::map<std::string, std::vector<std::string>> localVariablesByGit;

// The variables this git reads to find its repository, asked of git once per program.
Awaitable<std::vector<std::string>> localVariables(std::string git, std::shared_ptr<Clock> clock) {
  {
    std::lock_guard lock(localVariablesLock);
    if (auto found = localVariablesByGit.find(git); found != localVariablesByGit.end()) {
      co_return found->second;
    }
  }
  Environment clean = System::currentEnvironment();
  std::erase_if(clean, [](const auto &entry) { return entry.first.starts_with("GIT_"); });
  std::vector<std::string> names = knownLocalVariables();
  try {
    std::vector<std::string> arguments{"rev-parse", "--local-env-vars"};
    const std::string root = "/";
    const std::chrono::milliseconds grace(1000);
    auto output = co_await runChild(git, std::move(arguments), root, std::move(clean), 64 * 1024,
                                    false, grace, clock, std::nullopt);
    if (output.status == 0) {
      for (auto &name : text::splitDroppingEmpty(output.standardOutput, "\n")) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          names.push_back(std::move(name));
        }
      }
      std::lock_guard lock(localVariablesLock);
      localVariablesByGit[git] = names;
    }
  } catch (const boost::system::system_error &) {
    throw; // cancelled
  } catch (...) {
    // The built-in list stands in.
  }
  co_return names;
}

Awaitable<GitOutput> runOnce(std::shared_ptr<const GitRunnerSettings> settings,
                             std::vector<std::string> arguments, std::string directory,
                             std::size_t outputLimit) {
  const auto git = findGit();
  if (!git) {
    throw ConnectorError::refusal(std::string(GitRun::missingGitMessage));
  }
  const SteadyTime deadline = settings->clock->now() + settings->timeout;
  auto whole = [](std::shared_ptr<const GitRunnerSettings> settings, std::string git,
                  std::vector<std::string> arguments, std::string directory,
                  std::size_t outputLimit, SteadyTime deadline) -> Awaitable<GitOutput> {
    auto local = co_await localVariables(git, settings->clock);
    Environment environment = GitRun::environment(System::currentEnvironment(), local, git,
                                                  settings->extendPath, settings->environment);
    co_return co_await runChild(git, std::move(arguments), std::move(directory),
                                std::move(environment), outputLimit, settings->captureStderr,
                                settings->pipeGrace, settings->clock, deadline);
  };
  auto task =
      whole(settings, *git, std::move(arguments), std::move(directory), outputLimit, deadline);
  // The run ends git itself at the deadline; this limit only catches a run that cannot even do
  // that (git is then killed outright).
  const Duration backstop =
      settings->timeout + terminationGrace + settings->pipeGrace + std::chrono::seconds(1);
  auto output = co_await withTimeout(*settings->clock, std::move(task), backstop);
  if (!output || output->status == INT32_MIN) {
    throw ConnectorError::refusal(settings->timeoutMessage);
  }
  co_return std::move(*output);
}

} // namespace

namespace GitRun {

GitRunner make(GitRunnerSettings settings) {
  settings.clock = Clock::required(std::move(settings.clock), "GitRunner");
  auto shared = std::make_shared<const GitRunnerSettings>(std::move(settings));
  return
      [shared](std::vector<std::string> arguments, std::string directory, std::size_t outputLimit) {
        return runOnce(shared, std::move(arguments), std::move(directory), outputLimit);
      };
}

std::vector<std::string> candidates(std::string_view searchPath) {
  std::vector<std::string> out;
  for (const auto &entry : PlatformPath::splitSearchPath(searchPath)) {
    if (PlatformPath::isAbsolute(entry)) {
      out.push_back(PlatformPath::join(entry, "git"));
    }
  }
  return out;
}

const std::vector<std::string> &candidates() {
  static const std::vector<std::string> list =
      candidates(System::environmentValue("PATH").value_or(""));
  return list;
}

Environment environment(const Environment &base, const std::vector<std::string> &localVariables,
                        const std::string &gitPath, bool extendPath, const Environment &extra) {
  Environment result = base;
  for (const auto &name : localVariables) {
    result.erase(name);
  }
  result["GIT_OPTIONAL_LOCKS"] = "0";
  result["GIT_TERMINAL_PROMPT"] = "0";
  result["GIT_PAGER"] = "cat";
  result["LC_ALL"] = "C";
  if (extendPath) {
    std::vector<std::string> folders = AgentBinary::pathDirectories(gitPath);
    for (auto &entry :
         PlatformPath::splitSearchPath(PlatformPath::searchPath(result).value_or(""))) {
      folders.push_back(std::move(entry));
    }
    std::vector<std::string> unique;
    for (auto &folder : folders) {
      if (std::find(unique.begin(), unique.end(), folder) == unique.end()) {
        unique.push_back(std::move(folder));
      }
    }
    PlatformPath::setSearchPath(PlatformPath::joinSearchPath(unique), result);
  }
  for (const auto &[name, value] : extra) {
    result[name] = value;
  }
  return result;
}

const std::vector<std::string> &safetyConfig() {
  static const std::vector<std::string> options{
      "-c", "core.fsmonitor=false", "-c", "core.quotePath=false", "-c", "diff.external=",
      "-c", "color.ui=false",       "-c", "core.pager=cat"};
  return options;
}

std::vector<std::string> split0(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string_view::npos) {
      end = data.size();
    }
    if (end > start) {
      out.push_back(text::repairedUTF8(data.substr(start, end - start)));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> neutralizedFilterConfig(std::string_view data) {
  std::vector<std::string> names;
  for (const auto &field : split0(data)) {
    std::string_view key = field;
    if (auto line = key.find('\n'); line != std::string_view::npos) {
      key = key.substr(0, line);
    }
    if (!key.starts_with("filter.")) {
      continue;
    }
    std::string_view rest = key.substr(7);
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) {
      continue;
    }
    std::string name(rest.substr(0, dot));
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  if (names.size() > 32) {
    return std::nullopt;
  }
  std::vector<std::string> options;
  for (const auto &name : names) {
    if (name.find('=') != std::string::npos) {
      return std::nullopt;
    }
    options.insert(options.end(),
                   {"-c", "filter." + name + ".clean=", "-c", "filter." + name + ".process=", "-c",
                    "filter." + name + ".required=false"});
  }
  return options;
}

std::string trimmedText(std::string_view bytes) { return text::trimmed(text::repairedUTF8(bytes)); }

} // namespace GitRun
} // namespace kestro
