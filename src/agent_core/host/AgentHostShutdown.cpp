// Taking the host apart before the daemon exits. The steps run strictly one after the other in
// this order; each call into a serialised object is awaited before the next step. A service the
// host does not have is skipped without a word.

#include "agent_core/host/AgentHost.hpp"

namespace kestro {

Awaitable<void> AgentHost::shutdown() {
  auto self = shared_from_this();

  // Everything that starts new work looks at this flag first, and work already under way looks
  // again after each wait.
  isShuttingDown_.set(true);

  // The archives go to disk before any step that may take long: the daemon gives shutdown a few
  // seconds and then exits without waiting, and pending saves must not be lost with it.
  store_->flushArtifacts();

  // With the flag set both only withdraw: no inspector, no remote-control probe or trigger.
  co_await configureSystemPermissionInspection();
  co_await configureRemoteControlAutoStart();

  isReady_.set(false);
  // A pairing under way and every later report of the current relay session are outdated now.
  ++pairingGeneration_;
  isPairing_.set(false);
  ++relayGeneration_;

  // Agents started from now on get no task tools.
  toolsConfiguration_->set(std::nullopt);

  // The upkeep loops.
  if (auto task = std::exchange(sharingTask_, TaskHandle())) {
    task.cancel();
  }
  if (auto task = std::exchange(inboxCleanupTask_, TaskHandle())) {
    task.cancel();
  }

  // Everything shared with the phones ends: previews and their artifacts, then the workspace
  // with its terminals.
  if (auto tunnels = previewTunnels_) {
    std::vector<ActivePreview> live = co_await tunnels->active();
    co_await tunnels->stopAll();
    for (const auto &preview : live) {
      store_->removeArtifact(preview.taskId, preview.previewId);
    }
    activePreviews_.set({});
  }
  if (auto workspace = workspace_) {
    co_await workspace->stop();
  }
  if (auto server = std::exchange(toolServer_, nullptr)) {
    co_await server->shutdown();
  }
  co_await toolWork_->shutdown();
  toolsConfiguration_->set(std::nullopt);

  // The ACP hub ends its agents; no registration or discovery follows once the flag is set.
  if (auto hub = std::exchange(acpHub_, nullptr)) {
    co_await hub->shutdown();
  }

  // The Claude hook server and the Claude and Codex connectors; the run rule is false now, so
  // no start task brings them up again.
  co_await stopClaudeAndCodex();
  // The session observers and session connectors, each after its last transition.
  co_await shutdownSessions();

  if (devicePollTask_) {
    devicePollTask_.cancel();
  }
  if (auto relay = std::exchange(relay_, nullptr)) {
    co_await relay->shutdown();
  }

  // What the steps above left pending (artifacts of ended previews, say) is written too.
  store_->flushArtifacts();

  co_await tasks_.shutdown();
}

} // namespace kestro
