// The Codex connector: made on demand over its own `codex app-server` or a desktop bridge,
// started and stopped by the run rule in one chain like the Claude connector, and reset when it
// has to move between the two.
//
// `codexStatusGeneration_` goes up whenever a connector is made or reset; a status report made
// under an older value is dropped, so a connector on its way out never overwrites the status of
// the one that follows it.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/post.hpp>

namespace kestro {

void AgentHost::syncClaudeAndCodex() {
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

void AgentHost::startCodexConnector(std::optional<codex::CodexBridgeDescriptor> bridge) {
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

void AgentHost::stopCodexConnector() {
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

std::shared_ptr<HostCodexConnector>
AgentHost::makeCodexConnectorIfNeeded(std::optional<codex::CodexBridgeDescriptor> bridge) {
  if (codexConnector_) {
    return codexConnector_;
  }
  if (!dependencies_.codexConnector) {
    return nullptr;
  }
  std::shared_ptr<const codex::CodexProcessLauncher> launcher;
  if (dependencies_.codexLauncher) {
    launcher = dependencies_.codexLauncher(bridge, codexHome_->get());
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
  settings.tools = [tools = toolsConfiguration_] { return tools->get(); };
  settings.launcher = std::move(launcher);
  settings.sharedDesktop = bridge.has_value();
  settings.clock = clock_;
  std::weak_ptr<AgentHost> weak = weak_from_this();
  Executor main = executor_;
  settings.statusObserver = [weak, main, generation](const CodexServerStatus &status) {
    boost::asio::post(main, [weak, generation, status] {
      auto host = weak.lock();
      if (host && host->codexStatusGeneration_ == generation) {
        host->codexServerStatus_.set(status);
        if (host->codexHomeMovePending_) {
          host->spawn("codex home move",
                      [host]() -> Awaitable<void> { co_await host->moveCodexToNewHomeIfIdle(); });
        }
      }
    });
  };
  codexConnector_ = dependencies_.codexConnector(std::move(settings));
  return codexConnector_;
}

Awaitable<void> AgentHost::resetCodexConnector() {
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

void AgentHost::codexHomeChanged() {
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

Awaitable<void> AgentHost::moveCodexToNewHomeIfIdle() {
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
  const bool idle = co_await connector->prepareForDesktopHandoff();
  if (!idle || state_->isShuttingDown.get() || codexBridgeLaunching_ || connector != codexConnector_) {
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

std::optional<std::string> AgentHost::codexServerSummary() const {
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

bool AgentHost::codexDesktopBridgeReady() const {
  const auto &status = codexServerStatus_.get();
  return codexUsingDesktopBridge_ && status && status->phase == CodexServerStatus::Phase::ready;
}

Awaitable<void> AgentHost::stopClaudeAndCodex() {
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

} // namespace kestro
