// The Claude Code connector and its loopback hook server: started and stopped by the run rule,
// one start or stop at a time, and Claude Code's hook entries kept current.
//
// A start and the stop after it form one chain: each start task waits for the stop task before
// it and each stop task for the start task before it, so a new hook server never races the stop
// of the old one. The connector object lives as long as the host; every start makes a new hook
// server, and with it a new port and a new secret.

#include "agent_core/host/ConnectorSupervisor.hpp"

namespace kestro {

namespace {

// The hook server's one route. A coroutine of its own, so that its state never depends on the
// handler object that started it.
Awaitable<LocalHookServer::Reply> routeClaudeHook(std::weak_ptr<HostClaudeConnector> weak,
                                                  LocalHookServer::Request request) {
  auto target = weak.lock();
  if (target && request.path == ConnectorSupervisor::claudeHookPath) {
    co_return co_await target->handleHook(std::move(request));
  }
  co_return LocalHookServer::Reply(LocalHookServer::Response::noContent());
}

} // namespace

bool ConnectorSupervisor::shouldRunConnector(ConnectorKind kind) const {
  return state_->isActiveForPhone() && registry_->isEnabled(kind);
}

void ConnectorSupervisor::startClaudeConnector() {
  if (claudeConnectorRunning_ || !dependencies_.claudeConnector) {
    return;
  }
  claudeConnectorRunning_ = true;
  upgradeClaudeHooksIfNeeded();

  if (!claudeConnector_) {
    ClaudeConnectorSettings settings;
    settings.executor = executor_;
    settings.store = store_;
    settings.taskContexts = taskContexts_;
    settings.tools = tools();
    settings.claudeHome = dependencies_.claudeHome;
    settings.home = dependencies_.home;
    settings.clock = clock_;
    claudeConnector_ = dependencies_.claudeConnector(std::move(settings));
  }
  auto connector = claudeConnector_;

  // The route holds the connector weakly: a call that comes after it is gone gets 204. Only the
  // exact path reaches it; the method and the secret are the server's to check.
  std::weak_ptr<HostClaudeConnector> weakConnector = connector;
  LocalHookServer::Handler handler = [weakConnector](LocalHookServer::Request request) {
    return routeClaudeHook(weakConnector, std::move(request));
  };
  LocalHookServer::Options options;
  options.supportDirectory = dependencies_.supportDirectory;
  options.portFileName = std::string(LocalHookServer::portFileName);
  options.maxBodyBytes = claudeHookMaxBodyBytes;
  options.sharedSecret = SharedSecret::platformDefault();
  options.clock = clock_;
  // Until the hook files are written the desktop's hook calls cannot find the host: the phone
  // and `status` say so.
  std::weak_ptr<ConnectorSupervisor> weakSelf = shared_from_this();
  options.onFilesProblem = [weakSelf](std::optional<std::string> problem) {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    std::optional<std::string> text;
    if (problem) {
      text = "Claude Code 的 hook 文件写不进去（" + *problem +
             "），电脑上的 Claude Code 暂时连不上 Kestro；能写入后会自动恢复";
    }
    self->showClaudeHookProblem(std::move(text));
  };
  auto server =
      std::make_shared<LocalHookServer>(executor_, std::move(options), std::move(handler));
  hookServer_ = server;

  TaskHandle previousStop = transitions_.claudeStopTask;
  claudeStartTask_ = spawn(
      "claude start",
      [self = shared_from_this(), previousStop, connector, server]() -> Awaitable<void> {
        if (previousStop) {
          co_await previousStop.join();
        }
        // A stop or a switch that came in meanwhile wins: nothing is registered or started.
        if (!self->shouldRunConnector(ConnectorKind::claude) || !self->claudeConnectorRunning_) {
          co_return;
        }
        if (connector) {
          self->dispatcher_->registerConnector(connector->connector());
        }
        try {
          const std::uint16_t port = server->start();
          self->log_.info(LogMessage() << "Claude hook 服务器已监听 127.0.0.1:" << logPublic(port));
        } catch (const std::exception &failure) {
          // Phone tasks keep working; only the desktop's hook calls cannot reach the host.
          self->log_.error(LogMessage()
                           << "Claude hook 服务器起不来：" << logPublic(failure.what()));
        }
        if (connector) {
          co_await connector->restoreRecentSessions();
        }
      });
}

void ConnectorSupervisor::stopClaudeConnector() {
  if (!claudeConnectorRunning_) {
    return;
  }
  claudeConnectorRunning_ = false;
  auto server = std::exchange(hookServer_, nullptr);
  showClaudeHookProblem(std::nullopt);
  auto connector = claudeConnector_;
  TaskHandle previousStart = claudeStartTask_;
  // The connector stays registered: a phone command for one of its tasks still reaches it, and
  // the next start registers the same object again.
  transitions_.claudeStopTask =
      spawn("claude stop", [previousStart, server, connector]() -> Awaitable<void> {
        if (previousStart) {
          co_await previousStart.join();
        }
        if (server) {
          // Closes the listener and deletes the port and secret files.
          co_await server->shutdown();
        }
        if (connector) {
          co_await connector->stop();
        }
      });
}

void ConnectorSupervisor::showClaudeHookProblem(std::optional<std::string> problem) {
  if (!registry_->setHostProblem(std::move(problem), ConnectorKind::claude)) {
    return;
  }
  spawn("claude hook files", [self = shared_from_this()]() -> Awaitable<void> {
    co_await self->refreshConnectorInfos();
    self->store_->broadcastSnapshot();
  });
}

void ConnectorSupervisor::upgradeClaudeHooksIfNeeded() {
  if (!claudeHooks_) {
    return;
  }
  bool upgraded = false;
  try {
    upgraded = claudeHooks_->upgradeIfNeeded();
  } catch (const std::exception &failure) {
    log_.error(LogMessage() << "claude hooks upgrade failed: " << logAuto(failure.what()));
    return;
  }
  if (!upgraded) {
    return;
  }
  log_.info(LogMessage() << "Claude hooks 已按当前版本补齐");
  claudeHooksChanged();
}

void ConnectorSupervisor::setClaudeHooksInstalled(bool installed) {
  if (!state_->isReady.get()) {
    return;
  }
  try {
    if (claudeHooks_ && installed) {
      claudeHooks_->install();
    } else if (claudeHooks_) {
      claudeHooks_->uninstall();
    }
    if (state_->lastError.get()) {
      state_->lastError.set(std::nullopt);
    }
  } catch (...) {
    const std::string reason = describeForUser(std::current_exception());
    state_->lastError.set(
        std::string(installed ? "安装 Claude hooks 失败：" : "卸载 Claude hooks 失败：") + reason);
    log_.error(LogMessage() << "claude hooks " << logPublic(installed ? "install" : "uninstall")
                            << " failed: " << logAuto(describeForLog(std::current_exception())));
  }
  claudeHooksChanged();
}

bool ConnectorSupervisor::claudeHooksInstalled() const {
  return claudeHooks_ && claudeHooks_->isInstalled();
}

void ConnectorSupervisor::claudeHooksChanged() {
  spawn("claude hooks changed", [self = shared_from_this()]() -> Awaitable<void> {
    co_await self->reprobeConnectors();
    if (self->state_->isShuttingDown.get()) {
      co_return;
    }
    co_await self->refreshConnectorInfos();
    self->store_->broadcastSnapshot();
  });
}

Awaitable<void> ConnectorSupervisor::reprobeConnectors() {
  auto self = shared_from_this();
  // The probes may run the agents' programs: never on the main context.
  auto registry = registry_;
  auto probe = [registry] { registry->refresh(); };
  co_await runBlocking(std::move(probe));
  if (state_->isShuttingDown.get()) {
    co_return;
  }
  // The refresh replaced the health the gateway and the harness reported; they report again.
  if (auto openClaw = openClawConnector_) {
    co_await openClaw->reannounceHealth();
  }
  if (auto harness = dshConnector_) {
    co_await harness->reannounceHealth();
  }
}

} // namespace kestro
