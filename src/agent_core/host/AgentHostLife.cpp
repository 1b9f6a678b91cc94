// The host's two sequences: bringing a built host into service, and taking it apart before the
// daemon exits.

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
  sharing_->launchToolServer();
  sharing_->startSharingMaintenance();
  sharing_->startInboxCleanup();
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
    connectors_->syncConnectors();
    co_return;
  case CredentialLoad::Kind::protocolUpgraded:
    state_->lastError.set(std::string("协议已升级，请重新配对"));
    state_->isReady.set(true);
    connectors_->syncConnectors();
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
  pairing_->credentialsLoaded(loaded);
  co_await configureSystemPermissionInspection();
  co_await sharing_->configureRemoteControlAutoStart();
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
  connectors_->syncConnectors();
}

// ---- shutdown -----------------------------------------------------------------------------------
//
// Taking the host apart before the daemon exits. The steps run strictly one after the other in
// this order; each call into a serialised object is awaited before the next step. A service the
// host does not have is skipped without a word.

Awaitable<void> AgentHost::shutdown() {
  auto self = shared_from_this();

  // Everything that starts new work looks at this flag first, and work already under way looks
  // again after each wait.
  state_->isShuttingDown.set(true);

  // The archives go to disk before any step that may take long: the daemon gives shutdown a few
  // seconds and then exits without waiting, and pending saves must not be lost with it.
  store_->flushArtifacts();

  // With the flag set both only withdraw: no inspector, no remote-control probe or trigger.
  co_await configureSystemPermissionInspection();
  co_await sharing_->configureRemoteControlAutoStart();

  state_->isReady.set(false);
  // A pairing under way and every later report of the current relay session are outdated now.
  pairing_->supersede();
  ++relayGeneration_;

  // Agents started from now on get no task tools.
  toolsConfiguration_->set(std::nullopt);

  // The upkeep loops end, then everything shared with the phones: previews and their artifacts,
  // the workspace with its terminals, and the tool server.
  co_await sharing_->shutdown();

  // Phone commands end before the connectors: those still running are cancelled and answered,
  // and one that arrives later is refused. A stopped connector would still take a start or a
  // turn, and the agent program it ran would outlive the daemon.
  co_await dispatcher_->shutdown();

  // The ACP hub, the Claude hook server and every connector and observer, each after its last
  // transition; the run rule is false now, so no start task brings one up again.
  co_await connectors_->shutdown();

  pairing_->cancelPolling();
  if (auto relay = std::exchange(relay_, nullptr)) {
    co_await relay->shutdown();
  }

  // What the steps above left pending (artifacts of ended previews, say) is written too.
  store_->flushArtifacts();

  // Last, whatever the host and its parts still run is cancelled and waited for.
  co_await tasks_.shutdown();
  co_await sharing_->endTasks();
  co_await connectors_->endTasks();
  co_await pairing_->endTasks();
}

} // namespace kestro
