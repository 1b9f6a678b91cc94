// fetchChanges: uploads the working changes of the task's folder (compared against its task
// worktree when it works in one) and answers with the artifact, if the upload made one.

#include <optional>
#include <string>
#include <utility>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/dispatch/CommandFailure.hpp"
#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro::dispatch {

// Settles every refusal before the upload starts: the task must be found, lie in a project, and
// have a readable root, and the host must offer an uploader.
Awaitable<CommandResult> handleFetchChanges(std::shared_ptr<DispatchContext> context,
                                            Command command) {
  if (!command.fetchChanges) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const std::string taskId = command.fetchChanges->taskId;
  const auto record = context->taskOfEnabledKind(taskId);
  if (!record) {
    throw DispatchFailure::noSuchTask(taskId);
  }
  if (record->outsideProject == true) {
    throw DispatchFailure::refusal("这个会话不在项目中，没有可看的改动", taskId);
  }
  auto changes = context->changes;
  if (!changes) {
    throw DispatchFailure::refusal("本机无法读取改动", taskId);
  }
  std::string directory = record->workingDirectory();
  std::optional<ManagedWorktree> worktree;
  // When the folder belongs to a managed worktree, the worktree's own path replaces it, so the
  // root check below applies to the same place the worktree record describes. Without a manager
  // the session's folder is kept and the upload gets no worktree.
  if (auto manager = context->worktrees) {
    worktree = co_await manager->worktree(directory);
    if (worktree) {
      directory = worktree->path;
    }
  }
  const auto root = TranscriptFileRefs::projectRoot(directory);
  if (!root) {
    throw DispatchFailure::refusal("这个任务的目录已经不在了，或者不能读取", taskId);
  }
  std::optional<std::string> artifactId;
  std::exception_ptr failure;
  try {
    artifactId = co_await changes->upload(*root, std::move(worktree));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Must not return: going on from here would answer success for an upload that failed.
    throwForTask(failure, taskId);
  }
  // An upload that yields no artifact is still a success; the id is then simply empty.
  co_return context->success(command, taskId, std::move(artifactId));
}

} // namespace kestro::dispatch
