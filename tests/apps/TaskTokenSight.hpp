// Where a task token is while a real agent runs `kestro mcp`: the token the running server holds
// in its environment, and the command lines and files of this computer that must not hold it.
#pragma once

#include "DaemonFixture.hpp"

namespace kestro::daemon_e2e {

struct TaskTokenSight {
  // KESTRO_TASK_TOKEN of a running `kestro mcp`; empty when none runs.
  std::string token;
  // Every process's command line, arguments joined by blanks.
  std::vector<std::string> commandLines;
};

inline TaskTokenSight sightTaskToken() {
  TaskTokenSight sight;
  const std::string variable = "KESTRO_TASK_TOKEN=";
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string command = readProcessFile(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    sight.commandLines.push_back(command);
    if (!command.ends_with("/kestro mcp ")) {
      continue;
    }
    std::istringstream variables(readProcessFile(entry.path() / "environ"));
    for (std::string line; std::getline(variables, line, '\0');) {
      if (line.starts_with(variable)) {
        sight.token = line.substr(variable.size());
      }
    }
  }
  return sight;
}

// The files under `root` (smaller than 16 MiB) whose bytes hold `secret`.
inline std::vector<std::filesystem::path> filesHolding(const std::filesystem::path &root,
                                                       const std::string &secret) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (auto entry = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, error);
       !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    std::error_code ignored;
    if (entry->is_regular_file(ignored) && entry->file_size(ignored) < 16 * 1024 * 1024 &&
        readProcessFile(entry->path()).find(secret) != std::string::npos) {
      found.push_back(entry->path());
    }
  }
  return found;
}

// Checks that the token of the running `kestro mcp` is on no command line and in no file under
// `roots`.
inline void expectTokenOnlyInEnvironment(const std::vector<std::filesystem::path> &roots) {
  const TaskTokenSight sight = sightTaskToken();
  ASSERT_FALSE(sight.token.empty()) << "no `kestro mcp` runs with a task token";
  for (const auto &command : sight.commandLines) {
    EXPECT_EQ(command.find(sight.token), std::string::npos) << command;
  }
  for (const auto &root : roots) {
    for (const auto &file : filesHolding(root, sight.token)) {
      ADD_FAILURE() << "the task token is in " << file;
    }
  }
}

} // namespace kestro::daemon_e2e
