// Working changes and task worktrees: the upload of a task's changes, the merge of a
// phone-started task's worktree, and the questions other commands ask about merges under way.

#include <filesystem>
#include <system_error>
#include <utility>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "platform/PlatformPath.hpp"

namespace kestro {

bool CommandDispatcher::isMerging(const std::string &taskId,
                                  const std::string &workingDirectory) const {
  if (merging_.contains(taskId)) {
    return true;
  }
  for (const auto &[id, worktree] : merging_) {
    if (worktree.contains(workingDirectory)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string>
CommandDispatcher::existingWorktreeDirectories(const std::string &project) const {
  std::vector<std::string> out;
  for (auto &folder : store_->worktreeDirectories(project)) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
      out.push_back(std::move(folder));
    }
  }
  return out;
}

Awaitable<std::optional<std::string>>
CommandDispatcher::fetchChanges(Command::FetchChanges payload) {
  auto self = shared_from_this();
  const std::string taskId = payload.taskId;
  const auto kind = parseTaskKind(taskId);
  if (!kind) {
    throw DispatchFailure::refusal("无法识别的任务 id：" + taskId, taskId);
  }
  if (!store_->connectors()->isEnabled(*kind)) {
    throw DispatchFailure::refusal(std::string(toWire(*kind)) + " 连接器已停用", taskId);
  }
  const auto record = store_->task(taskId);
  if (!record) {
    throw DispatchFailure::refusal("本机没有这个任务：" + taskId, taskId);
  }
  if (record->outsideProject == true) {
    throw DispatchFailure::refusal("这个会话不在项目中，没有可看的改动", taskId);
  }
  auto changes = changes_;
  if (!changes) {
    throw DispatchFailure::refusal("本机无法读取改动", taskId);
  }
  std::string directory = record->workingDirectory();
  std::optional<ManagedWorktree> worktree;
  if (auto manager = worktrees_) {
    worktree = co_await manager->worktree(directory);
    if (worktree) {
      directory = worktree->path;
    }
  }
  const auto root = TranscriptFileRefs::projectRoot(directory);
  if (!root) {
    throw DispatchFailure::refusal("这个任务的目录已经不在了，或者不能读取", taskId);
  }
  std::exception_ptr failure;
  try {
    co_return co_await changes->upload(*root, std::move(worktree));
  } catch (...) {
    failure = std::current_exception();
  }
  if (isCancellation(failure)) {
    std::rethrow_exception(failure);
  }
  throw DispatchFailure(describe(failure), taskId, std::nullopt, true,
                        containsPrivateDetail(failure));
}

} // namespace kestro
