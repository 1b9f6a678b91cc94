// Task worktrees and working changes: the services the dispatcher reaches for a start in a
// worktree, a merge, and the phone's view of a task's changes.

#include "agent_core/host/AgentHost.hpp"
#include "agent_core/worktrees/WorkingChangesService.hpp"
#include "agent_core/worktrees/WorktreeManager.hpp"

namespace kestro {

void AgentHost::makeWorktreeServices(CommandDispatcher::Configuration &dispatch) {
  worktrees_ = WorktreeManager::make(dependencies_.kestroWorktreesURL);
  dispatch.worktrees = worktrees_;
  // The host is not yet shared while it is being built: the callbacks find it through the
  // weak reference that `make` fills in.
  auto clock = clock_;
  WorkingChangesReader reader(WorkingChangesReader::runGit(), [clock] { return clock->wallNow(); });
  workingChanges_ = WorkingChangesService::make(
      std::move(reader), relayUploader(credentialsProvider(weakRef_)),
      credentialsProvider(weakRef_), clock_);
  dispatch.changes = workingChanges_;
}

} // namespace kestro
