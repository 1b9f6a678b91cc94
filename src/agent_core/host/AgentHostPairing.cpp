// Pairing a phone: an invite into the existing group, or a fresh registration with an offer key.
// Every step re-checks after each wait that its pairing is still the current one; a pairing that
// was superseded (revoked, unpaired, the relay switched, shutdown) drops its results, except that
// a registration it made is revoked at the relay.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kestro {
namespace {

// Revokes a registration nobody is going to use; a failure is of no interest.
Awaitable<void> revokeQuietly(RelayAPI api, RelayCredentials credentials) {
  // A cancellation thrown as boost::system::system_error is a std::exception too, so it is
  // swallowed here as well and the caller simply goes on to its own return.
  try {
    co_await api.revoke(credentials);
  } catch (const std::exception &) {
  }
}

} // namespace

// Rethrows the stored exception to pick the text by its type. The pointer must not be null, since
// std::rethrow_exception has no defined result then; callers pass what they captured in a handler.
std::string AgentHost::describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RelayAPIError &error) {
    // The relay's status and answer, as the relay gave them.
    return error.what();
  } catch (...) {
    return describeForUser(failure);
  }
}

// The answer holds only until the next co_await, so callers ask again after each one. Each pairing
// keeps the number it was given: if it took 5 and something has since raised pairingGeneration_ to
// 6, the comparison fails and the pairing is stale.
bool AgentHost::pairingIsCurrent(std::int64_t generation) const {
  return state_->isReady.get() && !state_->isShuttingDown.get() && generation == pairingGeneration_;
}

