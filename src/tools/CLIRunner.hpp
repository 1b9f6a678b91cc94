#pragma once

// The task tools' command line: `kestro share|link|preview|stop|list|mcp`. Results go to
// standard output only, every diagnostic is one line on standard error; exit code 0 success,
// 1 the daemon failed or was not reached, 2 a usage error or not inside a phone-sent task.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/AsyncQueue.hpp"
#include "async/Clock.hpp"
#include "tools/ToolsClient.hpp"

namespace kestro::tools {

struct CLIContext {
  EnvironmentMap environment;
  std::string currentDirectory;
  std::string homeDirectory;
  std::string version;
  std::optional<std::string> build;
  // Required: the wall time of the shared texts.
  std::shared_ptr<Clock> clock;
  std::function<std::shared_ptr<ToolsService>(const ToolsEnvironment &)> makeService;
  std::function<void(const std::string &)> standardOutput;
  std::function<void(const std::string &)> standardError;
  std::function<AsyncQueue<std::string>()> standardInputLines;

  // The current and home directories and the process's PATH.
  LocalContext local() const;

  // The context of this process: its environment, folders, clock and standard streams.
  static CLIContext live(std::shared_ptr<Clock> clock, EnvironmentMap environment,
                         std::string currentDirectory, std::string homeDirectory,
                         std::string version, std::optional<std::string> build = std::nullopt);
};

namespace CLIRunner {

// `arguments` starts with the sub-command word. Returns the exit code.
Awaitable<int> run(std::vector<std::string> arguments, CLIContext context);

std::string helpText();

} // namespace CLIRunner
} // namespace kestro::tools
