#pragma once

// The states of the relay session as the host shows them, and their user texts.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/relay/ProtocolVersion.hpp"

namespace kestro {

class RelayConnectionState {
public:
  enum class Kind {
    // The relay and this computer disagree on the protocol version; retried slowly.
    incompatible,
    // No session, and none is being attempted right now.
    disconnected,
    // A connection attempt is under way.
    connecting,
    // A session is open and its pair key is known.
    connected,
    // The relay refuses the connection until a phone claims the pairing offer.
    awaitingClaim,
    // Another connection of this computer took over; final.
    replaced,
    // The relay no longer accepts this computer or its pairing; final.
    revoked
  };

  static RelayConnectionState incompatible(ProtocolIncompatibility::Case problem) {
    return RelayConnectionState(Kind::incompatible, problem);
  }
  static RelayConnectionState disconnected() { return RelayConnectionState(Kind::disconnected); }
  static RelayConnectionState connecting() { return RelayConnectionState(Kind::connecting); }
  static RelayConnectionState connected() { return RelayConnectionState(Kind::connected); }
  static RelayConnectionState awaitingClaim() { return RelayConnectionState(Kind::awaitingClaim); }
  static RelayConnectionState replaced() { return RelayConnectionState(Kind::replaced); }
  static RelayConnectionState revoked() { return RelayConnectionState(Kind::revoked); }

  Kind kind() const { return kind_; }
  // Present for `incompatible` only.
  std::optional<ProtocolIncompatibility::Case> problem() const { return problem_; }

  bool operator==(const RelayConnectionState &) const = default;

private:
  explicit RelayConnectionState(Kind kind,
                                std::optional<ProtocolIncompatibility::Case> problem = {})
      : kind_(kind), problem_(problem) {}

  Kind kind_;
  std::optional<ProtocolIncompatibility::Case> problem_;
};

// "connected", "incompatible(appOutdated)", ...: for logs.
std::string logName(const RelayConnectionState &state);
// The state's word in the daemon's status: its case name, except "waitingForClaim" for
// `awaitingClaim` (a word the pairing stage uses otherwise) and "incompatible" without the reason.
std::string_view statusWord(const RelayConnectionState &state);

// The user's text for a version mismatch.
std::string_view incompatibilityText(ProtocolIncompatibility::Case problem);

// The one-line status shown for a state; `paired` tells a dropped session of a paired computer
// from an unpaired one.
std::string_view relayStatusText(const RelayConnectionState &state, bool paired);

} // namespace kestro
