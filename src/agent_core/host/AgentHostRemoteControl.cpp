// Remote control started by the host itself: when a task waits for input while a password
// prompt on this computer waits to be filled, the task store calls the trigger installed here,
// which shares the computer's screen with the phone for that task.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/post.hpp>

namespace kestro {

bool AgentHost::remoteControlAllowed(bool checkCapability) const {
  if (state_->isShuttingDown.get() || !workspace_) {
    return false;
  }
  const auto &capabilities = dependencies_.host.capabilities;
  if (checkCapability && capabilities && !capabilities->supportsRemoteControl()) {
    return false;
  }
  const auto credentials = state_->credentials.get();
  return credentials && credentials->key().has_value();
}

Awaitable<void> AgentHost::configureRemoteControlAutoStart() {
  auto self = shared_from_this();
  const std::int64_t generation = ++remoteControlAutoStartGeneration_;
  if (remoteControlAllowed(true)) {
    // On: the trigger before the probe, so the store never answers "password prompt" without
    // being able to act on it.
    std::weak_ptr<AgentHost> weak = weak_from_this();
    Executor main = executor_;
    store_->setRemoteControlTrigger([weak, main](const std::string &taskId) {
      boost::asio::post(main, [weak, taskId] {
        if (auto host = weak.lock()) {
          host->spawn("remote control auto start", [host, taskId]() -> Awaitable<void> {
            co_await host->autoStartRemoteControl(taskId);
          });
        }
      });
    });
    if (remoteControlAutoStartGeneration_ != generation) {
      co_return;
    }
    store_->setRemoteControlProbe(dependencies_.secureInputWaiting);
  } else {
    // Off: the probe before the trigger.
    store_->setRemoteControlProbe(nullptr);
    if (remoteControlAutoStartGeneration_ != generation) {
      co_return;
    }
    store_->setRemoteControlTrigger(nullptr);
  }
}

Awaitable<void> AgentHost::autoStartRemoteControl(std::string taskId) {
  auto self = shared_from_this();
  if (!remoteControlAllowed(false)) {
    co_return;
  }
  auto workspace = workspace_;
  Artifact artifact;
  try {
    std::optional<std::string> title{std::string(remoteControlTitle)};
    artifact = co_await workspace->start(taskId, std::move(title));
  } catch (...) {
    log_.error(LogMessage() << "自动开启远程操作失败："
                            << logPublic(describeForUser(std::current_exception())));
    co_return;
  }
  store_->addArtifact(taskId, std::move(artifact), std::nullopt);
  co_await refreshSharing();
}

} // namespace kestro
