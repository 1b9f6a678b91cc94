// What the host does with previews and phone terminals: it makes the preview manager, reacts
// when a preview is shared or ends, ends what was shared with the phones, and counts terminals.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/post.hpp>

#include "util/Text.hpp"

namespace kestro {
namespace {

constexpr std::string_view thumbnailSuffix = " 截图";

} // namespace

// Gives null when no manager factory was supplied; the methods below test for that before they use
// the manager.
std::shared_ptr<PreviewSharing>
AgentHost::makePreviewTunnels(std::shared_ptr<PreviewTunnelTransport> transport) {
  if (!dependencies_.previewManager) {
    return nullptr;
  }
  PreviewManagerSettings settings;
  settings.credentials = credentialsProvider(weakRef_);
  settings.transport = std::move(transport);
  settings.clock = clock_;
  // When the manager ends a preview: its artifact goes, then the list is refreshed; and the
  // workspace goes when that was its last preview.
  auto store = store_;
  // The callback holds the store itself but reaches the host through a weak reference, so the
  // artifact is removed even when the host is already gone.
  auto ref = weakRef_;
  Executor main = executor_;
  settings.onEnded = [store, ref, main](std::string taskId, std::string previewId,
                                        PreviewOrigin origin) {
    // The callback may be called away from the main executor, so the whole reaction, including the
    // lookup of the host, is moved there.
    boost::asio::post(main, [store, ref, taskId = std::move(taskId),
                             previewId = std::move(previewId), origin = std::move(origin)] {
      store->removeArtifact(taskId, previewId);
      if (auto host = ref->model.lock()) {
        host->spawn("preview ended refresh",
                    [host]() -> Awaitable<void> { co_await host->refreshSharing(); });
        // Spawned apart from the refresh, so stopping the workspace does not hold up the updated
        // list.
        host->spawn("preview ended",
                    [host, origin]() -> Awaitable<void> { co_await host->previewDidEnd(origin); });
      }
    });
  };
  return dependencies_.previewManager(std::move(settings));
}

// Shortens the title, not the suffix, so the result stays within the limit. If the limit were 80
// and the suffix counted as 3 characters, a 100-character title would keep its first 77. The
// subtraction is unsigned, so the limit must not be smaller than the suffix.
std::string AgentHost::thumbnailTitle(const std::string &title) {
  const std::size_t room = Artifact::maxTitleLength - text::characterCount(thumbnailSuffix);
  return text::prefix(title, room) + std::string(thumbnailSuffix);
}

// The list refresh runs for each share before shutdown; the thumbnail is an extra that needs both
// the artifact service and a capture function.
void AgentHost::previewDidShare(PreviewShareEvent event) {
  if (state_->isShuttingDown.get()) {
    return;
  }
  auto self = shared_from_this();
  spawn("preview shared refresh", [self]() -> Awaitable<void> { co_await self->refreshSharing(); });
  if (!artifactService_ || !dependencies_.previewThumbnail) {
    return;
  }
  // The task captures only these parts and not the host, so a slow capture does not keep the host
  // alive.
  auto artifacts = artifactService_;
  auto capture = dependencies_.previewThumbnail;
  PlatformLogger log = log_;
  spawn("preview thumbnail",
        [artifacts, capture, log, event = std::move(event)]() -> Awaitable<void> {
          try {
            Bytes image = co_await capture(event.origin);
            const std::string title = thumbnailTitle(event.artifact.title);
            // A failure in the capture or in this call is only logged; the preview itself stays
            // shared.
            co_await artifacts->shareImageData(event.taskId, std::move(image), title);
          } catch (...) {
            log.info(LogMessage() << "预览缩略图失败："
                                  << logPrivate(describeForUser(std::current_exception())));
          }
        });
}

Awaitable<void> AgentHost::previewDidEnd(PreviewOrigin origin) {
  auto self = shared_from_this();
  if (!HostWorkspace::isWorkspacePreview(origin)) {
    co_return;
  }
  // The local pointer keeps the workspace alive across the wait, even if the member is reset
  // meanwhile.
  if (auto workspace = workspace_) {
    co_await workspace->stopIfIdle();
  }
}

void AgentHost::stopSharing(const std::string &previewId) {
  const std::vector<ActivePreview> listed = activePreviews_.get();
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const ActivePreview &each) {
    return each.previewId == previewId;
  });
  // The entry leaves the list below before any task is spawned, so a second call for the same
  // preview ends here and does not stop it twice.
  if (found == listed.end()) {
    return;
  }
  const ActivePreview entry = *found;
  std::vector<ActivePreview> remaining = listed;
  std::erase_if(remaining, [&](const ActivePreview &each) { return each.previewId == previewId; });
  activePreviews_.set(std::move(remaining));

  const bool workspacePreview = HostWorkspace::isWorkspacePreview(entry.origin);
  auto tunnels = previewTunnels_;
  auto workspace = workspace_;
  auto store = store_;
  auto self = shared_from_this();
  // The order matters: the preview is stopped before the workspace is asked whether it is idle, so
  // the preview being ended should not hold it open. The refresh comes last and so reads the list
  // after everything has ended.
  spawn("stop preview",
        [self, tunnels, workspace, store, entry, workspacePreview]() -> Awaitable<void> {
          if (tunnels) {
            co_await tunnels->stop(entry.previewId);
          }
          store->removeArtifact(entry.taskId, entry.previewId);
          if (workspacePreview && workspace) {
            co_await workspace->stopIfIdle();
          }
          co_await self->refreshSharing();
        });
}

