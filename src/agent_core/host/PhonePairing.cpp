/*
 * Runs the pairing as coroutines that publish to observables and reach the host through callbacks.
 * beginPairing tries an invite with the held credentials and goes on to registerFresh when that
 * asks for it; both carry the generation they began under, so one increment in supersede makes
 * everything in flight stale. The phone lists have a guard of their own, poll tickets plus a
 * comparison of credentials. Giving up a pairing ends in forgetHeld, while the farewell to the
 * relay runs as a background task in tasks_.
 */
#include "agent_core/host/PhonePairing.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agent_core/relay/RelayClient.hpp"
#include "async/Async.hpp"

namespace kestro {
namespace {

// Revokes a registration nobody is going to use; a failure is of no interest.
Awaitable<void> revokeQuietly(RelayAPI api, RelayCredentials credentials) {
  try {
    co_await api.revoke(credentials);
  } catch (const std::exception &) {
  }
}

// After the local state is cleared: the old session ends, then the relay is asked to revoke the
// pairing with the credentials just forgotten. Nothing of this touches the host, and a failure
// changes nothing.
Awaitable<void> endAtRelay(std::shared_ptr<RelayClient> relay,
                           std::optional<RelayCredentials> credentials,
                           PhonePairing::APIFactory api) {
  // Both the session and the credentials arrive as the task's own values, because unpair clears
  // the current ones right after spawning it.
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

// The text that follows "配对失败：" and its kin: the relay's status and answer for a refusal by
// the relay, the user text of any other failure.
std::string describeFailure(std::exception_ptr failure) {
  // Rethrowing is how the type behind the pointer is recovered. The pointer must not be null, so
  // call this only with a captured exception.
  try {
    std::rethrow_exception(failure);
  } catch (const RelayAPIError &error) {
    // The relay's status and answer, as the relay gave them.
    return error.what();
  } catch (...) {
    return describeForUser(failure);
  }
}

} // namespace

// The constructor is private and out of reach for std::make_shared, hence the plain new. Shared
// ownership is required: the coroutines call shared_from_this.
std::shared_ptr<PhonePairing> PhonePairing::make(Executor executor, Configuration configuration) {
  return std::shared_ptr<PhonePairing>(
      new PhonePairing(std::move(executor), std::move(configuration)));
}

PhonePairing::PhonePairing(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), state_(std::move(configuration.state)),
      settings_(std::move(configuration.settings)), api_(std::move(configuration.api)),
      saveCredentials_(std::move(configuration.saveCredentials)),
      deleteCredentials_(std::move(configuration.deleteCredentials)),
      setAgentId_(std::move(configuration.setAgentId)), clock_(std::move(configuration.clock)),
      host_(std::move(configuration.host)), log_(PlatformLogger::agent("model")) {}

// ---- the offer ----------------------------------------------------------------------------------

bool PhonePairing::pairingIsCurrent(std::int64_t generation) const {
  // A pairing begun as generation 3 is stale once supersede has moved the counter to 4, even if
  // the host is still ready.
  return state_->isReady.get() && !state_->isShuttingDown.get() && generation == generation_;
}

Awaitable<void> PhonePairing::beginPairing() {
  // Keeps the object alive while the coroutine is suspended; the other member coroutines do the
  // same.
  auto self = shared_from_this();
  if (!state_->isReady.get() || isPairing_.get()) {
    co_return;
  }
  isPairing_.set(true);
  const std::int64_t generation = ++generation_;
  try {
    if (auto relayURL = settings_->relayURL()) {
      state_->lastError.set(std::nullopt);
      // Stays true without credentials, which leads straight to a registration. With credentials,
      // the outcome of the invite decides.
      bool registerAgain = true;
      if (auto current = state_->credentials.get()) {
        const InviteOutcome outcome = co_await offerInvite(*current, generation);
        registerAgain = outcome == InviteOutcome::registerAgain;
      }
      if (registerAgain && pairingIsCurrent(generation)) {
        co_await registerFresh(*relayURL, generation);
      }
    } else {
      state_->lastError.set(std::string("Relay 地址无效"));
    }
  } catch (const std::exception &) {
    // Only a cancelled caller gets here; the pairing simply ends.
  }
  // A superseded pairing leaves the flag to the step that superseded it.
  if (pairingIsCurrent(generation)) {
    // Suppose pairing 5 is superseded (6) and the user starts pairing 7, which sets the flag
    // again. If 5 cleared it on its way out, another call would pass the check at the top while 7
    // is still running.
    isPairing_.set(false);
  }
}

Awaitable<PhonePairing::InviteOutcome> PhonePairing::offerInvite(RelayCredentials credentials,
                                                                 std::int64_t generation) {
  auto self = shared_from_this();
  // A join link has to carry the pair key, so an invite without one would not let a phone into the
  // group.
  if (!credentials.key()) {
    log_.info("本机没有组密钥（3.0 之前的配对），重新登记");
    co_return InviteOutcome::registerAgain;
  }
  RelayAPI api = api_(credentials.relayURL);
  std::optional<AgentInviteResponse> response;
  std::exception_ptr failure;
  try {
    response = co_await api.invite(credentials);
  } catch (...) {
    failure = std::current_exception();
  }
  if (response) {
    if (!pairingIsCurrent(generation)) {
      co_return InviteOutcome::abandoned;
    }
    offer_.set(PairingOffer{PairingOffer::Kind::joinExisting, response->code, response->expiresAt});
    // The group already has its key, so this counts as claimed from the start. A later
    // relayConnected therefore does not take the connection for a first claim.
    hasBeenClaimed_.set(true);
    co_return InviteOutcome::offered;
  }
  // Has to come before the failure is interpreted: a cancellation goes up to beginPairing and must
  // not appear as an error text.
  rethrowIfCancelled(failure);
  if (!pairingIsCurrent(generation)) {
    co_return InviteOutcome::abandoned;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const RelayAPIError &error) {
    // Only 409 and 401 lead to a new registration. Any other status, 500 for example, leaves this
    // handler and is reported below.
    if (error.status() == 409) {
      co_return InviteOutcome::registerAgain;
    }
    if (error.status() == 401) {
      log_.info("invite 返回 401，本机已不属于任何组，重新登记");
      co_return InviteOutcome::registerAgain;
    }
  } catch (const ProtocolIncompatibility &incompatible) {
    state_->lastError.set(std::string(incompatibilityText(incompatible.errorCase())));
    co_return InviteOutcome::abandoned;
  } catch (...) {
  }
  const std::string description = describeFailure(failure);
  state_->lastError.set("生成邀请码失败：" + description);
  log_.error(LogMessage() << "invite failed: " << logPrivate(description));
  // abandoned keeps beginPairing from registering afresh, so a passing network failure does not
  // cost the existing pairing.
  co_return InviteOutcome::abandoned;
}

Awaitable<void> PhonePairing::registerFresh(std::string relayURL, std::int64_t generation) {
  auto self = shared_from_this();
  // Copied before anything changes, so that failRegistration can restore the agent id and
  // reconnect with it.
  const std::optional<RelayCredentials> previous = state_->credentials.get();

  // Nothing the old session still reports is applied from here on.
  if (auto old = host_.detachRelay()) {
    co_await old->shutdown();
  }
  if (!pairingIsCurrent(generation)) {
    co_return;
  }

  RelayAPI api = api_(relayURL);
  std::optional<AgentRegisterResponse> response;
  std::exception_ptr failure;
  try {
    response = co_await api.registerAgent();
  } catch (...) {
    // The failure is only stored here, because co_await is not allowed inside a catch handler and
    // failRegistration has to be awaited.
    failure = std::current_exception();
  }
  if (!response) {
    rethrowIfCancelled(failure);
    // The relay issued no registration, so failRegistration gets nothing to revoke.
    const std::optional<RelayCredentials> none;
    co_await failRegistration(failure, previous, none, relayURL, generation);
    co_return;
  }

  RelayCredentials base;
  base.relayURL = relayURL;
  base.agentId = response->agentId;
  base.agentToken = response->agentToken;
  // The offer key becomes part of the credentials: its private half is saved with them, and
  // PairingOffer::link derives pk from it.
  const RelayCredentials fresh = base.withNewOfferKey();
  // The registration exists at the relay by now, so a superseded pairing has to revoke it as well
  // as drop it.
  if (!pairingIsCurrent(generation)) {
    co_await revokeQuietly(api, fresh);
    co_return;
  }
  setAgentId_(fresh.agentId);
  // Checked again although nothing was awaited: setAgentId_ is supplied from outside and may
  // supersede the pairing while it runs.
  if (!pairingIsCurrent(generation)) {
    co_await revokeQuietly(api, fresh);
    co_return;
  }
  // Saving comes before the offer and the current credentials change. If it throws, both are still
  // the old ones and only the agent id has to be put back.
  try {
    saveCredentials_(fresh);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::optional<RelayCredentials> registered = fresh;
    co_await failRegistration(failure, previous, registered, relayURL, generation);
    co_return;
  }

  offer_.set(PairingOffer{PairingOffer::Kind::newPair, response->code, response->expiresAt});
  host_.setCredentials(fresh);
  co_await host_.configureForPairing();
  // The pairing may have been given up during the wait, or the credentials replaced. Without both
  // tests a session could open for a registration that is no longer held.
  if (pairingIsCurrent(generation) && state_->credentials.get() == std::optional(fresh)) {
    // The lists still describe the previous group, so they are emptied before the new session and
    // its poll begin.
    hasBeenClaimed_.set(false);
    devices_.set({});
    pairedClients_.set({});
    host_.connect(fresh);
    startPolling();
  }
}

Awaitable<void> PhonePairing::failRegistration(std::exception_ptr failure,
                                               std::optional<RelayCredentials> previous,
                                               std::optional<RelayCredentials> fresh,
                                               std::string relayURL, std::int64_t generation) {
  auto self = shared_from_this();
  // Only the current pairing may report its failure and restore the old state. The revocation
  // further down happens in either case.
  if (pairingIsCurrent(generation)) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const ProtocolIncompatibility &incompatible) {
      text = std::string(incompatibilityText(incompatible.errorCase()));
    } catch (...) {
      text = "配对失败：" + describeFailure(failure);
    }
    state_->lastError.set(text);
    log_.error(LogMessage() << "pairing failed: " << logPrivate(describeForLog(failure)));
    // Back to the old registration and pair, if there was one.
    setAgentId_(previous ? previous->agentId : "");
    // The setAgentId_ callback may have superseded this pairing, hence the second look before
    // reconnecting.
    if (pairingIsCurrent(generation) && previous) {
      host_.connect(*previous);
    }
  }
  if (fresh) {
    // The registration was made at relayURL, which may differ from the relay of the previous
    // credentials.
    RelayAPI api = api_(relayURL);
    co_await revokeQuietly(api, *fresh);
  }
}

