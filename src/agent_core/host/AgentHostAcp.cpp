// The ACP side of the host: made once at start, kept in line with discovery, and handed to the
// dispatcher while the host is paired.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/post.hpp>

namespace kestro {

// Returns without effect once a hub exists, during shutdown, or when the manifest directory or the
// factory is not set. A factory that answers null leaves `acpHub_` empty, so a later call tries
// again.
void AgentHost::startAcp() {
  if (acpHub_ || state_->isShuttingDown.get() || !dependencies_.acpManifestDirectory ||
      !dependencies_.acpSide) {
    return;
  }
  AcpSideSettings settings;
  settings.executor = executor_;
  settings.store = store_;
  settings.taskContexts = taskContexts_;
  settings.tools = [tools = toolsConfiguration_] { return tools->get(); };
  settings.manifestDirectory = *dependencies_.acpManifestDirectory;
  settings.sessionsURL = dependencies_.acpSessionsURL;
  settings.socketPath = dependencies_.acpSocketPath;
  settings.home = dependencies_.home;
  // An agent's health report refreshes the published list on the main context, while the host
  // lives.
  std::weak_ptr<AgentHost> weak = weak_from_this();
  Executor main = executor_;
  settings.healthChanged = [weak, main] {
    boost::asio::post(main, [weak] {
      if (auto host = weak.lock(); host && !host->state_->isShuttingDown.get()) {
        host->spawn("acp health refresh",
                    [host]() -> Awaitable<void> { co_await host->refreshConnectorInfos(); });
      }
    });
  };
  settings.manifestsChanged = [weak] {
    if (auto host = weak.lock(); host && !host->state_->isShuttingDown.get()) {
      host->spawn("acp manifests changed",
                  [host]() -> Awaitable<void> { co_await host->refreshAcpAgents(); });
    }
  };
  acpHub_ = dependencies_.acpSide(std::move(settings));
  if (!acpHub_) {
    return;
  }
  // The periodic refresh begins only after the first discovery has ended, and the shutdown flag is
  // read again because that wait may have spanned a shutdown.
  spawn("acp first discovery", [weak]() -> Awaitable<void> {
    auto host = weak.lock();
    if (!host) {
      co_return;
    }
    co_await host->refreshAcpAgents();
    if (auto hub = host->acpHub_; hub && !host->state_->isShuttingDown.get()) {
      co_await hub->startRefreshing();
    }
  });
  syncSessionConnectors();
}

// `self` and the local `hub` keep both objects alive across the waits below.
Awaitable<void> AgentHost::refreshAcpAgents() {
  auto self = shared_from_this();
  auto hub = acpHub_;
  if (state_->isShuttingDown.get() || !hub || !dependencies_.acpManifestDirectory) {
    co_return;
  }
  // If two calls overlap, the first takes 1 and the second 2; when the first resumes, 1 no longer
  // equals 2 and it leaves without publishing.
  const std::int64_t generation = ++acpDiscoveryGeneration_;
  std::optional<HostAcpSide::Discovery> discovery;
  try {
    discovery = co_await hub->discover();
  } catch (const std::exception &failure) {
    // A failed discovery leaves the earlier problems and the hub's agents as they were.
    log_.error(LogMessage() << "acp discovery failed: " << logPublic(failure.what()));
    co_return;
  }
  // A discovery started later supersedes this one.
  if (generation != acpDiscoveryGeneration_ || state_->isShuttingDown.get()) {
    co_return;
  }
  // The problems are copied out before the next line moves the discovery away.
  acpProblems_.set(discovery->problems);
  co_await hub->sync(std::move(*discovery));
  co_await refreshConnectorInfos();
}

void AgentHost::syncAcpCommands(bool paired) {
  auto hub = acpHub_;
  if (!hub) {
    return;
  }
  // Registration happens at the first paired call only; unpairing does not clear the flag, so
  // pairing again does not register twice.
  if (paired && !acpRegistered_) {
    acpRegistered_ = true;
    spawn("acp registration", [dispatcher = dispatcher_, hub]() -> Awaitable<void> {
      dispatcher->registerConnector(hub->connector());
      dispatcher->registerReader(hub->reader());
      co_return;
    });
  }
  // Only a change from paired to unpaired stops the subprocesses: true then false does, a repeated
  // false does not.
  const bool previous = std::exchange(acpCommandsActive_, paired);
  if (previous && !paired && !state_->isShuttingDown.get()) {
    spawn("acp agents stop", [hub]() -> Awaitable<void> { co_await hub->stopSubprocesses(); });
  }
}

} // namespace kestro
