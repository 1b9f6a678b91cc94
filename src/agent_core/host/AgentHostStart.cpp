// Bringing a built host into service.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kestro {

namespace {

// The user's text when the stored credentials exist but cannot be read.
std::string unreadableCredentialsText(const std::string &reason) {
  return "无法读取已有配对凭据（" + reason + "），现有配对未被修改。修好权限后重启 kestro。";
}

} // namespace

Awaitable<void> AgentHost::start() {
  auto self = shared_from_this();
  if (started_ || state_->isShuttingDown.get()) {
    co_return;
  }
  started_ = true;
  // The local services that need no relay.
  startToolServer();
  startSharingMaintenance();
  startInboxCleanup();
  connectors_->startObserving();
  connectors_->startAcp();

  // The stored credentials are read (and decrypted) on the pool, never on the main context.
  auto job = [loader = credentialLoader_]() -> CredentialLoad {
    try {
      return loader();
    } catch (...) {
      return CredentialLoad::failed(describeForUser(std::current_exception()));
    }
  };
  std::optional<CredentialLoad> load;
  try {
    load = co_await runBlocking(std::move(job));
  } catch (const boost::system::system_error &) {
    // Cancelled while the loader ran: nothing more to do.
    co_return;
  }
  if (state_->isShuttingDown.get()) {
    co_return;
  }

  switch (load->kind()) {
  case CredentialLoad::Kind::failed:
    state_->lastError.set(unreadableCredentialsText(load->failure()));
    started_ = false;
    co_return;
  case CredentialLoad::Kind::unpaired:
    state_->isReady.set(true);
    syncCodexConnector();
    co_return;
  case CredentialLoad::Kind::protocolUpgraded:
    state_->lastError.set(std::string("协议已升级，请重新配对"));
    state_->isReady.set(true);
    syncCodexConnector();
    co_return;
  case CredentialLoad::Kind::credentials:
    break;
  }

  const RelayCredentials loaded = *load->credentials();
  store_->setAgentId(loaded.agentId);
  if (state_->isShuttingDown.get()) {
    co_return;
  }
  setCredentials(loaded);
  co_await configureSystemPermissionInspection();
  co_await configureRemoteControlAutoStart();
  if (state_->isShuttingDown.get()) {
    co_return;
  }
  // A pairing, an unpairing or a relay switch may have replaced the credentials meanwhile; the
  // step that did so owns the relay session then.
  if (state_->credentials.get() != std::optional<RelayCredentials>(loaded)) {
    co_return;
  }
  connect(loaded);
  pairing_->startPolling();
  state_->isReady.set(true);
  syncCodexConnector();
}

} // namespace kestro
