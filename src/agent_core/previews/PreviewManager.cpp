#include "agent_core/previews/PreviewManager.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "agent_core/previews/HTTPPreviewRelayAPI.hpp"
#include "agent_core/previews/PreviewError.hpp"
#include "agent_core/previews/StaticDirectoryOrigin.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

namespace {

using EndReason = PreviewTunnel::EndReason;

std::string laneKeyOf(const std::string &taskId, const PreviewTarget &target) {
  return taskId + '\n' + std::to_string(static_cast<int>(target.kind)) + '\n' +
         std::to_string(target.port) + '\n' + target.text;
}

[[noreturn]] void throwCancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

} // namespace

// Holds a lane's turn for the rest of a share and passes it on however the share ends.
struct PreviewManager::LaneTurn {
  std::weak_ptr<PreviewManager> manager;
  std::string key;
  ~LaneTurn() {
    if (auto self = manager.lock()) {
      self->passTurn(key);
    }
  }
};

PreviewManager::PreviewManager(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), configuration_(std::move(configuration)),
      log_(PlatformLogger::agent("preview")) {
  if (!configuration_.clock) {
    configuration_.clock = Clock::system();
  }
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
  const auto timeout = std::chrono::seconds(static_cast<long>(settings.apiTimeout));
  configuration.api = std::make_shared<HTTPPreviewRelayAPI>(std::move(session), timeout);
  configuration.credentials = std::move(settings.credentials);
  configuration.transport = std::move(settings.transport);
  configuration.devServers = std::make_shared<DevServerLauncher>(DevServerLauncher::Settings{
      settings.devServers.shellPath, settings.devServers.startupTimeout,
      settings.devServers.terminationGrace, settings.devServers.pollInterval});
  configuration.clock = settings.clock;
  configuration.maxActive = settings.maxActive;
  configuration.tunnel = {secondsDuration(settings.tunnel.pingInterval),
                          secondsDuration(settings.tunnel.initialBackoff),
                          secondsDuration(settings.tunnel.maxBackoff)};
  configuration.connectWaitTimeout = secondsDuration(settings.connectWaitTimeout);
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

// ---- share ----------------------------------------------------------------------------------

Awaitable<Artifact> PreviewManager::share(std::string taskId, PreviewOrigin origin,
                                          std::optional<std::string> title) {
  auto self = shared_from_this();
  if (shuttingDown_) {
    throw PreviewError(std::string(shuttingDownMessage));
  }
  const std::uint64_t key = ++nextShare_;
  OneShot<Artifact> box;
  auto run = [self, box, taskId = std::move(taskId), origin = std::move(origin),
              title = std::move(title)]() mutable -> Awaitable<void> {
    try {
      Artifact artifact = co_await self->performShare(taskId, origin, title);
      box.resume(std::move(artifact));
    } catch (...) {
      box.resumeThrowing(std::current_exception());
    }
  };
  TaskHandle task = spawnTask(executor_, std::move(run), "preview-share");
  inFlight_[key] = task;

  std::optional<Artifact> artifact;
  std::exception_ptr failure;
  try {
    std::function<void()> onCancel = [task] { task.cancel(); };
    artifact = co_await box.value(std::move(onCancel));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!task.isFinished()) {
    // The caller was cancelled: the share ends on its cancellation; wait for it all the same.
    co_await boost::asio::this_coro::reset_cancellation_state();
    try {
      co_await task.join();
    } catch (...) {
    }
  }
  self->inFlight_.erase(key);
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return std::move(*artifact);
}

Awaitable<void> PreviewManager::takeTurn(const std::string &laneKey) {
  Lane &lane = lanes_[laneKey];
  if (!lane.busy) {
    lane.busy = true;
    co_return;
  }
  OneShot<bool> turn;
  lane.waiting.push_back(turn);
  // A cancelled waiter settles its own box first, so the turn is never handed to it.
  std::function<void()> onCancel = [turn] {
    turn.resumeThrowing(std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted)));
  };
  co_await turn.value(std::move(onCancel));
}

void PreviewManager::passTurn(const std::string &laneKey) {
  auto found = lanes_.find(laneKey);
  if (found == lanes_.end()) {
    return;
  }
  Lane &lane = found->second;
  while (!lane.waiting.empty()) {
    OneShot<bool> next = lane.waiting.front();
    lane.waiting.erase(lane.waiting.begin());
    if (next.resume(true)) {
      return;
    }
  }
  lanes_.erase(found);
}

std::vector<std::string> PreviewManager::sameTarget(const std::string &taskId,
                                                    const PreviewTarget &target,
                                                    const std::string &except) const {
  std::vector<std::string> ids;
  for (const auto &[id, entry] : entries_) {
    if (id != except && entry.info.taskId == taskId && entry.target == target) {
      ids.push_back(id);
    }
  }
  return ids;
}

Awaitable<void> PreviewManager::recheck() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throwCancelled();
  }
  if (shuttingDown_) {
    throw PreviewError(std::string(shuttingDownMessage));
  }
}

