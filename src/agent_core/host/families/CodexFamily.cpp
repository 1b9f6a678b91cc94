#include "agent_core/host/families/CodexFamily.hpp"

#include <boost/asio/post.hpp>

#include "connector_kit/net/BeastHTTPClient.hpp"

namespace kestro {

CodexFamily::CodexFamily(ConnectorFamilyContext context, Dependencies dependencies)
    : context_(std::move(context)), dependencies_(std::move(dependencies)),
      log_(PlatformLogger::agent("model")) {}

void CodexFamily::sync() {
  if (shouldRun()) {
    // A move between app-servers decides for itself what runs.
    if (!bridgeLaunching_) {
      if (bridgeAwaitingDesktop_) {
        start(std::nullopt);
      } else {
        start(liveBridgeDescriptor());
      }
    }
  } else {
    stop();
  }
}

bool CodexFamily::shouldRun() const {
  return supervision().shouldRunConnector(ConnectorKind::codex);
}

void CodexFamily::start(std::optional<DesktopBridgeDescriptor> bridge) {
  if (running_) {
    // A running connector is never switched here; a move resets it first.
    return;
  }
  auto connector = makeConnectorIfNeeded(std::move(bridge));
  if (!connector) {
    return;
  }
  running_ = true;
  TaskHandle previousStop = transitions_.stopTask;
  startTask_ = supervision().spawn(
      "codex start", [self = shared_from_this(), previousStop, connector]() -> Awaitable<void> {
        if (previousStop) {
          co_await previousStop.join();
        }
        if (!self->shouldRun() || !self->running_) {
          co_return;
        }
        self->context_.dispatcher->registerConnector(connector->connector());
        co_await connector->start();
      });
}

void CodexFamily::stop() {
  if (!running_) {
    return;
  }
  running_ = false;
  auto connector = connector_;
  TaskHandle previousStart = startTask_;
  // The connector stays made and registered; the next start starts the same object again.
  transitions_.stopTask =
      supervision().spawn("codex stop", [previousStart, connector]() -> Awaitable<void> {
        if (previousStart) {
          co_await previousStart.join();
        }
        if (connector) {
          co_await connector->stop();
        }
      });
}

std::shared_ptr<HostCodexConnector>
CodexFamily::makeConnectorIfNeeded(std::optional<DesktopBridgeDescriptor> bridge) {
  if (connector_) {
    return connector_;
  }
  if (!dependencies_.connector) {
    return nullptr;
  }
  std::shared_ptr<const AgentProcessLauncher> launcher;
  if (dependencies_.launcher) {
    launcher = dependencies_.launcher(bridge, dependencies_.home->get(), context_.clock);
  }
  if (!launcher) {
    // Codex is optional, so its absence is a notice, not an error. Once per change: every sync
    // asks again, and the log says it only when it became so.
    if (!binaryMissing_.get()) {
      log_.info(LogMessage() << logPublic(binaryMissingText));
    }
    binaryMissing_.set(true);
    return nullptr;
  }
  binaryMissing_.set(false);
  bridgeDescriptor_ = bridge;
  usingDesktopBridge_ = bridge.has_value();
  const std::int64_t generation = ++statusGeneration_;

  CodexConnectorSettings settings;
  settings.executor = context_.executor;
  settings.store = context_.store;
  settings.taskContexts = context_.taskContexts;
  settings.tools = context_.tools;
  settings.launcher = std::move(launcher);
  settings.sharedDesktop = bridge.has_value();
  settings.clock = context_.clock;
  settings.directoryProbe = context_.directoryProbe;
  std::weak_ptr<CodexFamily> weak = weak_from_this();
  Executor main = context_.executor;
  settings.statusObserver = [weak, main, generation](const CodexServerStatus &status) {
    boost::asio::post(main, [weak, generation, status] {
      auto family = weak.lock();
      if (family && family->statusGeneration_ == generation) {
        family->serverStatus_.set(status);
        if (family->homeMovePending_) {
          family->supervision().spawn("codex home move", [family]() -> Awaitable<void> {
            co_await family->moveToNewHomeIfIdle();
          });
        }
      }
    });
  };
  connector_ = dependencies_.connector(std::move(settings));
  return connector_;
}

Awaitable<void> CodexFamily::resetConnector() {
  auto self = shared_from_this();
  // From here on the old connector's status reports are dropped.
  ++statusGeneration_;
  if (auto start = startTask_) {
    co_await start.join();
  }
  context_.dispatcher->unregister(ConnectorKind::codex);
  if (auto connector = connector_) {
    co_await connector->stop();
  }
  connector_ = nullptr;
  startTask_ = TaskHandle();
  running_ = false;
  serverStatus_.set(std::nullopt);
  usingDesktopBridge_ = false;
  bridgeDescriptor_ = std::nullopt;
}

void CodexFamily::homeChanged() {
  if (!supervision().isReady()) {
    return;
  }
  dependencies_.home->set(context_.settings->codexHomeURL());
  // A connector on its own app-server runs in the old home: it moves to the new one, so phone
  // turns land where the history is read from, but only once none of its turns is live. One on
  // a desktop bridge is the desktop's.
  homeMovePending_ = true;
  supervision().spawn("codex home changed", [self = shared_from_this()]() -> Awaitable<void> {
    co_await self->supervision().reprobeConnectors();
    if (self->supervision().isShuttingDown()) {
      co_return;
    }
    co_await self->moveToNewHomeIfIdle();
    if (self->supervision().isShuttingDown()) {
      co_return;
    }
    if (auto observer = self->observer_) {
      co_await observer->pollOnce();
    }
    co_await self->supervision().connectorHealthChanged();
  });
}

Awaitable<void> CodexFamily::moveToNewHomeIfIdle() {
  auto self = shared_from_this();
  // A desktop move in progress decides for itself what runs next.
  if (!homeMovePending_ || homeMoving_ || supervision().isShuttingDown() || bridgeLaunching_) {
    co_return;
  }
  auto connector = connector_;
  if (!connector || usingDesktopBridge_) {
    // Nothing of ours runs in the old home; the next connector is made in the new one.
    homeMovePending_ = false;
    co_return;
  }
  homeMoving_ = true;
  // An idle connector agrees and turns phone commands away until it is gone; one with a live
  // turn or a command under way refuses, and the move waits for its next status report.
  const bool idle = co_await connector->prepareForHomeMove();
  if (!idle || supervision().isShuttingDown() || bridgeLaunching_ || connector != connector_) {
    homeMoving_ = false;
    co_return;
  }
  homeMovePending_ = false;
  co_await resetConnector();
  homeMoving_ = false;
  if (!supervision().isShuttingDown()) {
    supervision().syncConnectors();
  }
}

std::optional<std::string> CodexFamily::serverSummary() const {
  if (!shouldRun()) {
    return std::nullopt;
  }
  if (const auto &status = serverStatus_.get()) {
    return status->text;
  }
  if (binaryMissing_.get()) {
    return std::string("app-server：") + "未找到 codex 可执行文件，只能只读展示";
  }
  return std::nullopt;
}

bool CodexFamily::desktopBridgeReady() const {
  const auto &status = serverStatus_.get();
  return usingDesktopBridge_ && status && status->phase == CodexServerStatus::Phase::ready;
}

TaskHandle CodexFamily::stopWork(ConnectorKind kind, int step) const {
  return kind == ConnectorKind::codex && step == 0 ? transitions_.stopTask : TaskHandle();
}

Awaitable<void> CodexFamily::shutdown() {
  auto self = shared_from_this();
  // With the flag set no start task registers or starts anything; the chain ends first.
  Awaitable<void> chain = joinStartAndStop(startTask_, transitions_.stopTask);
  co_await std::move(chain);
  running_ = false;
  ++statusGeneration_;
  if (auto connector = connector_) {
    co_await connector->stop();
  }
  if (auto observer = observer_) {
    observer->stop();
  }
}

// ---- the Codex observer -------------------------------------------------------------------------

namespace {

Awaitable<Duration> codexPollInterval(std::shared_ptr<AgentSettings> settings) {
  co_return settings->pollInterval.get();
}

} // namespace

void CodexFamily::startObserving() {
  if (observer_ || !dependencies_.observer) {
    return;
  }
  CodexObserverSettings settings;
  settings.executor = context_.executor;
  settings.store = context_.store;
  settings.clock = context_.clock;
  settings.codexHome = dependencies_.home;
  // Read before every wait, so a changed setting applies at the next poll.
  settings.interval = [settings = context_.settings] { return codexPollInterval(settings); };
  std::weak_ptr<CodexFamily> weak = weak_from_this();
  Executor main = context_.executor;
  settings.status = [weak, main](const CodexObserverStatus &status) {
    boost::asio::post(main, [weak, status] {
      auto family = weak.lock();
      if (!family) {
        return;
      }
      family->status_.set(status.text);
      family->supervision().setPendingCount(status.pendingCount);
      if (!family->supervision().isShuttingDown()) {
        family->supervision().spawn("codex status refresh", [family]() -> Awaitable<void> {
          co_await family->supervision().refreshConnectorInfos();
        });
      }
    });
  };
  observer_ = dependencies_.observer(std::move(settings));
  if (auto observer = observer_) {
    supervision().spawn("codex observer start", [observer]() -> Awaitable<void> {
      observer->start();
      co_return;
    });
  }
}

Awaitable<void> CodexFamily::pollObserver() {
  auto self = shared_from_this();
  if (auto observer = observer_) {
    co_await observer->pollOnce();
  }
}

// ---- the desktop bridge -------------------------------------------------------------------------
//
// Moving the Codex connector onto a Codex desktop app's bridge and back. A desktop app that
// runs the bridge publishes a descriptor (port, token, process ids, instance) in the support
// folder; while it is live the connector talks to the desktop's app-server, so that the phone
// and the desktop see the same threads, and when it goes away the connector returns to an
// app-server of its own. The sharing upkeep compares the two every 15 s.
//
// Nothing is cancelled to make late results harmless: `bridgeLaunching_` keeps a second move
// and the re-sync away while one runs, every step re-reads the shutdown flag and the live
// descriptor after each wait, and the status generation drops the reports of connectors reset on
// the way. A cancelled move (the upkeep loop ends at shutdown) leaves both flags false.

std::optional<DesktopBridgeDescriptor> CodexFamily::liveBridgeDescriptor() const {
  if (!dependencies_.bridgeDescriptor) {
    return std::nullopt;
  }
  auto descriptor = dependencies_.bridgeDescriptor();
  if (!descriptor || !dependencies_.processExists ||
      !dependencies_.processExists(descriptor->pid)) {
    return std::nullopt;
  }
  return descriptor;
}

Awaitable<bool> CodexFamily::prepareDesktopLaunch() {
  auto self = shared_from_this();
  try {
    co_return co_await prepareMove();
  } catch (...) {
    // Cancelled: the move ends here, no flag left set.
    bridgeLaunching_ = false;
    bridgeAwaitingDesktop_ = false;
    throw;
  }
}

Awaitable<bool> CodexFamily::finishDesktopLaunch(bool waitForBridge) {
  auto self = shared_from_this();
  try {
    co_return co_await finishMove(waitForBridge);
  } catch (...) {
    bridgeLaunching_ = false;
    bridgeAwaitingDesktop_ = false;
    throw;
  }
}

Awaitable<bool> CodexFamily::prepareMove() {
  if (supervision().isShuttingDown() || bridgeLaunching_) {
    co_return false;
  }
  bridgeLaunching_ = true;
  if (auto start = startTask_) {
    co_await start.join();
  }
  if (supervision().isShuttingDown()) {
    bridgeLaunching_ = false;
    co_return false;
  }
  if (auto connector = connector_) {
    // A busy connector refuses; once it agreed it turns phone follow-ups away until it is gone.
    const bool agreed = co_await connector->prepareForDesktopHandoff();
    if (!agreed) {
      bridgeLaunching_ = false;
      co_return false;
    }
  }
  co_await resetConnector();
  bridgeAwaitingDesktop_ = false;
  co_return true;
}

Awaitable<bool> CodexFamily::finishMove(bool waitForBridge) {
  if (supervision().isShuttingDown()) {
    bridgeLaunching_ = false;
    co_return false;
  }
  if (waitForBridge && !bridgeLaunching_) {
    const bool prepared = co_await prepareMove();
    if (!prepared) {
      co_return false;
    }
  }
  if (!waitForBridge) {
    co_return co_await fallBackFromBridge(false, liveBridgeDescriptor());
  }

  const Duration pause = bridgeWaitPause;
  for (int pass = 0; pass < bridgeWaitPasses; ++pass) {
    if (supervision().isShuttingDown()) {
      break;
    }
    const auto live = liveBridgeDescriptor();
    if (!live) {
      co_await context_.clock->sleepFor(pause);
      continue;
    }
    if (auto connector = connector_; connector && bridgeDescriptor_ != live) {
      const bool agreed = co_await connector->prepareForDesktopHandoff();
      if (!agreed) {
        break;
      }
      co_await resetConnector();
    }
    if (supervision().isShuttingDown()) {
      break;
    }
    bridgeAwaitingDesktop_ = false;
    if (!shouldRun()) {
      // Nothing is to run, so the move is complete.
      bridgeLaunching_ = false;
      co_return true;
    }
    start(live);
    if (auto start = startTask_) {
      co_await start.join();
    }
    if (!supervision().isShuttingDown() && desktopBridgeReady() &&
        bridgeDescriptor_ == liveBridgeDescriptor()) {
      failedBridgeDescriptor_ = std::nullopt;
      bridgeLaunching_ = false;
      co_return true;
    }
    co_await context_.clock->sleepFor(pause);
  }

  // Given up, refused or interrupted.
  if (!desktopBridgeReady() && !supervision().isShuttingDown()) {
    failedBridgeDescriptor_ = bridgeDescriptor_;
  }
  if (!supervision().isShuttingDown() && bridgeDescriptor_) {
    if (auto connector = connector_) {
      // Drops the connector that sits on the unready bridge.
      const bool agreed = co_await connector->prepareForDesktopHandoff();
      if (agreed) {
        co_await resetConnector();
      }
    }
  }
  co_return co_await fallBackFromBridge(true, std::nullopt);
}

Awaitable<bool> CodexFamily::fallBackFromBridge(bool waitForBridge,
                                                std::optional<DesktopBridgeDescriptor> live) {
  bridgeLaunching_ = false;
  bridgeAwaitingDesktop_ = false;
  if (shouldRun()) {
    // A connector that refused the hand-off still runs; starting it again does nothing.
    start(waitForBridge ? std::nullopt : std::move(live));
  }
  bridgeAwaitingDesktop_ = waitForBridge && !supervision().isShuttingDown();
  bridgeLaunching_ = false;
  co_return false;
}

Awaitable<void> CodexFamily::reconcileDesktopBridge() {
  auto self = shared_from_this();
  if (bridgeLaunching_) {
    co_return;
  }
  auto candidate = liveBridgeDescriptor();
  if (candidate && failedBridgeDescriptor_ && *candidate == *failedBridgeDescriptor_) {
    // A bridge that failed before is tried again only once it answers ready, and only when
    // nothing changed while it was asked.
    if (!dependencies_.bridgeReady) {
      co_return;
    }
    const bool ready = co_await dependencies_.bridgeReady(*candidate, context_.clock);
    if (!ready || supervision().isShuttingDown() || bridgeLaunching_ ||
        liveBridgeDescriptor() != candidate) {
      co_return;
    }
  }
  const bool awaitingWithBridge = bridgeAwaitingDesktop_ && candidate;
  if (!awaitingWithBridge && candidate == bridgeDescriptor_) {
    co_return;
  }
  // Codex off and not on a bridge: nothing to move. On a vanished bridge the connector leaves
  // it even when Codex is off.
  if (!shouldRun() && !usingDesktopBridge_) {
    co_return;
  }
  const bool prepared = co_await prepareDesktopLaunch();
  if (prepared) {
    co_await finishDesktopLaunch(candidate.has_value());
  }
}

Awaitable<bool> CodexFamily::probeBridge(DesktopBridgeDescriptor descriptor,
                                         std::shared_ptr<Clock> clock) {
  if (descriptor.port < 1 || descriptor.port > 65535) {
    co_return false;
  }
  BeastHTTPClient::Configuration configuration;
  configuration.clock = std::move(clock);
  BeastHTTPClient session(std::move(configuration));
  HTTPRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(descriptor.port) + "/status";
  request.headers = {{"Authorization", "Bearer " + descriptor.token},
                     {"Content-Type", "application/json"}};
  request.body = "{}";
  request.timeout = bridgeProbeTimeout;
  request.maxResponseBytes = 65536;
  HTTPResponse response;
  try {
    response = co_await session.send(std::move(request));
  } catch (const std::exception &) {
    // Refused, timed out or broken: not ready. The error names no header, so no token.
    co_return false;
  }
  if (response.status != 200) {
    co_return false;
  }
  const Json body = Json::parse(response.body, nullptr, false);
  if (!body.is_object()) {
    co_return false;
  }
  const auto ready = body.find("ready");
  const auto instance = body.find("instance");
  co_return ready != body.end() && ready->is_boolean() && ready->get<bool>() &&
      instance != body.end() && instance->is_string() &&
      instance->get<std::string>() == descriptor.instance;
}

} // namespace kestro
