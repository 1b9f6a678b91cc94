// The Codex connector: made on demand over its own `codex app-server` or a desktop bridge,
// started and stopped by the run rule in one chain like the Claude connector, and reset when it
// has to move between the two.
//
// `codexStatusGeneration_` goes up whenever a connector is made or reset; a status report made
// under an older value is dropped, so a connector on its way out never overwrites the status of
// the one that follows it.

#include "agent_core/host/ConnectorSupervisor.hpp"

#include <boost/asio/post.hpp>

#include "connector_kit/net/BeastHTTPClient.hpp"

namespace kestro {

void ConnectorSupervisor::syncClaudeAndCodex() {
  if (shouldRunCodexConnector()) {
    // A move between app-servers decides for itself what runs.
    if (!codexBridgeLaunching_) {
      if (codexBridgeAwaitingDesktop_) {
        startCodexConnector(std::nullopt);
      } else {
        startCodexConnector(liveCodexBridgeDescriptor());
      }
    }
  } else {
    stopCodexConnector();
  }
  if (shouldRunConnector(ConnectorKind::claude)) {
    startClaudeConnector();
  } else {
    stopClaudeConnector();
  }
}

void ConnectorSupervisor::startCodexConnector(std::optional<codex::CodexBridgeDescriptor> bridge) {
  if (codexConnectorRunning_) {
    // A running connector is never switched here; a move resets it first.
    return;
  }
  auto connector = makeCodexConnectorIfNeeded(std::move(bridge));
  if (!connector) {
    return;
  }
  codexConnectorRunning_ = true;
  TaskHandle previousStop = transitions_.codexStopTask;
  codexStartTask_ = spawn(
      "codex start", [self = shared_from_this(), previousStop, connector]() -> Awaitable<void> {
        if (previousStop) {
          co_await previousStop.join();
        }
        if (!self->shouldRunCodexConnector() || !self->codexConnectorRunning_) {
          co_return;
        }
        self->dispatcher_->registerConnector(connector->connector());
        co_await connector->start();
      });
}

void ConnectorSupervisor::stopCodexConnector() {
  if (!codexConnectorRunning_) {
    return;
  }
  codexConnectorRunning_ = false;
  auto connector = codexConnector_;
  TaskHandle previousStart = codexStartTask_;
  // The connector stays made and registered; the next start starts the same object again.
  transitions_.codexStopTask = spawn("codex stop", [previousStart, connector]() -> Awaitable<void> {
    if (previousStart) {
      co_await previousStart.join();
    }
    if (connector) {
      co_await connector->stop();
    }
  });
}

std::shared_ptr<HostCodexConnector> ConnectorSupervisor::makeCodexConnectorIfNeeded(
    std::optional<codex::CodexBridgeDescriptor> bridge) {
  if (codexConnector_) {
    return codexConnector_;
  }
  if (!dependencies_.codexConnector) {
    return nullptr;
  }
  std::shared_ptr<const AgentProcessLauncher> launcher;
  if (dependencies_.codexLauncher) {
    launcher = dependencies_.codexLauncher(bridge, codexHome_->get(), clock_);
  }
  if (!launcher) {
    // Codex is optional, so its absence is a notice, not an error. Once per change: every sync
    // asks again, and the log says it only when it became so.
    if (!codexBinaryMissing_.get()) {
      log_.info(LogMessage() << logPublic(codexBinaryMissingText));
    }
    codexBinaryMissing_.set(true);
    return nullptr;
  }
  codexBinaryMissing_.set(false);
  codexBridgeDescriptor_ = bridge;
  codexUsingDesktopBridge_ = bridge.has_value();
  const std::int64_t generation = ++codexStatusGeneration_;

  CodexConnectorSettings settings;
  settings.executor = executor_;
  settings.store = store_;
  settings.taskContexts = taskContexts_;
  settings.tools = tools();
  settings.launcher = std::move(launcher);
  settings.sharedDesktop = bridge.has_value();
  settings.clock = clock_;
  settings.directoryProbe = directoryProbe_;
  std::weak_ptr<ConnectorSupervisor> weak = weak_from_this();
  Executor main = executor_;
  settings.statusObserver = [weak, main, generation](const CodexServerStatus &status) {
    boost::asio::post(main, [weak, generation, status] {
      auto supervisor = weak.lock();
      if (supervisor && supervisor->codexStatusGeneration_ == generation) {
        supervisor->codexServerStatus_.set(status);
        if (supervisor->codexHomeMovePending_) {
          supervisor->spawn("codex home move", [supervisor]() -> Awaitable<void> {
            co_await supervisor->moveCodexToNewHomeIfIdle();
          });
        }
      }
    });
  };
  codexConnector_ = dependencies_.codexConnector(std::move(settings));
  return codexConnector_;
}

Awaitable<void> ConnectorSupervisor::resetCodexConnector() {
  auto self = shared_from_this();
  // From here on the old connector's status reports are dropped.
  ++codexStatusGeneration_;
  if (auto start = codexStartTask_) {
    co_await start.join();
  }
  dispatcher_->unregister(ConnectorKind::codex);
  if (auto connector = codexConnector_) {
    co_await connector->stop();
  }
  codexConnector_ = nullptr;
  codexStartTask_ = TaskHandle();
  codexConnectorRunning_ = false;
  codexServerStatus_.set(std::nullopt);
  codexUsingDesktopBridge_ = false;
  codexBridgeDescriptor_ = std::nullopt;
}

void ConnectorSupervisor::codexHomeChanged() {
  if (!state_->isReady.get()) {
    return;
  }
  codexHome_->set(settings_->codexHomeURL());
  // A connector on its own app-server runs in the old home: it moves to the new one, so phone
  // turns land where the history is read from, but only once none of its turns is live. One on
  // a desktop bridge is the desktop's.
  codexHomeMovePending_ = true;
  spawn("codex home changed", [self = shared_from_this()]() -> Awaitable<void> {
    co_await self->reprobeConnectors();
    if (self->state_->isShuttingDown.get()) {
      co_return;
    }
    co_await self->moveCodexToNewHomeIfIdle();
    if (self->state_->isShuttingDown.get()) {
      co_return;
    }
    if (auto observer = self->codexObserver_) {
      co_await observer->pollOnce();
    }
    co_await self->refreshConnectorInfos();
    self->store_->broadcastSnapshot();
  });
}

Awaitable<void> ConnectorSupervisor::moveCodexToNewHomeIfIdle() {
  auto self = shared_from_this();
  // A desktop move in progress decides for itself what runs next.
  if (!codexHomeMovePending_ || codexHomeMoving_ || state_->isShuttingDown.get() ||
      codexBridgeLaunching_) {
    co_return;
  }
  auto connector = codexConnector_;
  if (!connector || codexUsingDesktopBridge_) {
    // Nothing of ours runs in the old home; the next connector is made in the new one.
    codexHomeMovePending_ = false;
    co_return;
  }
  codexHomeMoving_ = true;
  // An idle connector agrees and turns phone commands away until it is gone; one with a live
  // turn or a command under way refuses, and the move waits for its next status report.
  const bool idle = co_await connector->prepareForHomeMove();
  if (!idle || state_->isShuttingDown.get() || codexBridgeLaunching_ ||
      connector != codexConnector_) {
    codexHomeMoving_ = false;
    co_return;
  }
  codexHomeMovePending_ = false;
  co_await resetCodexConnector();
  codexHomeMoving_ = false;
  if (!state_->isShuttingDown.get()) {
    syncCodexConnector();
  }
}

std::optional<std::string> ConnectorSupervisor::codexServerSummary() const {
  if (!shouldRunCodexConnector()) {
    return std::nullopt;
  }
  if (const auto &status = codexServerStatus_.get()) {
    return status->text;
  }
  if (codexBinaryMissing_.get()) {
    return std::string("app-server：") + "未找到 codex 可执行文件，只能只读展示";
  }
  return std::nullopt;
}

bool ConnectorSupervisor::codexDesktopBridgeReady() const {
  const auto &status = codexServerStatus_.get();
  return codexUsingDesktopBridge_ && status && status->phase == CodexServerStatus::Phase::ready;
}

Awaitable<void> ConnectorSupervisor::stopClaudeAndCodex() {
  auto self = shared_from_this();
  // With the flag set no start task registers or starts anything; the chains end first.
  for (TaskHandle task : {claudeStartTask_, transitions_.claudeStopTask, codexStartTask_,
                          transitions_.codexStopTask}) {
    if (task) {
      co_await task.join();
    }
  }
  claudeConnectorRunning_ = false;
  if (auto server = std::exchange(hookServer_, nullptr)) {
    co_await server->shutdown();
  }
  if (auto connector = claudeConnector_) {
    co_await connector->shutdown();
  }
  codexConnectorRunning_ = false;
  ++codexStatusGeneration_;
  if (auto connector = codexConnector_) {
    co_await connector->stop();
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
// Nothing is cancelled to make late results harmless: `codexBridgeLaunching_` keeps a second move
// and the re-sync away while one runs, every step re-reads the shutdown flag and the live
// descriptor after each wait, and the status generation drops the reports of connectors reset on
// the way. A cancelled move (the upkeep loop ends at shutdown) leaves both flags false.

std::optional<codex::CodexBridgeDescriptor> ConnectorSupervisor::liveCodexBridgeDescriptor() const {
  if (!dependencies_.codexBridgeDescriptor) {
    return std::nullopt;
  }
  auto descriptor = dependencies_.codexBridgeDescriptor();
  if (!descriptor || !dependencies_.processExists ||
      !dependencies_.processExists(descriptor->pid)) {
    return std::nullopt;
  }
  return descriptor;
}

Awaitable<bool> ConnectorSupervisor::prepareCodexDesktopLaunch() {
  auto self = shared_from_this();
  try {
    co_return co_await prepareCodexMove();
  } catch (...) {
    // Cancelled: the move ends here, no flag left set.
    codexBridgeLaunching_ = false;
    codexBridgeAwaitingDesktop_ = false;
    throw;
  }
}

Awaitable<bool> ConnectorSupervisor::finishCodexDesktopLaunch(bool waitForBridge) {
  auto self = shared_from_this();
  try {
    co_return co_await finishCodexMove(waitForBridge);
  } catch (...) {
    codexBridgeLaunching_ = false;
    codexBridgeAwaitingDesktop_ = false;
    throw;
  }
}

Awaitable<bool> ConnectorSupervisor::prepareCodexMove() {
  if (state_->isShuttingDown.get() || codexBridgeLaunching_) {
    co_return false;
  }
  codexBridgeLaunching_ = true;
  if (auto start = codexStartTask_) {
    co_await start.join();
  }
  if (state_->isShuttingDown.get()) {
    codexBridgeLaunching_ = false;
    co_return false;
  }
  if (auto connector = codexConnector_) {
    // A busy connector refuses; once it agreed it turns phone follow-ups away until it is gone.
    if (!co_await connector->prepareForDesktopHandoff()) {
      codexBridgeLaunching_ = false;
      co_return false;
    }
  }
  co_await resetCodexConnector();
  codexBridgeAwaitingDesktop_ = false;
  co_return true;
}

Awaitable<bool> ConnectorSupervisor::finishCodexMove(bool waitForBridge) {
  if (state_->isShuttingDown.get()) {
    codexBridgeLaunching_ = false;
    co_return false;
  }
  if (waitForBridge && !codexBridgeLaunching_) {
    if (!co_await prepareCodexMove()) {
      co_return false;
    }
  }
  if (!waitForBridge) {
    co_return co_await fallBackFromCodexBridge(false, liveCodexBridgeDescriptor());
  }

  const Duration pause = codexBridgeWaitPause;
  for (int pass = 0; pass < codexBridgeWaitPasses; ++pass) {
    if (state_->isShuttingDown.get()) {
      break;
    }
    const auto live = liveCodexBridgeDescriptor();
    if (!live) {
      co_await clock_->sleepFor(pause);
      continue;
    }
    if (auto connector = codexConnector_; connector && codexBridgeDescriptor_ != live) {
      if (!co_await connector->prepareForDesktopHandoff()) {
        break;
      }
      co_await resetCodexConnector();
    }
    if (state_->isShuttingDown.get()) {
      break;
    }
    codexBridgeAwaitingDesktop_ = false;
    if (!shouldRunCodexConnector()) {
      // Nothing is to run, so the move is complete.
      codexBridgeLaunching_ = false;
      co_return true;
    }
    startCodexConnector(live);
    if (auto start = codexStartTask_) {
      co_await start.join();
    }
    if (!state_->isShuttingDown.get() && codexDesktopBridgeReady() &&
        codexBridgeDescriptor_ == liveCodexBridgeDescriptor()) {
      codexFailedBridgeDescriptor_ = std::nullopt;
      codexBridgeLaunching_ = false;
      co_return true;
    }
    co_await clock_->sleepFor(pause);
  }

  // Given up, refused or interrupted.
  if (!codexDesktopBridgeReady() && !state_->isShuttingDown.get()) {
    codexFailedBridgeDescriptor_ = codexBridgeDescriptor_;
  }
  if (!state_->isShuttingDown.get() && codexBridgeDescriptor_) {
    if (auto connector = codexConnector_) {
      // Drops the connector that sits on the unready bridge.
      if (co_await connector->prepareForDesktopHandoff()) {
        co_await resetCodexConnector();
      }
    }
  }
  co_return co_await fallBackFromCodexBridge(true, std::nullopt);
}

Awaitable<bool>
ConnectorSupervisor::fallBackFromCodexBridge(bool waitForBridge,
                                             std::optional<codex::CodexBridgeDescriptor> live) {
  codexBridgeLaunching_ = false;
  codexBridgeAwaitingDesktop_ = false;
  if (shouldRunCodexConnector()) {
    // A connector that refused the hand-off still runs; starting it again does nothing.
    startCodexConnector(waitForBridge ? std::nullopt : std::move(live));
  }
  codexBridgeAwaitingDesktop_ = waitForBridge && !state_->isShuttingDown.get();
  codexBridgeLaunching_ = false;
  co_return false;
}

Awaitable<void> ConnectorSupervisor::reconcileCodexDesktopBridge() {
  auto self = shared_from_this();
  if (codexBridgeLaunching_) {
    co_return;
  }
  auto candidate = liveCodexBridgeDescriptor();
  if (candidate && codexFailedBridgeDescriptor_ && *candidate == *codexFailedBridgeDescriptor_) {
    // A bridge that failed before is tried again only once it answers ready, and only when
    // nothing changed while it was asked.
    if (!dependencies_.codexBridgeReady) {
      co_return;
    }
    const bool ready = co_await dependencies_.codexBridgeReady(*candidate, clock_);
    if (!ready || state_->isShuttingDown.get() || codexBridgeLaunching_ ||
        liveCodexBridgeDescriptor() != candidate) {
      co_return;
    }
  }
  const bool awaitingWithBridge = codexBridgeAwaitingDesktop_ && candidate;
  if (!awaitingWithBridge && candidate == codexBridgeDescriptor_) {
    co_return;
  }
  // Codex off and not on a bridge: nothing to move. On a vanished bridge the connector leaves
  // it even when Codex is off.
  if (!shouldRunCodexConnector() && !codexUsingDesktopBridge_) {
    co_return;
  }
  if (co_await prepareCodexDesktopLaunch()) {
    co_await finishCodexDesktopLaunch(candidate.has_value());
  }
}

Awaitable<bool> ConnectorSupervisor::probeCodexBridge(codex::CodexBridgeDescriptor descriptor,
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
  request.timeout = codexBridgeProbeTimeout;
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
