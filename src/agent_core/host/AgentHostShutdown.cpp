// Taking the host apart before the daemon exits. The steps run strictly one after the other in
// this order; each call into a serialised object is awaited before the next step. A service the
// host does not have is skipped without a word.

#include "agent_core/host/AgentHost.hpp"

namespace kestro {

Awaitable<void> AgentHost::shutdown() {
  auto self = shared_from_this();

  // Everything that starts new work looks at this flag first, and work already under way looks
  // again after each wait.
  state_->isShuttingDown.set(true);

  // The archives go to disk before any step that may take long: the daemon gives shutdown a few
  // seconds and then exits without waiting, and pending saves must not be lost with it.
  store_->flushArtifacts();

  // With the flag set both only withdraw: no inspector, no remote-control probe or trigger.
  co_await configureSystemPermissionInspection();
  co_await configureRemoteControlAutoStart();

  state_->isReady.set(false);
  // A pairing under way and every later report of the current relay session are outdated now.
  pairing_->supersede();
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
  toolsConfiguration_->set(std::nullopt);

  // The ACP hub, the Claude hook server and every connector and observer, each after its last
  // transition; the run rule is false now, so no start task brings one up again.
  co_await connectors_->shutdown();

  pairing_->cancelPolling();
  if (auto relay = std::exchange(relay_, nullptr)) {
    co_await relay->shutdown();
  }

  // What the steps above left pending (artifacts of ended previews, say) is written too.
  store_->flushArtifacts();

  // Last, whatever the host and its parts still run is cancelled and waited for.
  co_await tasks_.shutdown();
  co_await connectors_->endTasks();
  co_await pairing_->endTasks();
}

} // namespace kestro
