#pragma once

// This computer's pairing with phones. It owns the offer a phone scans (a new pair, or an invite
// into the existing group) and whether a phone has claimed it, the pairing generation, the phones
// of the group as the relay lists them with their 30-second poll and the removal of one, and the
// end of the pairing here (on request, or when the relay revoked it) with the move to another
// relay. The credentials, the relay session and what follows a change of credentials stay with
// the host, which this object reaches through `HostSide`.
//
//   auto pairing = PhonePairing::make(mainExecutor, configuration);
//   co_await pairing->beginPairing();        // outcome in offer(), credentials and lastError
//   pairing->unpair();                       // forgets it here, revokes it at the relay
//   co_await pairing->endTasks();            // at the host's shutdown
//
// A serialised object on the main context. Every pairing step re-checks after each wait that its
// pairing is still the current one: one that was superseded (unpaired, revoked, the relay
// switched, shutdown) drops its results, except that a registration it made is revoked at the
// relay. A late answer never overwrites newer state: what a poll or a removal publishes is
// dropped once the host shuts down or its credentials changed meanwhile, and a poll's answer is
// dropped once the answer of a later poll, or a removal, was applied.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/host/AgentHostState.hpp"
#include "agent_core/host/PairedPhones.hpp"
#include "agent_core/host/PairingOffer.hpp"
#include "agent_core/relay/RelayAPI.hpp"
#include "agent_core/settings/AgentSettings.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/Observable.hpp"
#include "async/ObservableView.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class RelayClient;

class PhonePairing : public std::enable_shared_from_this<PhonePairing> {
public:
  using APIFactory = std::function<RelayAPI(const std::string &relayURL)>;

  // What the pairing asks of the host.
  struct HostSide {
    // Sets the credentials and runs what follows from them.
    std::function<void(std::optional<RelayCredentials>)> setCredentials;
    // Brings what depends on the pairing (permission inspection, remote-control auto start) in
    // line with the credentials.
    std::function<Awaitable<void>()> configureForPairing;
    // Takes the relay session from the host: nothing it reports is applied from then on.
    std::function<std::shared_ptr<RelayClient>()> detachRelay;
    // Opens a new relay session with these credentials.
    std::function<void(const RelayCredentials &)> connect;
    // Ends everything shared with the phones.
    std::function<void()> stopAllSharing;
    // A phone is seen paired while the relay session still waits for the claim: it may try
    // again at once.
    std::function<void()> claimSeen;
  };

  struct Configuration {
    std::shared_ptr<AgentHostState> state;
    // The relay address (when unpaired), developer mode.
    std::shared_ptr<AgentSettings> settings;
    // Makes the relay HTTP client of a relay base URL.
    APIFactory api;
    // Stores the credentials; throws when it cannot.
    std::function<void(const RelayCredentials &)> saveCredentials;
    // Forgets the stored credentials; never fails.
    std::function<void()> deleteCredentials;
    // Stamps the agent id on the task store's records ("" when unpaired).
    std::function<void(const std::string &)> setAgentId;
    std::shared_ptr<Clock> clock;
    HostSide host;
  };

  static constexpr Duration devicePollInterval = std::chrono::seconds(30);

  static std::shared_ptr<PhonePairing> make(Executor executor, Configuration configuration);

  PhonePairing(const PhonePairing &) = delete;
  PhonePairing &operator=(const PhonePairing &) = delete;

  // ---- the offer --------------------------------------------------------------------------------
  // Offers a pairing: an invite into the existing group when this computer holds its pair key,
  // otherwise a fresh registration whose offer key the claiming phone seals the pair key to.
  // Does nothing before the host is ready or while a pairing runs. Outcomes show in `offer`, the
  // credentials, the relay session and the last error; never throws.
  Awaitable<void> beginPairing();
  ObservableView<std::optional<PairingOffer>> offer() const { return ObservableView(offer_); }
  ObservableView<bool> isPairing() const { return ObservableView(isPairing_); }
  // Whether a phone has claimed the offer.
  ObservableView<bool> hasBeenClaimed() const { return ObservableView(hasBeenClaimed_); }
  // The link of an offer with the current credentials (never logged: a join link holds the key).
  std::string pairingPayload(const PairingOffer &offer) const;
  // The fingerprint of the pair key; none without a 32-byte pair key.
  std::optional<std::string> keyFingerprint() const;
  PairingStage pairingStage() const;

