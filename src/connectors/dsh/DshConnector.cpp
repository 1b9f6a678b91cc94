/*
 * Joins the ACP side, the web link, live sessions, the session book, the desktop handoff and
 * health reporting into one connector. A run loop ticks at a fixed pause: it refreshes the ACP
 * spec, connects the web link when an attempt is due, runs the handoff, and falls back to scanning
 * the disk while the web link is down. The parts call back through weak pointers, so they do not
 * keep the connector alive. start begins the loop, stop ends it in a way that allows another
 * start, and shutdown is final.
 */
#include "connectors/dsh/DshConnector.hpp"

#include "platform/SystemSupport.hpp"

namespace kestro::dsh {

// The connector is created first so that callbacks can hold a weak pointer to it. After that the
// order matters: each configuration copies the shared pointers of parts already built, so the link
// and ACP side precede the live sessions, and those precede the book and the handoff. Moving a
// part above one it uses would hand it a null pointer.
std::shared_ptr<DshConnector> DshConnector::make(Executor executor, Configuration configuration) {
  auto connector = std::make_shared<DshConnector>(executor, configuration);
  // The ACP side reaches this connector only weakly, so it never keeps it alive.
  std::weak_ptr<DshConnector> weak = connector;
  acp::AcpConnector::Configuration side;
  // No program yet: the installation is looked up on the first tick, not here. The daemon makes
  // its connectors before its admin socket listens, and the lookup walks PATH.
  side.spec = acpSpec(std::nullopt, configuration.paths);
  side.identity = acp::AcpTaskIdentity::builtin(TaskSource::dsh);
  side.store = configuration.store;
  side.launcher = configuration.launcher;
  side.tools = configuration.tools;
  side.registry = configuration.registry;
  side.archive = configuration.archive;
  side.directoryProbe = configuration.directoryProbe;
  side.clientVersion = configuration.clientVersion;
  side.idleTimeout = Duration::zero();
  side.initializeTimeout = std::chrono::seconds(10);
  side.clock = configuration.clock;
  side.homeDirectory = configuration.homeDirectory;
  side.baseEnvironment = configuration.baseEnvironment;
  side.onHealth = [weak](std::string, ConnectorInfo::Status status,
                         std::optional<std::string> message, bool) -> Awaitable<void> {
    if (auto self = weak.lock()) {
      co_await self->acpHealthChanged(status, std::move(message));
    }
  };
  side.onTasksChanged = [weak]() -> Awaitable<void> {
    if (auto self = weak.lock()) {
      co_await self->reconcile();
    }
  };
  DshWebConnection::Configuration link;
  link.executor = executor;
  link.paths = configuration.paths;
  link.http = configuration.http;
  link.webSocket = configuration.webSocket;
  link.listing = configuration.listing;
  link.loadSecret = configuration.loadSecret;
  link.clock = configuration.clock;
  link.authRetry = configuration.timing.authRetry;
  link.ping = configuration.timing.ping;
  link.readyTimeout = configuration.timing.readyTimeout;
  link.callbacks = webCallbacks(weak);
  connector->webLink_ = DshWebConnection::make(std::move(link));
  connector->acp_ = acp::AcpConnector::make(executor, std::move(side));
  DshLiveSessions::Configuration live;
  live.executor = std::move(executor);
  live.store = configuration.store;
  live.acp = connector->acp_;
  live.link = connector->webLink_;
  live.clock = configuration.clock;
  live.timing = {configuration.timing.listRefresh, configuration.timing.settleGrace,
                 configuration.timing.promptStartTimeout};
  live.callbacks.reconcile = [weak]() -> Awaitable<void> {
    if (auto self = weak.lock()) {
      co_await self->reconcile();
    }
  };
  // The book does not exist yet at this point. The lambda looks it up when called, so this
  // callback must not run before make has set sessionBook_ below.
  live.callbacks.hasBaseline = [weak] {
    auto self = weak.lock();
    return self && self->sessionBook_->hasBaseline();
  };
  live.callbacks.lose = [weak](std::int64_t generation) -> Awaitable<void> {
    if (auto self = weak.lock()) {
      co_await self->webLost(generation);
    }
  };
  connector->liveSessions_ = DshLiveSessions::make(std::move(live));
  DshSessionBook::Configuration book;
  book.paths = configuration.paths;
  book.store = configuration.store;
  book.acp = connector->acp_;
  book.link = connector->webLink_;
  book.live = connector->liveSessions_;
  // Taken from the connector, not the configuration, because the constructor replaces an empty
  // lookup with one that can be called.
  book.installation = connector->installation_;
  book.transcriptRunner = configuration.transcriptRunner;
  book.sessionTree = configuration.sessionTree;
  book.clock = configuration.clock;
  book.isRunning = [weak] {
    auto self = weak.lock();
    return self && self->loop_;
  };
  connector->sessionBook_ = DshSessionBook::make(std::move(book));
  DshDesktopHandoff::Configuration handoff;
  handoff.store = configuration.store;
  handoff.acp = connector->acp_;
  handoff.link = connector->webLink_;
  handoff.live = connector->liveSessions_;
  handoff.clock = configuration.clock;
  handoff.retry = configuration.timing.authRetry;
  // Stricter than the book's check: the handoff also counts as not running once shutdown has set
  // its flag, even before the loop handle is taken away.
  handoff.isRunning = [weak] {
    auto self = weak.lock();
    return self && self->loop_ && !self->isShutDown_;
  };
  connector->desktopHandoff_ = DshDesktopHandoff::make(std::move(handoff));
  DshHealth::Configuration health;
  health.link = connector->webLink_;
  // Captures a copy of the lookup itself, so health can ask it without reaching back to the
  // connector.
  health.isInstalled = [installation = connector->installation_] {
    return installation().has_value();
  };
  health.onHealth = configuration.onHealth;
  connector->health_ = DshHealth::make(std::move(health));
  return connector;
}

DshConnector::DshConnector(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), paths_(configuration.paths), store_(configuration.store),
      installation_(configuration.installation), transcriptRunner_(configuration.transcriptRunner),
      clock_(Clock::required(configuration.clock, "DshConnector")), timing_(configuration.timing),
      directoryProbe_(configuration.directoryProbe
                          ? *configuration.directoryProbe
                          : DirectoryProbe::live(configuration.homeDirectory.empty()
                                                     ? System::homeDirectory()
                                                     : configuration.homeDirectory,
                                                 clock_, DirectoryProbe::defaultTimeout)) {
  if (!installation_) {
    installation_ = [] { return std::optional<DshInstallation>(); };
  }
}

// Without an installation the spec still carries the id, name and environment but names no
// program, so the ACP side can exist before one is found.
acp::AcpAgentSpec DshConnector::acpSpec(const std::optional<DshInstallation> &installation,
                                        const DshPaths &paths) {
  if (installation) {
    return installation->acpSpec(paths);
  }
  acp::AcpAgentSpec spec;
  spec.id = std::string(DshPaths::agentId);
  spec.name = std::string(DshPaths::displayName);
  spec.environment = paths.environment();
  spec.origin = acp::AcpAgentSpec::Origin::manifest;
  spec.defaultEnabled = true;
  return spec;
}

// Runs on every tick, so a program installed or removed while the host is up is noticed without a
// restart.
bool DshConnector::syncAcpSpec() {
  auto installation = installation_();
  acp_->update(acpSpec(installation, paths_));
  return installation.has_value();
}

std::optional<std::int64_t> DshConnector::webPort() const { return webLink_->port(); }

// ---- lifecycle
// -----------------------------------------------------------------------------------

void DshConnector::start() {
  // A second start is ignored while a loop is held. stop empties the handle, so starting again
  // works after it, but not after shutdown.
  if (loop_ || isShutDown_) {
    return;
  }
  std::weak_ptr<DshConnector> weak = weak_from_this();
  loop_ = spawnTask(executor_, runLoop(weak), "dsh run loop");
}

// Holds the connector strongly only during a tick. The first tick comes at once, and later ones
// follow a pause.
Awaitable<void> DshConnector::runLoop(std::weak_ptr<DshConnector> weak) {
  if (auto self = weak.lock()) {
    co_await self->tick();
  }
  for (;;) {
    // Only the clock and the pause are carried into the sleep. A strong pointer held there would
    // keep an abandoned connector alive until the next wake-up.
    std::shared_ptr<Clock> clock;
    Duration pause = Duration::zero();
    if (auto self = weak.lock()) {
      clock = self->clock_;
      pause = self->timing_.tick;
    } else {
      co_return;
    }
    co_await clock->sleepFor(pause);
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    co_await self->tick();
  }
}

Awaitable<void> DshConnector::tick() {
  // Keeps the connector alive across the awaits below, whatever its other owners do meanwhile.
  auto self = shared_from_this();
  if (!loop_ || isShutDown_) {
    co_return;
  }
  syncAcpSpec();
  auto link = webLink_;
  if (link->isAttemptDue()) {
    co_await link->connect();
  }
  // Asked after the connect attempt, so a link that has just come up is used in this same tick.
  if (web()) {
    co_await link->pingIfDue();
    auto live = liveSessions_;
    co_await live->refreshListIfDue();
  }
  auto handoff = desktopHandoff_;
  co_await handoff->run();
  // Asked again because the link can drop during the awaits above. The same tick then turns to the
  // disk instead of waiting for the next one.
  if (web()) {
    co_await updateHealth();
  } else {
    co_await scanDisk();
    co_await reconcile();
    co_await updateHealth();
  }
}

// The loop handle is taken out first, so a tick that begins during the awaits returns early and
// the book and handoff see the connector as not running. The local handle is joined last, once the
// ACP side has stopped.
Awaitable<void> DshConnector::stop() {
  auto self = shared_from_this();
  TaskHandle loop = std::exchange(loop_, TaskHandle());
  loop.cancel();
  closeToolsContexts();
  desktopHandoff_->clear();
  co_await dropWeb();
  sessionBook_->reset();
  liveSessions_->clear();
  auto side = acp_;
  co_await side->stop();
  co_await loop.join();
}

// Ends the ACP subprocess alone; the run loop and the web link carry on.
Awaitable<void> DshConnector::stopSubprocesses() {
  auto self = shared_from_this();
  closeToolsContexts();
  auto side = acp_;
  co_await side->stopSubprocess();
}

Awaitable<void> DshConnector::shutdown() {
  auto self = shared_from_this();
  // Set before the first await, so neither start nor a new tick can begin work while the shutdown
  // is in progress.
  isShutDown_ = true;
  desktopHandoff_->clear();
  TaskHandle loop = std::exchange(loop_, TaskHandle());
  loop.cancel();
  closeToolsContexts();
  co_await dropWeb();
  auto link = webLink_;
  auto side = acp_;
  co_await side->shutdown();
  // The loop is joined before the link and live sessions shut down, so no tick is still using
  // them.
  co_await loop.join();
  co_await link->shutdown();
  auto live = liveSessions_;
  co_await live->shutdown();
}

Awaitable<void> DshConnector::reannounceHealth() {
  auto self = shared_from_this();
  auto health = health_;
  co_await health->reannounce();
}

Awaitable<void> DshConnector::scanDisk() {
  auto self = shared_from_this();
  auto book = sessionBook_;
  co_await book->scan();
}

// Reached from the tick without a web link, from the ACP side when its tasks change, and from the
// live sessions, so it can be called at any point between ticks.
Awaitable<void> DshConnector::reconcile() {
  auto self = shared_from_this();
  auto book = sessionBook_;
  co_await book->reconcile();
}

// ---- health
// --------------------------------------------------------------------------------------

Awaitable<void> DshConnector::acpHealthChanged(ConnectorInfo::Status status,
                                               std::optional<std::string> message) {
  // The ACP status goes to the health part, which holds the host's onHealth callback, and is not
  // passed straight on.
  auto self = shared_from_this();
  auto health = health_;
  co_await health->acpChanged(status, std::move(message));
}

Awaitable<void> DshConnector::updateHealth() {
  auto self = shared_from_this();
  auto health = health_;
  co_await health->update();
}

// No operation of the host opens a tools context, so closing them only moves the generation on.
void DshConnector::closeToolsContexts() { ++toolsContextGeneration_; }

} // namespace kestro::dsh
