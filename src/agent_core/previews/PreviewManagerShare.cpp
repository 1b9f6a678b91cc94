#include "agent_core/previews/PreviewManager.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "agent_core/previews/PreviewError.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

// A share: its turn in the lane of its task and target, the limit, the relay's registration,
// the record and the tunnel's first connection.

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

// Counts a share out of the limit once it has passed the check, until it ends.
struct PreviewManager::Reservation {
  std::weak_ptr<PreviewManager> manager;
  ~Reservation() {
    if (auto self = manager.lock()) {
      --self->reservations_;
    }
  }
};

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
      std::shared_ptr<DevServerHandle> replaced = std::exchange(devServer, taken);
      co_await stopServer(std::move(replaced));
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
  Reservation reservation{weak_from_this()};

  // 4. Credentials.
  std::optional<RelayCredentials> credentials = co_await configuration_.credentials();
  if (!credentials) {
    co_await stopServer(devServer);
    throw PreviewError(std::string(notPairedMessage));
  }

  // 5. A hosted dev server for a command.
  if (!devServer && validated.kind == PreviewOrigin::Kind::command) {
    devServer = co_await launchDevServer(validated);
  }

  // 6. Cancelled or shutting down meanwhile.
  co_await recheckOrUndo(devServer, nullptr);
  // 7–9. Title, registration and the relay's expiry.
  const Registration registration =
      co_await registerAtRelay(title, validated, *credentials, devServer);
  // 10. Cancelled or shutting down while the relay answered.
  co_await recheckOrUndo(devServer, &registration);

  // An id that is live already is the relay's mistake: recorded, it would orphan that preview's
  // tunnel and timer. It is not deleted at the relay either, since that would end the live one.
  if (entries_.count(registration.previewId) > 0) {
    co_await stopServer(devServer);
    throw PreviewError("Relay 返回了已在分享的预览 id：" + registration.previewId);
  }

  // 11–12. Record and connect.
  const WallTime now = configuration_.clock->wallNow();
  std::shared_ptr<PreviewTunnel> tunnel =
      record(taskId, registration, validated, target, devServer, now);
  tunnel->start();
  log_.info(LogMessage() << "开始分享预览 " << logPublic(registration.previewId));

  // 13. Previews of this task and target recorded while this share waited end too.
  for (const std::string &older : sameTarget(taskId, target, registration.previewId)) {
    co_await finish(older, true);
  }

  // 14–15. Settle.
  const PreviewTunnel::State state =
      co_await tunnel->waitUntilSettled(configuration_.connectWaitTimeout);
  if (state.isEnded()) {
    co_await finish(registration.previewId, state.reason == EndReason::expired);
    throw PreviewError(endMessage(state.reason));
  }

  // 16. The artifact.
  co_return artifactOf(registration, validated, now);
}

Awaitable<std::shared_ptr<DevServerHandle>>
PreviewManager::launchDevServer(const PreviewOrigin &validated) {
  auto launcher = configuration_.devServers;
  std::string command = validated.command.value_or("");
  std::filesystem::path cwd = validated.cwd.value_or("");
  co_return co_await launcher->launch(std::move(command), std::move(cwd),
                                      static_cast<int>(validated.port.value_or(0)), validated.path);
}

Awaitable<void> PreviewManager::recheckOrUndo(std::shared_ptr<DevServerHandle> devServer,
                                              const Registration *registered) {
  std::exception_ptr failure;
  try {
    co_await recheck();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (registered) {
      co_await deleteBestEffort(registered->previewId, true);
    }
    co_await stopServer(devServer);
    std::rethrow_exception(failure);
  }
}

Awaitable<PreviewManager::Registration>
PreviewManager::registerAtRelay(const std::optional<std::string> &title,
                                const PreviewOrigin &validated, const RelayCredentials &credentials,
                                std::shared_ptr<DevServerHandle> devServer) {
  Registration registration;
  registration.title = PreviewShareRules::resolveTitle(title, validated);
  std::optional<PreviewCreateResponse> created;
  std::exception_ptr failure;
  try {
    auto api = configuration_.api;
    std::optional<std::string> requestedTitle = registration.title;
    created = co_await api->createPreview(std::move(requestedTitle), credentials);
  } catch (...) {
    failure = PreviewShareRules::relayError(std::current_exception());
  }
  if (failure) {
    co_await stopServer(devServer);
    std::rethrow_exception(failure);
  }
  registration.previewId = created->previewId;
  registration.expiresAtText = created->expiresAt;

  const std::optional<WallTime> expiresAt = parseTimestamp(created->expiresAt);
  if (!expiresAt) {
    co_await deleteBestEffort(registration.previewId, true);
    co_await stopServer(devServer);
    throw PreviewError("Relay 返回的过期时间无法解析：" + created->expiresAt);
  }
  registration.expiresAt = *expiresAt;
  co_return registration;
}

std::shared_ptr<PreviewTunnel>
PreviewManager::record(const std::string &taskId, const Registration &registration,
                       const PreviewOrigin &validated, const PreviewTarget &target,
                       std::shared_ptr<DevServerHandle> devServer, WallTime now) {
  const std::string &previewId = registration.previewId;
  Entry entry;
  entry.info = ActivePreview{
      previewId, taskId, registration.title, validated, registration.expiresAt, false};
  entry.target = target;
  entry.createdAt = now;
  entry.order = ++nextOrder_;
  entry.tunnel = makeTunnel(previewId, validated, registration.expiresAt);
  entry.devServer = std::move(devServer);
  entry.expiry = makeExpiryTimer(previewId, registration.expiresAt);
  std::shared_ptr<PreviewTunnel> tunnel = entry.tunnel;
  entries_[previewId] = std::move(entry);
  return tunnel;
}

Artifact PreviewManager::artifactOf(const Registration &registration,
                                    const PreviewOrigin &validated, WallTime now) {
  Artifact artifact;
  artifact.id = registration.previewId;
  artifact.kind = ArtifactKind::preview;
  artifact.title = registration.title;
  artifact.createdAt = ProtocolJSON::timestamp(now);
  if (validated.kind == PreviewOrigin::Kind::port ||
      validated.kind == PreviewOrigin::Kind::command) {
    artifact.port = validated.port;
  }
  artifact.expiresAt = registration.expiresAtText;
  return artifact;
}

} // namespace kestro
