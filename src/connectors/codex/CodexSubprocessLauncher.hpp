#pragma once

// What to start as a child process, and the launcher of `codex app-server` for the Codex
// program found on this computer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connectors/codex/CodexPaths.hpp"
#include "connectors/codex/CodexProcess.hpp"
#include "platform/Environment.hpp"

namespace kestro::codex {

class CodexSubprocessLauncher final : public CodexProcessLauncher {
public:
  CodexSubprocessLauncher(std::string executablePath, std::vector<std::string> arguments,
                          std::optional<Environment> environment,
                          std::optional<std::filesystem::path> currentDirectory,
                          std::shared_ptr<Clock> clock)
      : executablePath(std::move(executablePath)), arguments(std::move(arguments)),
        environment(std::move(environment)), currentDirectory(std::move(currentDirectory)),
        clock(Clock::required(std::move(clock), "CodexSubprocessLauncher")) {}

  // `codex app-server` for the program the search finds; nothing when there is none. A program
  // that is (or links to) a Node script gets this process's environment with the script's
  // folders first on its PATH. With a Codex home the child gets CODEX_HOME set to it, so that it
  // works in the folder the host reads; only a default home (~/.codex) that does not exist yet is
  // left to the program, which creates it.
  static std::optional<CodexSubprocessLauncher>
  detected(std::shared_ptr<Clock> clock,
           const std::optional<std::filesystem::path> &codexHome = std::nullopt,
           const CodexPaths::Files &files = CodexPaths::Files::live(),
           const AgentBinary::Context &context = AgentBinary::Context::current());

  std::shared_ptr<CodexProcessHandle> launch(const Executor &executor) const override;

  std::string executablePath;             // used unchanged as a file path
  std::vector<std::string> arguments;     // without the program itself
  std::optional<Environment> environment; // the child's whole environment; absent inherits
  std::optional<std::filesystem::path> currentDirectory;
  // True sends the child's standard error to this process's own; exit reasons are then absent.
  bool forwardStderr = false;
  // The child's termination grace runs on it.
  std::shared_ptr<Clock> clock;
};

} // namespace kestro::codex
