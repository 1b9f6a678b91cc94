#include "agent_core/previews/PreviewManager.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

#include "agent_core/previews/HTTPPreviewRelayAPI.hpp"
#include "agent_core/previews/PreviewError.hpp"
#include "agent_core/previews/StaticDirectoryOrigin.hpp"
#include "async/Async.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

namespace {

using EndReason = PreviewTunnel::EndReason;

} // namespace

PreviewManager::PreviewManager(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), configuration_(std::move(configuration)),
      log_(PlatformLogger::agent("preview")) {
  configuration_.clock = Clock::required(std::move(configuration_.clock), "PreviewManager");
  if (!configuration_.devServers) {
    configuration_.devServers = std::make_shared<DevServerLauncher>();
  }
  if (!configuration_.forwarder.clock) {
    configuration_.forwarder.clock = configuration_.clock;
  }
}

PreviewManager::~PreviewManager() {
  tasks_.cancel();
  for (auto &[key, task] : inFlight_) {
    task.cancel();
  }
  for (auto &[id, entry] : entries_) {
    entry.expiry.cancel();
  }
}

std::shared_ptr<PreviewManager> PreviewManager::create(Executor executor,
                                                       Configuration configuration) {
  return std::shared_ptr<PreviewManager>(
      new PreviewManager(std::move(executor), std::move(configuration)));
}

std::shared_ptr<PreviewManager>
PreviewManager::fromSettings(Executor executor, PreviewManagerSettings settings,
                             std::shared_ptr<BeastHTTPClient> session) {
  Configuration configuration;
  const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(settings.apiTimeout);
  configuration.api = std::make_shared<HTTPPreviewRelayAPI>(std::move(session), timeout);
  configuration.credentials = std::move(settings.credentials);
  configuration.transport = std::move(settings.transport);
  configuration.devServers = std::make_shared<DevServerLauncher>(DevServerLauncher::Settings{
      settings.devServers.shellPath, settings.devServers.startupTimeout,
      settings.devServers.terminationGrace, settings.devServers.pollInterval});
  configuration.clock = settings.clock;
  configuration.maxActive = settings.maxActive;
  configuration.tunnel = {settings.tunnel.pingInterval, settings.tunnel.initialBackoff,
                          settings.tunnel.maxBackoff};
  configuration.connectWaitTimeout = settings.connectWaitTimeout;
  configuration.onEnded = std::move(settings.onEnded);
  return create(std::move(executor), std::move(configuration));
}

std::string PreviewManager::endMessage(EndReason reason) {
  switch (reason) {
  case EndReason::stopped:
    return "预览已停止";
  case EndReason::expired:
    return "预览已过期";
  case EndReason::replaced:
    return "这个预览被另一个连接接管了";
  case EndReason::revoked:
    return "手机配对已失效，请在 Kestro 里重新配对后再分享";
  case EndReason::gone:
    return "Relay 上找不到这个预览（可能已过期或被删除）";
  }
  return "预览已停止";
}

std::string PreviewManager::reasonName(EndReason reason) {
  switch (reason) {
  case EndReason::stopped:
    return "stopped";
  case EndReason::expired:
    return "expired";
  case EndReason::replaced:
    return "replaced";
  case EndReason::revoked:
    return "revoked";
  case EndReason::gone:
    return "gone";
  }
  return "stopped";
}

// ---- tunnels and timers ---------------------------------------------------------------------

std::shared_ptr<PreviewTunnel> PreviewManager::makeTunnel(const std::string &previewId,
                                                          const PreviewOrigin &origin,
                                                          WallTime expiresAt) {
  std::weak_ptr<PreviewManager> weak = weak_from_this();
  auto credentials = configuration_.credentials;
  auto api = configuration_.api;
  // Credentials are read afresh for every connection; none ends the tunnel as revoked.
  auto endpoint = [credentials, api,
                   previewId]() -> Awaitable<std::optional<PreviewTunnelEndpoint>> {
    std::optional<RelayCredentials> current = co_await credentials();
    if (!current) {
      co_return std::nullopt;
    }
    co_return api->tunnelEndpoint(previewId, *current);
  };

  PreviewTunnel::HandlerFactory makeHandler;
  Executor executor = executor_;
  switch (origin.kind) {
  case PreviewOrigin::Kind::port:
  case PreviewOrigin::Kind::command: {
    const int port = static_cast<int>(origin.port.value_or(0));
    makeHandler =
        [executor, port, settings = configuration_.forwarder](
            std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
      return LocalHTTPForwarder::create(executor, port, std::move(sink), settings);
    };
    break;
  }
  case PreviewOrigin::Kind::directory: {
    const std::string folder = origin.directory.value_or("");
    makeHandler =
        [executor,
         folder](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
      return StaticDirectoryOrigin::create(executor, folder, std::move(sink));
    };
    break;
  }
  case PreviewOrigin::Kind::inProcess:
    makeHandler = origin.makeHandler;
    break;
  }

  auto observer = [weak, previewId](PreviewTunnel::State) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->tasks_.spawn(
        self->executor_,
        [weak, previewId]() -> Awaitable<void> {
          if (auto manager = weak.lock()) {
            co_await manager->refresh(previewId);
          }
        },
        "preview-refresh");
  };
  return PreviewTunnel::create(executor_, previewId, expiresAt, std::move(endpoint),
                               configuration_.transport, configuration_.clock,
                               configuration_.tunnel, std::move(makeHandler), std::move(observer));
}

