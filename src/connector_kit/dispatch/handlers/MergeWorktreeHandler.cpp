// mergeWorktree: merges the task worktree of a phone-started task into its base branch and
// removes it, once no task of the worktree is busy, has a command or a deletion under way, or is
// being started inside it, and no other merge holds the same worktree. Afterwards every task of
// the worktree is hidden and its connector may forget it. A repeat for a task an earlier merge
// hid already succeeds at once.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connector_kit/dispatch/CommandFailure.hpp"
#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "platform/PlatformPath.hpp"

namespace kestro::dispatch {

namespace {

constexpr const char *mergeBusyText = "会话还在进行中，等它停下来再合并";

// Registers the merge for as long as it lives.
class Merging {
public:
  Merging(std::map<std::string, ManagedWorktree> &merging, std::string taskId,
          const ManagedWorktree &worktree)
      : merging_(merging), taskId_(std::move(taskId)) {
    merging_[taskId_] = worktree;
  }
  Merging(const Merging &) = delete;
  Merging &operator=(const Merging &) = delete;
  ~Merging() { merging_.erase(taskId_); }

private:
  std::map<std::string, ManagedWorktree> &merging_;
  std::string taskId_;
};

// Whether the task's record or any task working in the worktree is busy.
bool anyBusy(const DispatchContext &context, const std::optional<TaskRecord> &own,
             const ManagedWorktree &worktree) {
  if (own && isBusy(own->status)) {
    return true;
  }
  for (const auto &task : context.store->tasks(worktree)) {
    if (isBusy(task.status)) {
      return true;
    }
  }
  return false;
}

// Refuses while anything holds the worktree: a busy task, a task command or deletion in flight,
// a start inside it, or another merge of the same folder.
void refuseWhileHeld(const DispatchContext &context, const std::string &taskId,
                     const std::optional<TaskRecord> &record, const ManagedWorktree &worktree) {
  if (anyBusy(context, record, worktree)) {
    throw DispatchFailure::refusal(mergeBusyText, taskId);
  }
  std::set<std::string> ids{taskId};
  for (const auto &task : context.store->tasks(worktree)) {
    ids.insert(task.id);
  }
  for (const auto &id : ids) {
    if (context.activeTaskCommands.contains(id) || context.deletingTasks.contains(id)) {
      throw DispatchFailure::refusal(mergeBusyText, taskId);
    }
  }
  for (const auto &[folder, count] : context.activeStartDirectories) {
    if (PlatformPath::same(folder, worktree.path) ||
        PlatformPath::relativePath(folder, worktree.path)) {
      throw DispatchFailure::refusal(mergeBusyText, taskId);
    }
  }
  for (const auto &[id, other] : context.merging) {
    if (other.path == worktree.path) {
      throw DispatchFailure::refusal("这个会话正在合并", taskId);
    }
  }
}

// Hides every task of the merged worktree, in id order, and lets the connectors of their kinds
// forget them in the background; nothing waits for that.
void hideMergedTasks(DispatchContext &context, const std::string &taskId,
                     const ManagedWorktree &worktree) {
  std::set<std::string> merged{taskId};
  for (const auto &task : context.store->tasks(worktree)) {
    merged.insert(task.id);
  }
  std::vector<std::pair<std::shared_ptr<TaskConnector>, std::string>> discards;
  for (const auto &id : merged) {
    context.store->hide(id);
    if (auto owner = parseTaskKind(id)) {
      if (auto connector = context.connectors.find(*owner); connector != context.connectors.end()) {
        discards.emplace_back(connector->second, id);
      }
    }
  }
  if (discards.empty()) {
    return;
  }
  auto discardAll = [discards]() -> Awaitable<void> {
    for (const auto &[connector, id] : discards) {
      co_await connector->discard(id);
    }
  };
  context.tasks.spawn(context.executor, std::move(discardAll), "discard merged tasks");
}

} // namespace

Awaitable<CommandResult> handleMergeWorktree(std::shared_ptr<DispatchContext> context,
                                             Command command) {
  if (!command.mergeWorktree) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const std::string taskId = command.mergeWorktree->taskId;
  const auto record = context->taskOfEnabledKind(taskId);
  if (!record) {
    if (context->store->isHidden(taskId)) {
      // An earlier merge already hid it: a repeated command succeeds.
      co_return context->success(command, taskId);
    }
    throw DispatchFailure::noSuchTask(taskId);
  }
  constexpr const char *notAWorktree = "这个会话不是从手机开的 worktree，没法合并";
  auto manager = context->worktrees;
  if (!manager) {
    throw DispatchFailure::refusal(notAWorktree, taskId);
  }
  const std::optional<ManagedWorktree> found =
      co_await manager->worktree(record->workingDirectory());
  if (!found) {
    throw DispatchFailure::refusal(notAWorktree, taskId);
  }
  const ManagedWorktree worktree = *found;

  // From the checks to the registration nothing suspends: no other command can slip in between.
  refuseWhileHeld(*context, taskId, record, worktree);
  Merging registered(context->merging, taskId, worktree);
  if (anyBusy(*context, context->store->task(taskId), worktree)) {
    throw DispatchFailure::refusal(mergeBusyText, taskId);
  }

  std::optional<WorktreeMergeOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await manager->mergeAndRemove(worktree, record->title);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    throwForTask(failure, taskId);
  }
  if (*outcome == WorktreeMergeOutcome::mergedButKept) {
    throw DispatchFailure::refusal("已经合并到 " + worktree.baseBranch +
                                       "，但 worktree 里又有新的改动，没有删除；可以再合并一次",
                                   taskId);
  }
  hideMergedTasks(*context, taskId, worktree);
  co_return context->success(command, taskId);
}

} // namespace kestro::dispatch
