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

#include "agent_core/host/AgentHost.hpp"

#include "connector_kit/net/BeastHTTPClient.hpp"

namespace kestro {

std::optional<codex::CodexBridgeDescriptor> AgentHost::liveCodexBridgeDescriptor() const {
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

Awaitable<bool> AgentHost::prepareCodexDesktopLaunch() {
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

Awaitable<bool> AgentHost::finishCodexDesktopLaunch(bool waitForBridge) {
  auto self = shared_from_this();
  try {
    co_return co_await finishCodexMove(waitForBridge);
  } catch (...) {
    codexBridgeLaunching_ = false;
    codexBridgeAwaitingDesktop_ = false;
    throw;
  }
}

Awaitable<bool> AgentHost::prepareCodexMove() {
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

Awaitable<bool> AgentHost::finishCodexMove(bool waitForBridge) {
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

  const Duration pause = secondsDuration(codexBridgeWaitPauseSeconds);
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
AgentHost::fallBackFromCodexBridge(bool waitForBridge,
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

Awaitable<void> AgentHost::reconcileCodexDesktopBridge() {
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
    const bool ready = co_await dependencies_.codexBridgeReady(*candidate);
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

Awaitable<bool> AgentHost::probeCodexBridge(codex::CodexBridgeDescriptor descriptor,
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
  request.timeout = secondsDuration(codexBridgeProbeTimeout);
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