TaskHandle PreviewManager::makeExpiryTimer(const std::string &previewId, WallTime expiresAt) {
  const Duration delay =
      std::chrono::duration_cast<Duration>(expiresAt - configuration_.clock->wallNow());
  std::weak_ptr<PreviewManager> weak = weak_from_this();
  auto clock = configuration_.clock;
  auto timer = [weak, clock, delay, previewId]() -> Awaitable<void> {
    try {
      co_await clock->sleepFor(delay);
    } catch (...) {
      co_return;
    }
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    self->log_.info(LogMessage() << "预览到期 " << logPublic(previewId));
    // The timer has fired: finishing must not cancel the task it runs in.
    if (auto found = self->entries_.find(previewId); found != self->entries_.end()) {
      found->second.expiry = TaskHandle();
    }
    co_await self->finish(previewId, true);
  };
  return tasks_.spawn(executor_, std::move(timer), "preview-expiry");
}

Awaitable<void> PreviewManager::refresh(std::string previewId) {
  auto found = entries_.find(previewId);
  if (found == entries_.end()) {
    co_return;
  }
  const PreviewTunnel::State state = found->second.tunnel->state();
  if (!state.isEnded()) {
    co_return;
  }
  log_.info(LogMessage() << "预览隧道结束 " << logPublic(previewId) << "："
                         << logPublic(reasonName(state.reason)));
  co_await finish(previewId, state.reason == EndReason::expired);
}

Awaitable<void> PreviewManager::finish(std::string previewId, bool deleteOnRelay) {
  auto self = shared_from_this();
  auto found = entries_.find(previewId);
  if (found == entries_.end()) {
    co_return;
  }
  Entry entry = std::move(found->second);
  entries_.erase(found);
  entry.expiry.cancel();
  // The ending runs on its own, so a caller cancelled meanwhile cannot leave it half done.
  auto body = [self, entry = std::move(entry), previewId, deleteOnRelay]() -> Awaitable<void> {
    co_await entry.tunnel->stop();
    auto remove = [self, previewId, deleteOnRelay]() -> Awaitable<void> {
      co_await self->deleteBestEffort(previewId, deleteOnRelay);
    };
    auto server = entry.devServer;
    auto stopDevServer = [server]() -> Awaitable<void> { co_await stopServer(server); };
    TaskHandle deletion = spawnTask(self->executor_, std::move(remove), "preview-delete");
    TaskHandle serverStop = spawnTask(self->executor_, std::move(stopDevServer), "preview-server");
    self->log_.info(LogMessage() << "停止分享预览 " << logPublic(previewId));
    if (self->configuration_.onEnded) {
      self->configuration_.onEnded(entry.info.taskId, previewId, entry.info.origin);
    }
    co_await deletion.join();
    co_await serverStop.join();
  };
  TaskHandle ending = spawnTask(executor_, std::move(body), "preview-finish");
  co_await ending.join();
}

Awaitable<void> PreviewManager::deleteBestEffort(std::string previewId, bool enabled) {
  if (!enabled) {
    co_return;
  }
  auto self = shared_from_this();
  std::optional<RelayCredentials> credentials = co_await configuration_.credentials();
  if (!credentials) {
    co_return;
  }
  try {
    auto api = configuration_.api;
    co_await api->deletePreview(previewId, *credentials);
  } catch (const boost::system::system_error &error) {
    rethrowIfCancelled(error);
    log_.error(LogMessage() << "删除预览失败 " << logPublic(previewId) << "："
                            << logPublic(std::string(error.what())));
  } catch (...) {
    log_.error(LogMessage() << "删除预览失败 " << logPublic(previewId) << "："
                            << logPublic(describeForLog(std::current_exception())));
  }
}

Awaitable<void> PreviewManager::stopServer(std::shared_ptr<DevServerHandle> server) {
  if (server) {
    co_await server->stop();
  }
}

// ---- stop, list, stop all -------------------------------------------------------------------

Awaitable<void> PreviewManager::stop(std::string previewId) {
  auto self = shared_from_this();
  co_await finish(std::move(previewId), true);
}

Awaitable<std::vector<ActivePreview>> PreviewManager::active() {
  auto self = shared_from_this();
  const WallTime now = configuration_.clock->wallNow();
  std::vector<const Entry *> live;
  for (const auto &[id, entry] : entries_) {
    if (entry.info.expiresAt > now) {
      live.push_back(&entry);
    }
  }
  std::stable_sort(live.begin(), live.end(), [](const Entry *a, const Entry *b) {
    return a->createdAt != b->createdAt ? a->createdAt > b->createdAt : a->order > b->order;
  });
  std::vector<ActivePreview> listed;
  for (const Entry *entry : live) {
    ActivePreview info = entry->info;
    info.connected = entry->tunnel->isConnected();
    listed.push_back(std::move(info));
  }
  co_return listed;
}

Awaitable<void> PreviewManager::stopAll() {
  auto self = shared_from_this();
  shuttingDown_ = true;
  std::vector<TaskHandle> shares;
  for (const auto &[key, task] : inFlight_) {
    shares.push_back(task);
  }
  for (const auto &task : shares) {
    task.cancel();
  }
  for (const auto &task : shares) {
    co_await task.join();
  }
  // The ids first: a finish may start at once and leave the table.
  std::vector<std::string> ids;
  for (const auto &[id, entry] : entries_) {
    ids.push_back(id);
  }
  std::vector<TaskHandle> endings;
  for (const auto &id : ids) {
    auto ending = [self, id]() -> Awaitable<void> { co_await self->finish(id, true); };
    endings.push_back(spawnTask(executor_, std::move(ending), "preview-stop-all"));
  }
  for (const auto &ending : endings) {
    co_await ending.join();
  }
  // Tunnel refreshes and expiry timers end too: nothing of the manager runs on afterwards.
  co_await tasks_.shutdown();
}

} // namespace kestro