// Clears the visible list at once and leaves the slow part to spawned tasks, so it returns before
// the terminals and previews have ended.
void AgentHost::stopAllSharing() {
  auto tunnels = previewTunnels_;
  auto workspace = workspace_;
  auto store = store_;
  activePreviews_.set({});
  if (workspace) {
    workspace->setArmed(false);
  }
  // The terminals end on their own; the previews end one by one, and then the workspace goes.
  // The two do not wait for each other.
  if (workspace) {
    spawn("end terminals",
          [workspace]() -> Awaitable<void> { co_await workspace->endTerminals(); });
  }
  if (tunnels) {
    spawn("stop all previews", [tunnels, workspace, store]() -> Awaitable<void> {
      // Asks the manager for what is live, because the host's own list has just been emptied and
      // may have lagged behind.
      std::vector<ActivePreview> live = co_await tunnels->active();
      for (const auto &preview : live) {
        co_await tunnels->stop(preview.previewId);
        store->removeArtifact(preview.taskId, preview.previewId);
      }
      if (workspace) {
        // Stops it outright, where ending a single preview only uses stopIfIdle.
        co_await workspace->stop();
      }
    });
  }
}

// Returns without waiting and leaves the count alone; endAllTerminalsAndWait is for callers that
// need the terminals gone and the count up to date.
void AgentHost::endAllTerminals() {
  if (auto workspace = workspace_) {
    spawn("end terminals",
          [workspace]() -> Awaitable<void> { co_await workspace->endTerminals(); });
  }
}

Awaitable<void> AgentHost::endAllTerminalsAndWait() {
  auto self = shared_from_this();
  if (auto workspace = workspace_) {
    co_await workspace->endTerminals();
  }
  // Runs without a workspace too, which sets the count to 0.
  co_await refreshTerminalSessionCount();
}

Awaitable<void> AgentHost::refreshTerminalSessionCount() {
  auto self = shared_from_this();
  std::shared_ptr<TerminalSessionCounting> terminals;
  if (workspace_) {
    terminals = workspace_->terminals();
  }
  // Null both when there is no workspace and when the workspace offers no terminals; either way
  // the count is 0. The shared pointer keeps the counter alive during the wait.
  if (terminals) {
    const std::int64_t count = co_await terminals->liveCount();
    terminalSessionCount_.set(count);
  } else {
    terminalSessionCount_.set(0);
  }
}

} // namespace kestro