  // ---- what the host tells it -------------------------------------------------------------------
  // The relay session connected: the first connection after an offer means a phone took it, and
  // that phone is listed at once rather than at the next poll.
  void relayConnected();
  // The host started from stored credentials: a pair key among them came from a phone that
  // claimed the pairing, so it counts as claimed before the relay answers; the first connection
  // still lists the phones at once.
  void credentialsLoaded(const RelayCredentials &credentials);
  // (Re)starts the poll of the phones: one now, then every 30 s.
  void startPolling();
  // A pairing under way drops its results from now on.
  void supersede();
  // Forgets the pairing here: a pairing under way is superseded, the poll ends and both phone
  // lists empty, the stored and the current credentials go, what depends on the pairing is
  // configured again, and no offer is shown or claimed. Stored credentials that cannot be
  // deleted are logged and the rest is done all the same.
  void forget();
  // Ends the poll at shutdown; the lists stay as they are.
  void cancelPolling();
  // Cancels whatever this object still runs and waits for it; the host's last step.
  Awaitable<void> endTasks();

  // ---- the phones -------------------------------------------------------------------------------
  // One poll of the phones now; returns when it is done.
  Awaitable<void> refreshDevices();
  ObservableView<std::vector<PairedDevice>> devices() const { return ObservableView(devices_); }
  ObservableView<std::vector<PairedClient>> pairedClients() const {
    return ObservableView(pairedClients_);
  }
  // The phone whose removal runs.
  ObservableView<std::optional<std::string>> removingClientId() const {
    return ObservableView(removingClientId_);
  }
  std::vector<PairedPhone> pairedPhones() const;
  std::vector<PairedDevice> unassignedDevices() const;
  // Removes one phone from the pair; nothing on success, else the user's text of the failure:
  // also when the computer is not paired, another removal runs, or the relay knows no phone of
  // that id.
  Awaitable<std::optional<std::string>> removeClient(std::string id);

  // ---- unpairing and the relay switch -----------------------------------------------------------
  // Forgets the pairing here at once and asks the relay, in the background, to revoke it. Does
  // nothing before the host is ready. Stored credentials that cannot be deleted (every start
  // would be paired again) change nothing: the failure of the deletion is thrown.
  void unpair();
  // Stores a new relay address, then unpairs when this computer is paired to (or pairing with)
  // another relay. Does nothing before the host is ready. An address that cannot be stored
  // changes nothing and its SettingsSaveError is thrown; so is the failure of the unpairing.
  void switchRelay(const std::string &url);
  // The relay of the credentials, else the settings' relay when it is a usable URL.
  std::optional<std::string> activeRelayURL() const;
  bool showsDeveloperOptions() const;

private:
  // `forget` but for the stored credentials, which the caller has deleted.
  void forgetHeld();
  PhonePairing(Executor executor, Configuration configuration);

  enum class InviteOutcome { offered, registerAgain, abandoned };
  bool pairingIsCurrent(std::int64_t generation) const;
  Awaitable<InviteOutcome> offerInvite(RelayCredentials credentials, std::int64_t generation);
  Awaitable<void> registerFresh(std::string relayURL, std::int64_t generation);
  Awaitable<void> failRegistration(std::exception_ptr failure,
                                   std::optional<RelayCredentials> previous,
                                   std::optional<RelayCredentials> fresh, std::string relayURL,
                                   std::int64_t generation);
  Awaitable<void> pollDevices();
  // Cancels the poll and empties both lists.
  void stopPolling();

  Executor executor_;
  std::shared_ptr<AgentHostState> state_;
  std::shared_ptr<AgentSettings> settings_;
  APIFactory api_;
  std::function<void(const RelayCredentials &)> saveCredentials_;
  std::function<void()> deleteCredentials_;
  std::function<void(const std::string &)> setAgentId_;
  std::shared_ptr<Clock> clock_;
  HostSide host_;
  PlatformLogger log_;

  Observable<std::optional<PairingOffer>> offer_;
  Observable<bool> isPairing_{false};
  Observable<bool> hasBeenClaimed_{false};
  // The next connection starts the poll again, as a first claim does.
  bool pollAtConnection_ = false;
  // Steps of a superseded pairing drop their results.
  std::int64_t generation_ = 0;

  Observable<std::vector<PairedDevice>> devices_;
  Observable<std::vector<PairedClient>> pairedClients_;
  // The ticket of the last poll begun, and of the newest state of both lists: a poll's answer is
  // applied only when nothing newer was (two polls may be in flight and end in either order).
  std::uint64_t lastPollTicket_ = 0;
  std::uint64_t listsTicket_ = 0;
  Observable<std::optional<std::string>> removingClientId_;
  TaskHandle pollTask_;

  TaskScope tasks_;
};

} // namespace kestro
