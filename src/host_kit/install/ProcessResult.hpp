#pragma once

// Running a system tool (systemctl, tar, a freshly unpacked program) to its end: its exit status
// and what it printed. The one way the installer and the updater run tools; every run has a time
// limit, after which the tool and its process group are stopped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"

namespace kestro {

struct ProcessResult {
  // The exit code; 128 plus the signal number for a tool ended by a signal.
  int status = 0;
  // Standard output followed by standard error, as UTF-8 (invalid sequences replaced).
  std::string output;

  bool operator==(const ProcessResult &) const = default;

  // The tool was not started at all: not found, or the start failed.
  static constexpr int notStarted = 127;
  // The tool did not end within its time limit and was stopped.
  static constexpr int timedOut = 124;
  static constexpr Duration defaultTimeLimit = std::chrono::minutes(2);

  // Runs `executable` with `arguments` (each one argument, never a shell text) and waits for its
  // end. Never throws: a tool that cannot be found gives `notStarted` with "找不到 " and the name;
  // a failed start `notStarted` with "起不来 ", the path, "：" and the reason; a tool still
  // running after `timeLimit` is stopped with its group and gives `timedOut`. An absolute path
  // is used only when a file is there; any other name is looked up on this process's PATH. The
  // tool's standard input is /dev/null; it inherits this process's environment. Keeps at most
  // 1 MiB of standard output and the last 64 KiB of standard error.
  // The limit runs on `clock`.
  static Awaitable<ProcessResult> run(std::string executable, std::vector<std::string> arguments,
                                      Duration timeLimit, std::shared_ptr<Clock> clock);
};

// How tools are run: (executable name or path, arguments) → result. Tests put their own in.
using ToolRunner =
    std::function<Awaitable<ProcessResult>(std::string executable, std::vector<std::string>)>;

// `ProcessResult::run` with the given limit on `clock`.
ToolRunner systemToolRunner(std::shared_ptr<Clock> clock,
                            Duration timeLimit = ProcessResult::defaultTimeLimit);

} // namespace kestro
