// Task worktrees and working changes: the services the dispatcher reaches for a start in a
// worktree, a merge, and the phone's view of a task's changes.

#include "agent_core/host/AgentHost.hpp"
#include "agent_core/worktrees/WorkingChangesService.hpp"
#include "agent_core/worktrees/WorktreeManager.hpp"

namespace kestro {

namespace {

constexpr std::string_view unpairedUpload =
    "尚未配对手机：Kestro 还没有和手机配对，无法把产物发到手机上";

Awaitable<std::optional<RelayCredentials>> hostCredentials(std::weak_ptr<AgentHost> weak) {
  auto host = weak.lock();
  if (!host) {
    co_return std::nullopt;
  }
  co_return host->credentials().get();
}

// Seals the document for the pairing group and puts it on the relay under the credentials in
// force now.
Awaitable<ArtifactUploadResponse> uploadToRelay(std::weak_ptr<AgentHost> weak, std::string id,
                                                Bytes data, std::string contentType) {
  auto host = weak.lock();
  std::optional<RelayCredentials> credentials;
  if (host) {
    credentials = host->credentials().get();
  }
  if (!credentials) {
    throw ConnectorError(std::string(unpairedUpload), false, std::nullopt);
  }
  RelayAPI api = host->dependencies().api(credentials->relayURL);
  host.reset();
  co_return co_await api.uploadArtifact(std::move(id), std::move(data), std::move(contentType),
                                        *credentials);
}

} // namespace

void AgentHost::makeWorktreeServices(CommandDispatcher::Configuration &dispatch) {
  worktrees_ = WorktreeManager::make(dependencies_.kestroWorktreesURL);
  dispatch.worktrees = worktrees_;
  // The host is not yet shared while it is being built: the callbacks find it through the
  // weak pointer that `make` fills in.
  auto self = weakSelf_;
  auto clock = clock_;
  WorkingChangesReader reader(WorkingChangesReader::runGit(), [clock] { return clock->wallNow(); });
  workingChanges_ = WorkingChangesService::make(
      std::move(reader),
      [self](std::string id, Bytes data, std::string contentType) {
        return uploadToRelay(*self, std::move(id), std::move(data), std::move(contentType));
      },
      [self] { return hostCredentials(*self); }, clock_);
  dispatch.changes = workingChanges_;
}

} // namespace kestro