std::string PhonePairing::pairingPayload(const PairingOffer &offer) const {
  return offer.link(state_->credentials.get(), settings_->relayURLString.get());
}

std::optional<std::string> PhonePairing::keyFingerprint() const {
  auto current = state_->credentials.get();
  if (!current) {
    return std::nullopt;
  }
  auto key = current->key();
  if (!key) {
    return std::nullopt;
  }
  return key->fingerprint();
}

PairingStage PhonePairing::pairingStage() const {
  if (!state_->credentials.get()) {
    return PairingStage::idle;
  }
  return hasBeenClaimed_.get() ? PairingStage::claimed : PairingStage::awaitingClaim;
}

// ---- what the host tells it ---------------------------------------------------------------------

void PhonePairing::relayConnected() {
  const bool firstClaim = !hasBeenClaimed_.get();
  // exchange clears the mark as it reads it. After credentialsLoaded with a key, the first
  // connection restarts the poll through this value alone; a later reconnect finds both values
  // false and leaves the running poll to its rhythm.
  const bool firstConnection = std::exchange(pollAtConnection_, false);
  hasBeenClaimed_.set(true);
  if (firstClaim || firstConnection) {
    startPolling();
  }
}

void PhonePairing::credentialsLoaded(const RelayCredentials &credentials) {
  hasBeenClaimed_.set(credentials.key().has_value());
  pollAtConnection_ = true;
}

