// Working changes and task worktrees: the upload of a task's changes, the merge of a
// phone-started task's worktree, and the questions other commands ask about merges under way.

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/DispatchTexts.hpp"
#include "platform/PlatformPath.hpp"

namespace kestro {

using dispatch_detail::isBusy;
using dispatch_detail::missingPayload;

// The id alone is not enough: a second task that works inside the same worktree has another id,
// and only the folder test finds it.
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

// Folders that are gone or cannot be queried are left out without an error, and the store's order
// is kept. Callers act on the count: one folder can stand in for a missing project, several are
// ambiguous.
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

// Narrows the task down to a folder in steps: its working directory, the worktree around it if
// there is one, then the readable root that is uploaded.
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
      // A task that works in a subfolder of a worktree shows the changes of the whole worktree.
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
  // A cancellation leaves as it came, so that it is not reported as a failure of the task.
  if (isCancellation(failure)) {
    std::rethrow_exception(failure);
  }
  // The text is taken from the caught error, so its private mark has to be taken from the same
  // error.
  throw DispatchFailure(describe(failure), taskId, std::nullopt, true,
                        containsPrivateDetail(failure));
}

// Runs in four stages: find the worktree, refuse if anything uses it, register and merge, then
// hide its tasks. The registration makes other commands keep away while the merge is suspended.
Awaitable<std::string> CommandDispatcher::mergeWorktree(Command::MergeWorktree payload) {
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
    if (store_->isHidden(taskId)) {
      // An earlier merge already hid it: a repeated command succeeds.
      co_return taskId;
    }
    throw DispatchFailure::refusal("本机没有这个任务：" + taskId, taskId);
  }
  constexpr const char *notAWorktree = "这个会话不是从手机开的 worktree，没法合并";
  constexpr const char *busyText = "会话还在进行中，等它停下来再合并";
  auto manager = worktrees_;
  if (!manager) {
    throw DispatchFailure::refusal(notAWorktree, taskId);
  }
  const std::optional<ManagedWorktree> found =
      co_await manager->worktree(record->workingDirectory());
  if (!found) {
    throw DispatchFailure::refusal(notAWorktree, taskId);
  }
  const ManagedWorktree worktree = *found;

  // From here to the registration nothing suspends: no other command can slip in between.
  auto anyBusy = [&](const std::optional<TaskRecord> &own) {
    if (own && isBusy(own->status)) {
      return true;
    }
    for (const auto &task : store_->tasks(worktree)) {
      if (isBusy(task.status)) {
        return true;
      }
    }
    return false;
  };
  if (anyBusy(record)) {
    throw DispatchFailure::refusal(busyText, taskId);
  }
  // All tasks of the worktree count, not only the one named: a command or delete running on any of
  // them blocks the merge.
  std::set<std::string> ids{taskId};
  for (const auto &task : store_->tasks(worktree)) {
    ids.insert(task.id);
  }
  for (const auto &id : ids) {
    if (activeTaskCommands_.contains(id) || deletingTasks_.contains(id)) {
      throw DispatchFailure::refusal(busyText, taskId);
    }
  }
  // A start under way may have no task id yet, so only its reserved folder gives it away. The key
  // alone is enough, as entries are erased when their count runs out.
  for (const auto &[folder, count] : activeStartDirectories_) {
    if (PlatformPath::same(folder, worktree.path) ||
        PlatformPath::relativePath(folder, worktree.path)) {
      throw DispatchFailure::refusal(busyText, taskId);
    }
  }
  // Compares paths, not ids: while task A's merge runs, a merge sent for task B in the same
  // worktree is refused.
  for (const auto &[id, other] : merging_) {
    if (other.path == worktree.path) {
      throw DispatchFailure::refusal("这个会话正在合并", taskId);
    }
  }

  // From here `isMerging` and `isInMerge` report this worktree. `registered` removes the entry on
  // every exit, so a failed merge can be tried again.
  merging_[taskId] = worktree;
  struct Registered {
    std::map<std::string, ManagedWorktree> &merging;
    const std::string &id;
    ~Registered() { merging.erase(id); }
  } registered{merging_, taskId};

  // `record` was read before the worktree lookup suspended, so the task may have begun a turn
  // since. This reads its status afresh.
  if (anyBusy(store_->task(taskId))) {
    throw DispatchFailure::refusal(busyText, taskId);
  }
  std::optional<WorktreeMergeOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await manager->mergeAndRemove(worktree, record->title);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isCancellation(failure)) {
      std::rethrow_exception(failure);
    }
    throw DispatchFailure(describe(failure), taskId, std::nullopt, true,
                          containsPrivateDetail(failure));
  }
  // Thrown before anything is hidden, so the tasks stay on the list and the merge can be repeated.
  if (*outcome == WorktreeMergeOutcome::mergedButKept) {
    throw DispatchFailure::refusal("已经合并到 " + worktree.baseBranch +
                                       "，但 worktree 里又有新的改动，没有删除；可以再合并一次",
                                   taskId);
  }

  // Asked again because the merge suspended and the list may have changed; the set keeps the
  // command's own task in and drops duplicates.
  std::set<std::string> merged{taskId};
  for (const auto &task : store_->tasks(worktree)) {
    merged.insert(task.id);
  }
  std::vector<std::pair<std::shared_ptr<TaskConnector>, std::string>> discards;
  for (const auto &id : merged) {
    // This is what lets a repeated command succeed through the `isHidden` check above. A task is
    // hidden even if its id has no known kind or its connector is absent; it then only gets no
    // discard.
    store_->hide(id);
    if (auto owner = parseTaskKind(id)) {
      if (auto connector = connectors_.find(*owner); connector != connectors_.end()) {
        discards.emplace_back(connector->second, id);
      }
    }
  }
  if (!discards.empty()) {
    // The connectors forget the merged sessions in the background; nothing waits for it.
    auto discardAll = [discards]() -> Awaitable<void> {
      for (const auto &[connector, id] : discards) {
        co_await connector->discard(id);
      }
    };
    // The closure holds its own connector pointers and ids, because this coroutine returns without
    // waiting for it.
    tasks_.spawn(executor_, std::move(discardAll), "discard merged tasks");
  }
  co_return taskId;
}

} // namespace kestro