Awaitable<void> AgentHost::beginPairing() {
  auto self = shared_from_this();
  if (!state_->isReady.get() || isPairing_.get()) {
    co_return;
  }
  // Set with no wait after the check above, so a second call that arrives while the relay is being
  // asked returns at once and does not raise the generation under the first.
  isPairing_.set(true);
  const std::int64_t generation = ++pairingGeneration_;
  try {
    if (auto relayURL = settings_->relayURL()) {
      state_->lastError.set(std::nullopt);
      // Stays true when there are no credentials, so an unpaired host goes straight to
      // registration. With credentials the invite decides: only registerAgain leads on to
      // registerFresh, while offered and abandoned both end the pairing here.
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
    // Reached after a success, a reported error and a cancellation alike, because the handler
    // above falls through to this check.
    isPairing_.set(false);
  }
}

// Tells the caller what is left to do. With offered, the invite is already published; with
// registerAgain, the existing group cannot be used. With abandoned there is nothing more to do:
// either the pairing was superseded or lastError already holds the reason.
Awaitable<AgentHost::InviteOutcome> AgentHost::offerInvite(RelayCredentials credentials,
                                                           std::int64_t generation) {
  auto self = shared_from_this();
  if (!credentials.key()) {
    log_.info("本机没有组密钥（3.0 之前的配对），重新登记");
    co_return InviteOutcome::registerAgain;
  }
  RelayAPI api = dependencies_.api(credentials.relayURL);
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
    pairing_.set(
        PairingOffer{PairingOffer::Kind::joinExisting, response->code, response->expiresAt});
    // Makes pairingStage() report claimed instead of awaitingClaim: the group and its credentials
    // stay as they are, and the invite only adds to it.
    hasBeenClaimed_.set(true);
    co_return InviteOutcome::offered;
  }
  // Tested before the generation and the error texts, so that a cancelled request travels up to
  // beginPairing and is not shown to the user as a failed invite.
  if (isCancellation(failure)) {
    std::rethrow_exception(failure);
  }
  if (!pairingIsCurrent(generation)) {
    co_return InviteOutcome::abandoned;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const RelayAPIError &error) {
    // Statuses 409 and 401 turn into a new registration without an error for the user. Another
    // status, say 500, leaves this handler normally and reaches the general failure text below.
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
  co_return InviteOutcome::abandoned;
}

// Closes the old session, registers, saves, and only then publishes and connects. Because
// state_->credentials is replaced after the save has succeeded, a failure in either step leaves
// the old credentials in place for failRegistration to reconnect with.
Awaitable<void> AgentHost::registerFresh(std::string relayURL, std::int64_t generation) {
  auto self = shared_from_this();
  const std::optional<RelayCredentials> previous = state_->credentials.get();

  // Nothing the old session still reports is applied from here on.
  auto old = std::exchange(relay_, nullptr);
  // Raised before the wait for the old session's shutdown, so reports that arrive during that wait
  // already count as outdated.
  ++relayGeneration_;
  if (old) {
    co_await old->shutdown();
  }
  if (!pairingIsCurrent(generation)) {
    co_return;
  }

  RelayAPI api = dependencies_.api(relayURL);
  std::optional<AgentRegisterResponse> response;
  std::exception_ptr failure;
  try {
    response = co_await api.registerAgent();
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a handler, and failRegistration
    // has to be awaited.
    failure = std::current_exception();
  }
  if (!response) {
    if (isCancellation(failure)) {
      std::rethrow_exception(failure);
    }
    // Nothing was registered, so failRegistration is told that there is nothing to revoke.
    const std::optional<RelayCredentials> none;
    co_await failRegistration(failure, previous, none, relayURL, generation);
    co_return;
  }

  RelayCredentials base;
  base.relayURL = relayURL;
  base.agentId = response->agentId;
  base.agentToken = response->agentToken;
  const RelayCredentials fresh = base.withNewOfferKey();
  // The relay knows the registration from here on, so both early exits before the save revoke it
  // instead of leaving it behind.
  if (!pairingIsCurrent(generation)) {
    co_await revokeQuietly(api, fresh);
    co_return;
  }
  store_->setAgentId(fresh.agentId);
  if (!pairingIsCurrent(generation)) {
    co_await revokeQuietly(api, fresh);
    co_return;
  }
  try {
    dependencies_.saveCredentials(fresh);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Unlike the failure above, this one comes after the relay has accepted the registration, so
    // it is handed over to be revoked.
    const std::optional<RelayCredentials> registered = fresh;
    co_await failRegistration(failure, previous, registered, relayURL, generation);
    co_return;
  }

  pairing_.set(PairingOffer{PairingOffer::Kind::newPair, response->code, response->expiresAt});
  setCredentials(fresh);
  co_await configureSystemPermissionInspection();
  co_await configureRemoteControlAutoStart();
  // The two waits above give another step time to replace the credentials. Connecting regardless
  // would put a session for this registration over the one that step set up, so both the
  // generation and the stored value must still match.
  if (pairingIsCurrent(generation) && state_->credentials.get() == std::optional(fresh)) {
    // The stage becomes awaitingClaim, and the phones of the previous group are cleared before
    // polling fills the lists for the new one.
    hasBeenClaimed_.set(false);
    devices_.set({});
    pairedClients_.set({});
    connect(fresh);
    startDevicePolling();
  }
}

// Has two independent halves. The error text and the return to the previous registration apply
// only while the pairing is current; the revocation of a fresh registration runs even when it was
// superseded. Without a previous registration the store's agent id becomes empty and nothing is
// connected.
Awaitable<void> AgentHost::failRegistration(std::exception_ptr failure,
                                            std::optional<RelayCredentials> previous,
                                            std::optional<RelayCredentials> fresh,
                                            std::string relayURL, std::int64_t generation) {
  auto self = shared_from_this();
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
    store_->setAgentId(previous ? previous->agentId : "");
    // registerFresh has already shut the old session down, so going back means opening a new one
    // with the old credentials.
    if (pairingIsCurrent(generation) && previous) {
      connect(*previous);
    }
  }
  // Comes after the reconnect, so waiting for the relay's answer does not delay the old pairing's
  // return.
  if (fresh) {
    RelayAPI api = dependencies_.api(relayURL);
    co_await revokeQuietly(api, *fresh);
  }
}

// Uses the credentials and relay setting at the time of the call, not those from when the offer
// was made.
std::string AgentHost::pairingPayload(const PairingOffer &offer) const {
  return offer.link(state_->credentials.get(), settings_->relayURLString.get());
}

// Empty in two cases: the host has no credentials, or it has credentials that carry no key, the
// same case in which offerInvite asks for a new registration.
std::optional<std::string> AgentHost::keyFingerprint() const {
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

// Credentials are tested first, so a claim flag left at true still gives idle once they are gone.
PairingStage AgentHost::pairingStage() const {
  if (!state_->credentials.get()) {
    return PairingStage::idle;
  }
  return hasBeenClaimed_.get() ? PairingStage::claimed : PairingStage::awaitingClaim;
}

} // namespace kestro
