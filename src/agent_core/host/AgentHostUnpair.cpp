// Ending the pairing on request, and moving to another relay.

#include "agent_core/host/AgentHost.hpp"

#include "util/Text.hpp"

namespace kestro {
namespace {

// After the local state is cleared: the old session ends, then the relay is asked to revoke the
// pairing with the credentials just forgotten. Nothing of this touches the host, and a failure
// changes nothing.
Awaitable<void> endAtRelay(std::shared_ptr<RelayClient> relay,
                           std::optional<RelayCredentials> credentials,
                           AgentHostDependencies::APIFactory api) {
  if (relay) {
    co_await relay->shutdown();
  }
  if (credentials) {
    RelayAPI client = api(credentials->relayURL);
    try {
      co_await client.revoke(*credentials);
    } catch (const std::exception &) {
    }
  }
}

} // namespace

void AgentHost::unpair() {
  if (!isReady_.get()) {
    return;
  }
  ++pairingGeneration_;
  isPairing_.set(false);
  const std::optional<RelayCredentials> credentials = credentials_.get();
  std::shared_ptr<RelayClient> relay = std::exchange(relay_, nullptr);
  ++relayGeneration_;
  stopAllSharing();
  spawn("unpair at relay", endAtRelay(relay, credentials, dependencies_.api));

  stopDevicePolling();
  dependencies_.deleteCredentials();
  setCredentials(std::nullopt);
  reconfigureForPairing();
  pairing_.set(std::nullopt);
  hasBeenClaimed_.set(false);
  connectionState_.set(RelayConnectionState::disconnected());
  lastError_.set(std::nullopt);
  store_->setAgentId("");
}

void AgentHost::switchRelay(const std::string &url) {
  if (!isReady_.get()) {
    return;
  }
  const auto active = activeRelayURL();
  if (!active || *active != url) {
    if (credentials_.get() || isPairing_.get()) {
      unpair();
    }
  }
  settings_->relayURLString.set(url);
  settings_->persist();
}

std::optional<std::string> AgentHost::activeRelayURL() const {
  if (auto current = credentials_.get()) {
    return current->relayURL;
  }
  return settings_->relayURL();
}

bool AgentHost::showsDeveloperOptions() const {
  if (settings_->developerMode.get()) {
    return true;
  }
  const auto active = activeRelayURL();
  return !active || !RelayEnvironment::fromURL(*active).isProduction();
}

void AgentHost::reportError(std::string message) { lastError_.set(std::move(message)); }

} // namespace kestro
