// The host's one relay session: building it from the credentials, and applying what it reports
// (connection states, a pair id from the relay, a pair key from a key envelope) to the host.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/post.hpp>

#include "connector_kit/dispatch/CommandFailure.hpp"
#include "platform/PlatformTexts.hpp"

namespace kestro {

void AgentHost::connect(const RelayCredentials &credentials) {
  if (state_->isShuttingDown.get()) {
    return;
  }
  if (auto old = std::exchange(relay_, nullptr)) {
    spawn("relay stop", [old]() -> Awaitable<void> { co_await old->shutdown(); });
  }
  const std::int64_t generation = ++relayGeneration_;

  // The client's reports hop to the main context and reach the host only while it lives; a
  // report of a client that has since been replaced carries an outdated generation.
  std::weak_ptr<AgentHost> weak = weak_from_this();
  Executor main = executor_;
  const AgentHostDependencies::RelayTiming &timing = dependencies_.relayTiming;

  RelayClient::Configuration configuration;
  configuration.credentials = credentials;
  configuration.transport = dependencies_.transport();
  configuration.snapshotProvider = [store = store_]() -> Awaitable<Snapshot> {
    co_return store->snapshot();
  };
  configuration.commandHandler = [dispatcher = dispatcher_, weak](Command command) {
    return dispatchUnlessStopping(dispatcher, weak, std::move(command));
  };
  configuration.events = [store = store_] { return RelayClient::EventStream(store->events()); };
  configuration.stateObserver = [weak, main, generation](const RelayConnectionState &state) {
    boost::asio::post(main, [weak, state, generation] {
      if (auto host = weak.lock()) {
        host->handle(state, generation);
      }
    });
  };
  configuration.onPairId = [weak, main, credentials, generation](const std::string &pairId) {
    boost::asio::post(main, [weak, pairId, credentials, generation] {
      if (auto host = weak.lock()) {
        host->adoptPairId(pairId, credentials, generation);
      }
    });
  };
  configuration.onPairKey = [weak, main, credentials, generation](const PairKey &key) {
    boost::asio::post(main, [weak, key, credentials, generation] {
      if (auto host = weak.lock()) {
        host->adoptPairKey(key, credentials, generation);
      }
    });
  };
  configuration.pingInterval = timing.pingInterval;
  configuration.initialBackoff = timing.initialBackoff;
  configuration.maxBackoff = timing.maxBackoff;
  configuration.backoffJitterLow = timing.backoffJitterLow;
  configuration.backoffJitterHigh = timing.backoffJitterHigh;
  configuration.awaitingClaimRetryInterval = timing.awaitingClaimRetryInterval;
  configuration.minClientProtocol = dependencies_.host.minClientProtocol;
  configuration.clock = clock_;
  configuration.commandJournalURL = dependencies_.relayCommandsURL;

  relay_ = RelayClient::make(executor_, std::move(configuration));
  relay_->start();
}

Awaitable<CommandResult>
AgentHost::dispatchUnlessStopping(std::shared_ptr<CommandDispatcher> dispatcher,
                                  std::weak_ptr<AgentHost> weak, Command command) {
  // A command that comes once the host has begun to stop runs nothing: the connectors are being
  // stopped, and an agent it started would outlive the daemon.
  if (auto host = weak.lock(); host && host->state_->isShuttingDown.get()) {
    CommandResult refused;
    refused.commandId = command.id;
    refused.ok = false;
    refused.error = std::string(stoppingText);
    refused.taskId = dispatch::targetTaskId(command);
    refused.finishedAt = ProtocolJSON::timestamp(host->clock_->wallNow());
    co_return refused;
  }
  co_return co_await dispatcher->handle(std::move(command));
}

Awaitable<void> AgentHost::noteTaskStarted(std::weak_ptr<AgentHost> weak, std::string commandId,
                                           std::string taskId, bool promptSent) {
  std::shared_ptr<RelayClient> relay;
  if (auto host = weak.lock()) {
    relay = host->relay_;
  }
  if (relay && promptSent) {
    relay->notePromptSent(commandId, taskId);
  } else if (relay) {
    co_await relay->noteTaskMade(std::move(commandId), std::move(taskId));
  }
}

void AgentHost::handle(const RelayConnectionState &state, std::int64_t generation) {
  if (generation != relayGeneration_) {
    return;
  }
  state_->connectionState.set(state);
  log_.info(LogMessage() << "relay state: " << logPublic(logName(state)));
  if (state.kind() == RelayConnectionState::Kind::revoked) {
    // The relay ended the pairing: it is forgotten here too.
    pairing_->forget();
    // The client has ended its session itself; stopping it also ends its event forwarding.
    if (auto old = std::exchange(relay_, nullptr)) {
      spawn("relay stop", [old]() -> Awaitable<void> { co_await old->shutdown(); });
    }
    state_->lastError.set(std::string("配对已被撤销，请重新配对"));
    sharing_->stopAllSharing();
    store_->setAgentId("");
  } else if (state.kind() == RelayConnectionState::Kind::connected) {
    // A pair key whose save failed is saved again, and its error stays until that works: the
    // connected report follows the key at once, and clearing the error would hide that a
    // restart loses the pairing.
    const auto current = state_->credentials.get();
    if (keyUnsaved_ && keyUnsaved_ != current) {
      keyUnsaved_.reset();
    }
    if (keyUnsaved_ && !storeCredentials(*current, false)) {
      state_->lastError.set(std::string(PlatformTexts::pairKeyNotSaved));
    } else {
      state_->lastError.set(std::nullopt);
    }
    pairing_->relayConnected();
  }
  // A replaced or revoked session stops serving the phone; a connected one serves it again.
  connectors_->syncConnectors();
}

void AgentHost::adoptPairId(const std::string &pairId, const RelayCredentials &built,
                            std::int64_t generation) {
  if (state_->isShuttingDown.get() || generation != relayGeneration_) {
    return;
  }
  auto current = state_->credentials.get();
  if (!current || current->agentId != built.agentId || current->agentToken != built.agentToken ||
      current->pairId == pairId) {
    return;
  }
  current->pairId = pairId;
  setCredentials(current);
  storeCredentials(*current, false);
}

bool AgentHost::storeCredentials(const RelayCredentials &credentials, bool carriesNewKey) {
  try {
    dependencies_.saveCredentials(credentials);
  } catch (const std::exception &failure) {
    if (carriesNewKey || keyUnsaved_) {
      keyUnsaved_ = credentials;
      log_.error(LogMessage() << "保存组密钥失败：" << logPublic(failure.what()));
    } else {
      log_.error(LogMessage() << "保存 pairId 路由提示失败：" << logPublic(failure.what()));
    }
    return false;
  }
  keyUnsaved_.reset();
  return true;
}

void AgentHost::adoptPairKey(const PairKey &key, const RelayCredentials &built,
                             std::int64_t generation) {
  if (state_->isShuttingDown.get() || generation != relayGeneration_) {
    return;
  }
  auto current = state_->credentials.get();
  if (!current || current->agentId != built.agentId || current->agentToken != built.agentToken) {
    return;
  }
  if (current->key() == key) {
    return;
  }
  RelayCredentials updated = current->adopting(key);
  setCredentials(updated);
  // Remote control needs the pair key.
  spawn("remote control configuration", [self = shared_from_this()]() -> Awaitable<void> {
    co_await self->sharing_->configureRemoteControlAutoStart();
  });
  if (!storeCredentials(updated, true)) {
    state_->lastError.set(std::string(PlatformTexts::pairKeyNotSaved));
  }
}

std::shared_ptr<RelayClient> AgentHost::detachRelay() {
  auto old = std::exchange(relay_, nullptr);
  ++relayGeneration_;
  return old;
}

std::string AgentHost::statusText() const {
  return std::string(relayStatusText(state_->connectionState.get(), isPaired()));
}

} // namespace kestro
