#include "agent_core/host/families/ClaudeFamily.hpp"

namespace kestro {

namespace {

// The hook server's one route. A coroutine of its own, so that its state never depends on the
// handler object that started it.
Awaitable<LocalHookServer::Reply> routeClaudeHook(std::weak_ptr<HostClaudeConnector> weak,
                                                  LocalHookServer::Request request) {
  auto target = weak.lock();
  if (target && request.path == ClaudeFamily::hookPath) {
    co_return co_await target->handleHook(std::move(request));
  }
  co_return LocalHookServer::Reply(LocalHookServer::Response::noContent());
}

} // namespace

ClaudeFamily::ClaudeFamily(ConnectorFamilyContext context, Dependencies dependencies)
    : context_(std::move(context)), dependencies_(std::move(dependencies)),
      log_(PlatformLogger::agent("model")) {
  if (dependencies_.hooks) {
    hooks_ = dependencies_.hooks(dependencies_.home, context_.supportDirectory);
  }
}

void ClaudeFamily::sync() {
  if (supervision().shouldRunConnector(ConnectorKind::claude)) {
    start();
  } else {
    stop();
  }
}

void ClaudeFamily::start() {
  if (running_ || !dependencies_.connector) {
    return;
  }
  running_ = true;
  upgradeHooksIfNeeded();

  if (!connector_) {
    ClaudeConnectorSettings settings;
    settings.executor = context_.executor;
    settings.store = context_.store;
    settings.taskContexts = context_.taskContexts;
    settings.tools = context_.tools;
    settings.claudeHome = dependencies_.home;
    settings.home = context_.home;
    settings.clock = context_.clock;
    connector_ = dependencies_.connector(std::move(settings));
  }
  auto connector = connector_;

  // The route holds the connector weakly: a call that comes after it is gone gets 204. Only the
  // exact path reaches it; the method and the secret are the server's to check.
  std::weak_ptr<HostClaudeConnector> weakConnector = connector;
  LocalHookServer::Handler handler = [weakConnector](LocalHookServer::Request request) {
    return routeClaudeHook(weakConnector, std::move(request));
  };
  LocalHookServer::Options options;
  options.supportDirectory = context_.supportDirectory;
  options.portFileName = std::string(LocalHookServer::portFileName);
  options.maxBodyBytes = hookMaxBodyBytes;
  options.sharedSecret = SharedSecret::platformDefault();
  options.clock = context_.clock;
  // Until the hook files are written the desktop's hook calls cannot find the host: the phone
  // and `status` say so.
  std::weak_ptr<ClaudeFamily> weakSelf = shared_from_this();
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
    self->showHookProblem(std::move(text));
  };
  auto server =
      std::make_shared<LocalHookServer>(context_.executor, std::move(options), std::move(handler));
  hookServer_ = server;

  TaskHandle previousStop = transitions_.stopTask;
  startTask_ = supervision().spawn(
      "claude start",
      [self = shared_from_this(), previousStop, connector, server]() -> Awaitable<void> {
        if (previousStop) {
          co_await previousStop.join();
        }
        // A stop or a switch that came in meanwhile wins: nothing is registered or started.
        if (!self->supervision().shouldRunConnector(ConnectorKind::claude) || !self->running_) {
          co_return;
        }
        if (connector) {
          self->context_.dispatcher->registerConnector(connector->connector());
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

void ClaudeFamily::stop() {
  if (!running_) {
    return;
  }
  running_ = false;
  auto server = std::exchange(hookServer_, nullptr);
  showHookProblem(std::nullopt);
  auto connector = connector_;
  TaskHandle previousStart = startTask_;
  // The connector stays registered: a phone command for one of its tasks still reaches it, and
  // the next start registers the same object again.
  transitions_.stopTask =
      supervision().spawn("claude stop", [previousStart, server, connector]() -> Awaitable<void> {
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

TaskHandle ClaudeFamily::stopWork(ConnectorKind kind, int step) const {
  return kind == ConnectorKind::claude && step == 0 ? transitions_.stopTask : TaskHandle();
}

Awaitable<void> ClaudeFamily::shutdown() {
  auto self = shared_from_this();
  // With the flag set no start task registers or starts anything; the chain ends first.
  Awaitable<void> chain = joinStartAndStop(startTask_, transitions_.stopTask);
  co_await std::move(chain);
  running_ = false;
  if (auto server = std::exchange(hookServer_, nullptr)) {
    co_await server->shutdown();
  }
  if (auto connector = connector_) {
    co_await connector->shutdown();
  }
}

void ClaudeFamily::showHookProblem(std::optional<std::string> problem) {
  if (!context_.registry->setHostProblem(std::move(problem), ConnectorKind::claude)) {
    return;
  }
  supervision().spawn("claude hook files", [self = shared_from_this()]() -> Awaitable<void> {
    co_await self->supervision().connectorHealthChanged();
  });
}

void ClaudeFamily::upgradeHooksIfNeeded() {
  if (!hooks_) {
    return;
  }
  bool upgraded = false;
  try {
    upgraded = hooks_->upgradeIfNeeded();
  } catch (const std::exception &failure) {
    log_.error(LogMessage() << "claude hooks upgrade failed: " << logAuto(failure.what()));
    return;
  }
  if (!upgraded) {
    return;
  }
  log_.info(LogMessage() << "Claude hooks 已按当前版本补齐");
  hooksChanged();
}

void ClaudeFamily::setHooksInstalled(bool installed) {
  if (!supervision().isReady()) {
    return;
  }
  try {
    if (hooks_ && installed) {
      hooks_->install();
    } else if (hooks_) {
      hooks_->uninstall();
    }
    supervision().setLastError(std::nullopt);
  } catch (...) {
    const std::string reason = describeForUser(std::current_exception());
    supervision().setLastError(
        std::string(installed ? "安装 Claude hooks 失败：" : "卸载 Claude hooks 失败：") + reason);
    log_.error(LogMessage() << "claude hooks " << logPublic(installed ? "install" : "uninstall")
                            << " failed: " << logAuto(describeForLog(std::current_exception())));
  }
  hooksChanged();
}

bool ClaudeFamily::hooksInstalled() const { return hooks_ && hooks_->isInstalled(); }

void ClaudeFamily::hooksChanged() {
  supervision().spawn("claude hooks changed", [self = shared_from_this()]() -> Awaitable<void> {
    co_await self->supervision().reprobeConnectors();
    if (self->supervision().isShuttingDown()) {
      co_return;
    }
    co_await self->supervision().connectorHealthChanged();
  });
}

} // namespace kestro
