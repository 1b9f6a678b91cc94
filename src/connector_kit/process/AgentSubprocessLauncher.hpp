#pragma once

// What to start as an agent child process: each launch starts a fresh AgentSubprocess.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class AgentSubprocessLauncher final : public AgentProcessLauncher {
public:
  AgentSubprocessLauncher(std::string executablePath, std::vector<std::string> arguments,
                          std::optional<Environment> environment,
                          std::optional<std::filesystem::path> currentDirectory,
                          std::shared_ptr<Clock> clock)
      : executablePath(std::move(executablePath)), arguments(std::move(arguments)),
        environment(std::move(environment)), currentDirectory(std::move(currentDirectory)),
        clock(Clock::required(std::move(clock), "AgentSubprocessLauncher")) {}

  std::shared_ptr<AgentProcess> launch(const Executor &executor) const override;

  std::string executablePath;             // used unchanged as a file path
  std::vector<std::string> arguments;     // without the program itself
  std::optional<Environment> environment; // the child's whole environment; absent inherits
  std::optional<std::filesystem::path> currentDirectory;
  // True sends the child's standard error to this process's own; exit reasons are then absent.
  bool forwardStderr = false;
  // The child's termination grace runs on it.
  std::shared_ptr<Clock> clock;
};

} // namespace kestro