void PhonePairing::supersede() {
  ++generation_;
  // Cleared at once, so a new beginPairing can start before the superseded one has finished its
  // last wait.
  isPairing_.set(false);
}

void PhonePairing::forget() {
  try {
    deleteCredentials_();
  } catch (...) {
    log_.error(LogMessage() << "stored credentials stay: "
                            << logPublic(describeForUser(std::current_exception())));
  }
  forgetHeld();
}

void PhonePairing::forgetHeld() {
  supersede();
  stopPolling();
  host_.setCredentials(std::nullopt);
  // This function cannot wait, so the configuration runs as a task. The closure holds a copy of
  // the callback and needs no pointer to this object.
  tasks_.spawn(
      executor_,
      [configure = host_.configureForPairing]() -> Awaitable<void> { co_await configure(); },
      "pairing configuration");
  offer_.set(std::nullopt);
  hasBeenClaimed_.set(false);
  pollAtConnection_ = false;
}

void PhonePairing::cancelPolling() { pollTask_.cancel(); }

Awaitable<void> PhonePairing::endTasks() {
  auto self = shared_from_this();
  // This covers the poll, the configuration task of forgetHeld and the relay farewell spawned by
  // unpair, which may thus be cut short.
  co_await tasks_.shutdown();
}

// ---- the phones ---------------------------------------------------------------------------------