Awaitable<Artifact> PreviewManager::performShare(std::string taskId, PreviewOrigin origin,
                                                 std::optional<std::string> title) {
  auto self = shared_from_this();
  // 1. A refused origin changes nothing.
  auto [validated, target] = PreviewShareRules::validate(origin);

  // Shares of this task and target wait for each other.
  const std::string laneKey = laneKeyOf(taskId, target);
  co_await takeTurn(laneKey);
  LaneTurn turn{weak_from_this(), laneKey};
  if (shuttingDown_) {
    throw PreviewError(std::string(shuttingDownMessage));
  }

  // 2. The task's earlier previews of this target end first, so they never count against the
  // limit of their own replacement. A plain port shared again keeps the dev server that its
  // earlier hosted preview started.
  std::shared_ptr<DevServerHandle> devServer;
  for (const std::string &older : sameTarget(taskId, target, {})) {
    auto found = entries_.find(older);
    if (validated.kind == PreviewOrigin::Kind::port && found != entries_.end() &&
        found->second.devServer) {
      std::shared_ptr<DevServerHandle> taken = std::exchange(found->second.devServer, nullptr);
      co_await stopServer(std::exchange(devServer, taken));
    }
    co_await finish(older, true);
  }

  // 3. The limit, counting the shares still under way.
  if (entries_.size() + reservations_ >= configuration_.maxActive) {
    co_await stopServer(devServer);
    throw PreviewError("同时分享的预览已达上限（" + std::to_string(configuration_.maxActive) +
                       " 个），请先停止一个");
  }
  ++reservations_;
  struct Reservation {
    std::weak_ptr<PreviewManager> manager;
    ~Reservation() {
      if (auto self = manager.lock()) {
        --self->reservations_;
      }
    }
  } reservation{weak_from_this()};

  // 4. Credentials.
  std::optional<RelayCredentials> credentials = co_await configuration_.credentials();
  if (!credentials) {
    co_await stopServer(devServer);
    throw PreviewError(std::string(notPairedMessage));
  }

  // 5. A hosted dev server for a command.
  if (!devServer && validated.kind == PreviewOrigin::Kind::command) {
    auto launcher = configuration_.devServers;
    std::string command = validated.command.value_or("");
    std::filesystem::path cwd = validated.cwd.value_or("");
    devServer =
        co_await launcher->launch(std::move(command), std::move(cwd),
                                  static_cast<int>(validated.port.value_or(0)), validated.path);
  }

  // 6. Cancelled or shutting down meanwhile.
  std::exception_ptr failure;
  try {
    co_await recheck();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await stopServer(devServer);
    std::rethrow_exception(failure);
  }

  // 7–8. Title and registration.
  const std::string resolvedTitle = PreviewShareRules::resolveTitle(title, validated);
  std::optional<PreviewCreateResponse> created;
  try {
    auto api = configuration_.api;
    std::optional<std::string> requestedTitle = resolvedTitle;
    created = co_await api->createPreview(std::move(requestedTitle), *credentials);
  } catch (...) {
    failure = PreviewShareRules::relayError(std::current_exception());
  }
  if (failure) {
    co_await stopServer(devServer);
    std::rethrow_exception(failure);
  }
  const std::string previewId = created->previewId;

  // 9. The relay's expiry.
  const std::optional<WallTime> expiresAt = parseTimestamp(created->expiresAt);
  if (!expiresAt) {
    co_await deleteBestEffort(previewId, true);
    co_await stopServer(devServer);
    throw PreviewError("Relay 返回的过期时间无法解析：" + created->expiresAt);
  }

  // 10. Cancelled or shutting down while the relay answered.
  try {
    co_await recheck();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await deleteBestEffort(previewId, true);
    co_await stopServer(devServer);
    std::rethrow_exception(failure);
  }

  // 11. Record.
  const WallTime now = configuration_.clock->wallNow();
  Entry entry;
  entry.info = ActivePreview{previewId, taskId, resolvedTitle, validated, *expiresAt, false};
  entry.target = target;
  entry.createdAt = now;
  entry.order = ++nextOrder_;
  entry.tunnel = makeTunnel(previewId, validated, *expiresAt);
  entry.devServer = devServer;
  entry.expiry = makeExpiryTimer(previewId, *expiresAt);
  std::shared_ptr<PreviewTunnel> tunnel = entry.tunnel;
  entries_[previewId] = std::move(entry);

  // 12. Connect.
  tunnel->start();
  log_.info(LogMessage() << "开始分享预览 " << logPublic(previewId));

  // 13. Previews of this task and target recorded while this share waited end too.
  for (const std::string &older : sameTarget(taskId, target, previewId)) {
    co_await finish(older, true);
  }

  // 14–15. Settle.
  const PreviewTunnel::State state =
      co_await tunnel->waitUntilSettled(configuration_.connectWaitTimeout);
  if (state.isEnded()) {
    co_await finish(previewId, state.reason == EndReason::expired);
    throw PreviewError(endMessage(state.reason));
  }

  // 16. The artifact.
  Artifact artifact;
  artifact.id = previewId;
  artifact.kind = ArtifactKind::preview;
  artifact.title = resolvedTitle;
  artifact.createdAt = ProtocolJSON::timestamp(now);
  if (validated.kind == PreviewOrigin::Kind::port ||
      validated.kind == PreviewOrigin::Kind::command) {
    artifact.port = validated.port;
  }
  artifact.expiresAt = created->expiresAt;
  co_return artifact;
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
    if (error.code() == boost::asio::error::operation_aborted) {
      throw;
    }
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
