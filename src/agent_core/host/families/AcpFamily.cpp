/*
 * Holds one agent hub, made at start, and feeds it from supervised tasks: each discovery that is
 * still current publishes its manifest problems, updates the hub's agents and then refreshes the
 * connector infos. Pairing changes reach the hub through sync(), which registers it once and later
 * only stops its processes. Until start() has made a hub, and again after shutdown() has taken it,
 * the other operations find none and do nothing.
 */
#include "agent_core/host/families/AcpFamily.hpp"

namespace kestro {

AcpFamily::AcpFamily(ConnectorFamilyContext context, Dependencies dependencies)
    : context_(std::move(context)), dependencies_(std::move(dependencies)),
      log_(PlatformLogger::agent("model")) {}

bool AcpFamily::start() {
  if (hub_ || supervision().isShuttingDown() || !dependencies_.manifestDirectory ||
      !dependencies_.side) {
    return false;
  }
  AcpSideSettings settings;
  settings.executor = context_.executor;
  settings.store = context_.store;
  settings.taskContexts = context_.taskContexts;
  settings.tools = context_.tools;
  settings.manifestDirectory = *dependencies_.manifestDirectory;
  settings.sessionsURL = dependencies_.sessionsURL;
  settings.socketPath = dependencies_.socketPath;
  settings.home = context_.home;
  // An agent's health report refreshes the published list on the main context, while the host
  // lives.
  settings.healthChanged = supervision().onMainWhileRunning(
      "acp health refresh", &FamilySupervision::refreshConnectorInfos);
  std::weak_ptr<AcpFamily> weak = weak_from_this();
  // The family owns the hub, so a strong pointer in a callback the hub keeps would form a cycle
  // and neither would be freed.
  settings.manifestsChanged = [weak] {
    if (auto family = weak.lock(); family && !family->supervision().isShuttingDown()) {
      family->supervision().spawn("acp manifests changed", [family]() -> Awaitable<void> {
        co_await family->refreshAgents();
      });
    }
  };
  hub_ = dependencies_.side(std::move(settings));
  if (!hub_) {
    return false;
  }
  supervision().spawn("acp first discovery", [weak]() -> Awaitable<void> {
    auto family = weak.lock();
    if (!family) {
      co_return;
    }
    co_await family->refreshAgents();
    // hub_ is read again because shutdown may have cleared it during the wait. A failed discovery
    // still gets here, as refreshAgents catches it.
    if (auto hub = family->hub_; hub && !family->supervision().isShuttingDown()) {
      co_await hub->startRefreshing();
    }
  });
  return true;
}

Awaitable<void> AcpFamily::refreshAgents() {
  auto self = shared_from_this();
  auto hub = hub_;
  if (supervision().isShuttingDown() || !hub || !dependencies_.manifestDirectory) {
    co_return;
  }
  // If one call takes 1 and a second takes 2 while the first waits, the first resumes with 1 != 2
  // and drops its result, even when the second has failed.
  const std::int64_t generation = ++discoveryGeneration_;
  std::optional<HostAcpSide::Discovery> discovery;
  try {
    discovery = co_await hub->discover();
  } catch (const std::exception &failure) {
    log_.error(LogMessage() << "acp discovery failed: " << logPublic(failure.what()));
    co_return;
  }
  // A discovery started later supersedes this one.
  if (generation != discoveryGeneration_ || supervision().isShuttingDown()) {
    co_return;
  }
  // Must come before the sync call, which moves the discovery away.
  problems_.set(discovery->problems);
  co_await hub->sync(std::move(*discovery));
  co_await supervision().refreshConnectorInfos();
}

void AcpFamily::syncCommands(bool paired) {
  auto hub = hub_;
  if (!hub) {
    return;
  }
  if (paired && !registered_) {
    // Set before the task runs, so a repeated sync cannot queue a second registration; unpairing
    // leaves it set.
    registered_ = true;
    supervision().spawn("acp registration",
                        [dispatcher = context_.dispatcher, hub]() -> Awaitable<void> {
                          dispatcher->registerConnector(hub->connector());
                          dispatcher->registerReader(hub->reader());
                          co_return;
                        });
  }
  const bool previous = std::exchange(commandsActive_, paired);
  if (previous && !paired && !supervision().isShuttingDown()) {
    supervision().spawn("acp agents stop",
                        [hub]() -> Awaitable<void> { co_await hub->stopSubprocesses(); });
  }
}

void AcpFamily::sync() { syncCommands(supervision().isActiveForPhone()); }

Awaitable<void> AcpFamily::applyEnabledState() {
  auto self = shared_from_this();
  if (auto hub = hub_) {
    co_await hub->applyEnabledState();
  }
}

Awaitable<std::set<std::string>> AcpFamily::runningAgentIds() {
  auto self = shared_from_this();
  // Stays empty when the query throws, so callers cannot tell a failure from no running agents.
  std::set<std::string> running;
  if (auto hub = hub_) {
    try {
      running = co_await hub->runningAgentIds();
    } catch (const std::exception &failure) {
      log_.error(LogMessage() << "acp running agents: " << logPublic(failure.what()));
    }
  }
  co_return running;
}

TaskHandle AcpFamily::stopWork(ConnectorKind, int) const { return TaskHandle(); }

Awaitable<void> AcpFamily::shutdown() {
  auto self = shared_from_this();
  // The hub ends its agents; no registration or discovery follows once the flag is set.
  if (auto hub = std::exchange(hub_, nullptr)) {
    co_await hub->shutdown();
  }
}

} // namespace kestro