void PhonePairing::startPolling() {
  // The previous loop is cancelled first; otherwise each restart would add another one.
  pollTask_.cancel();
  std::weak_ptr<PhonePairing> weak = weak_from_this();
  const Duration interval = devicePollInterval;
  auto clock = clock_;
  auto loop = [weak, interval, clock]() -> Awaitable<void> {
    for (;;) {
      // The strong reference lasts for one poll and is released before the sleep, so the waiting
      // loop does not keep the object alive.
      if (auto pairing = weak.lock()) {
        co_await pairing->pollDevices();
      }
      // A cancelled sleep ends the loop.
      co_await clock->sleepFor(interval);
    }
  };
  // The closure itself is handed over, not the coroutine it returns: the coroutine reads its
  // captures through the closure, which must outlive it.
  pollTask_ = tasks_.spawn(executor_, std::move(loop), "phone poll");
}

void PhonePairing::stopPolling() {
  if (pollTask_) {
    pollTask_.cancel();
    pollTask_ = {};
  }
  devices_.set({});
  pairedClients_.set({});
}

Awaitable<void> PhonePairing::refreshDevices() {
  auto self = shared_from_this();
  co_await pollDevices();
}

Awaitable<void> PhonePairing::pollDevices() {
  auto self = shared_from_this();
  const std::optional<RelayCredentials> used = state_->credentials.get();
  if (!used) {
    co_return;
  }
  // Taken before the wait, so tickets follow the order in which polls begin. If poll 8 answers
  // before poll 7, listsTicket_ is 8 and the answer of 7 is dropped; in the other order both are
  // applied.
  const std::uint64_t ticket = ++lastPollTicket_;
  RelayAPI api = api_(used->relayURL);
  std::optional<AgentDevicesResponse> response;
  try {
    response = co_await api.devices(*used);
  } catch (const boost::system::system_error &error) {
    // A cancellation has to escape, or the loop would carry on. Other failures are logged and the
    // lists keep their contents until a later poll.
    rethrowIfCancelled(error);
    log_.debug(LogMessage() << "devices poll failed: " << error.what());
  } catch (const std::exception &error) {
    log_.debug(LogMessage() << "devices poll failed: " << error.what());
  }
  if (!response || state_->isShuttingDown.get() || state_->credentials.get() != used ||
      ticket <= listsTicket_) {
    co_return;
  }
  listsTicket_ = ticket;
  auto [devices, clients] = openPairedDevices(*response, used->key());
  // Worked out before clients is moved from below. Nothing here sets hasBeenClaimed_, so the
  // callback repeats on later polls until something else does, such as relayConnected.
  const bool claimSeen = !clients.empty() && !hasBeenClaimed_.get();
  devices_.set(std::move(devices));
  pairedClients_.set(std::move(clients));
  // The relay lists a phone of this pairing: the offer was claimed, though the session that waits
  // for it would only learn so at its next retry.
  if (claimSeen && host_.claimSeen) {
    host_.claimSeen();
  }
}

std::vector<PairedPhone> PhonePairing::pairedPhones() const {
  return kestro::pairedPhones(pairedClients_.get(), devices_.get());
}

std::vector<PairedDevice> PhonePairing::unassignedDevices() const {
  std::vector<PairedDevice> out;
  for (const auto &device : devices_.get()) {
    if (!device.clientId) {
      out.push_back(device);
    }
  }
  return out;
}

