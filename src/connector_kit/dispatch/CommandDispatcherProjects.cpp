// Project folders of new tasks: the parent the phone chose, the folder made for a new project,
// and the folder a failed start or follow-up worked in.

#include <filesystem>
#include <system_error>
#include <utility>

#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

bool existsAt(const std::string &path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

} // namespace

Awaitable<std::optional<std::string>> CommandDispatcher::probeDirectory(Command command) {
  if (command.kind == Command::Kind::startTask) {
    if (!command.startTask || command.startTask->newProject) {
      co_return std::nullopt;
    }
    std::string path = text::trimmed(command.startTask->projectPath);
    if (path.empty()) {
      co_return std::nullopt;
    }
    if (existsAt(path)) {
      co_return path;
    }
    auto worktrees = existingWorktreeDirectories(path);
    if (worktrees.size() >= 2) {
      co_return std::nullopt;
    }
    co_return worktrees.empty() ? path : worktrees.front();
  }
  if (command.kind == Command::Kind::followUp && command.followUp) {
    if (auto record = store_->task(command.followUp->taskId)) {
      co_return record->workingDirectory();
    }
  }
  co_return std::nullopt;
}

} // namespace kestro