Awaitable<std::optional<std::string>> PhonePairing::removeClient(std::string id) {
  auto self = shared_from_this();
  const std::optional<RelayCredentials> used = state_->credentials.get();
  if (!used) {
    co_return std::string("这台电脑还没有配对");
  }
  if (removingClientId_.get()) {
    co_return std::string("正在移除另一台手机，稍后再试");
  }
  // No wait lies between the test above and this line, so two removals cannot both get through.
  // Every exit from here on has to clear it, or later removals would be refused.
  removingClientId_.set(id);

  RelayAPI api = api_(used->relayURL);
  std::optional<std::string> refusal;
  // Kept apart from refusal because a cancellation is rethrown, but only after removingClientId_
  // has been cleared.
  std::exception_ptr cancelled;
  try {
    co_await api.removeClient(id, *used);
  } catch (const RelayAPIError &error) {
    if (error.status() == 404) {
      refusal = unknownPhoneText(id);
    } else if (error.status() == 409) {
      refusal = "这是组里最后一台手机，不能单独移除。";
    } else {
      refusal = "移除失败：" + describeFailure(std::current_exception());
    }
  } catch (const boost::system::system_error &error) {
    if (isCancellation(error)) {
      cancelled = std::current_exception();
    } else {
      refusal = "移除失败：" + describeFailure(std::current_exception());
    }
  } catch (...) {
    refusal = "移除失败：" + describeFailure(std::current_exception());
  }
  if (cancelled) {
    removingClientId_.set(std::nullopt);
    std::rethrow_exception(cancelled);
  }
  // When the relay agreed but the credentials have changed meanwhile, refusal is empty and the
  // caller sees success. The lists are left alone, as they no longer belong to the pairing used
  // here.
  if (refusal || state_->isShuttingDown.get() || state_->credentials.get() != used) {
    removingClientId_.set(std::nullopt);
    co_return refusal;
  }

  auto clients = pairedClients_.get();
  std::erase_if(clients, [&](const PairedClient &client) { return client.id == id; });
  auto devices = devices_.get();
  // A device without a clientId never equals the id, so unassigned devices stay listed.
  std::erase_if(devices, [&](const PairedDevice &device) { return device.clientId == id; });
  // A poll begun before the removal may still answer with the phone in it.
  listsTicket_ = ++lastPollTicket_;
  pairedClients_.set(std::move(clients));
  devices_.set(std::move(devices));
  try {
    // The phone is already gone from both lists, so a poll that merely fails does not turn the
    // removal into a failure.
    co_await pollDevices();
  } catch (...) {
    cancelled = std::current_exception();
  }
  removingClientId_.set(std::nullopt);
  if (cancelled) {
    std::rethrow_exception(cancelled);
  }
  co_return std::nullopt;
}

// ---- unpairing and the relay switch -------------------------------------------------------------

void PhonePairing::unpair() {
  if (!state_->isReady.get()) {
    return;
  }
  // The stored credentials go first: while they stay, every start would be paired again, so
  // an unpairing that cannot delete them changes nothing and fails.
  deleteCredentials_();
  // Copied, and the session detached, before forgetHeld clears the credentials; the farewell needs
  // both.
  const std::optional<RelayCredentials> credentials = state_->credentials.get();
  std::shared_ptr<RelayClient> relay = host_.detachRelay();
  host_.stopAllSharing();
  tasks_.spawn(executor_, endAtRelay(relay, credentials, api_), "unpair at relay");

  forgetHeld();
  // The detached session's reports are no longer applied, so the disconnected state has to be set
  // by hand.
  state_->connectionState.set(RelayConnectionState::disconnected());
  state_->lastError.set(std::nullopt);
  setAgentId_("");
}

void PhonePairing::switchRelay(const std::string &url) {
  if (!state_->isReady.get()) {
    return;
  }
  // Read before the settings change: without credentials this falls back to the stored address,
  // which would then already be the new one.
  const auto active = activeRelayURL();
  // Choosing the relay already in use only stores the address again. An unpaired computer with no
  // pairing under way has nothing to leave either.
  const bool leaves =
      (!active || *active != url) && (state_->credentials.get() || isPairing_.get());
  // The new address is stored before the pairing is given up: an address that cannot be stored
  // would be gone at the next start, and the pairing with it for nothing.
  const std::string before = settings_->relayURLString.get();
  settings_->relayURLString.set(url);
  try {
    settings_->persist();
  } catch (const SettingsSaveError &) {
    settings_->relayURLString.set(before);
    throw;
  }
  if (leaves) {
    try {
      unpair();
    } catch (...) {
      // Still paired: the old address stays with the pairing.
      settings_->relayURLString.set(before);
      // A failure to save the old address again is swallowed, so that the throw below passes on
      // the failure of unpair.
      try {
        settings_->persist();
      } catch (const SettingsSaveError &) {
      }
      throw;
    }
  }
}

std::optional<std::string> PhonePairing::activeRelayURL() const {
  if (auto current = state_->credentials.get()) {
    return current->relayURL;
  }
  return settings_->relayURL();
}

bool PhonePairing::showsDeveloperOptions() const {
  if (settings_->developerMode.get()) {
    return true;
  }
  const auto active = activeRelayURL();
  // Without a usable relay address the options are shown, so that one can be entered.
  return !active || !RelayEnvironment::fromURL(*active).isProduction();
}

} // namespace kestro
