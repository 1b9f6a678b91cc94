#pragma once

// The pairing offer a phone scans, and the link that carries it:
//
//   kestro://pair?relay=<relay URL>&code=<code>&agent=<agent id>&pk=<offer public key>
//       a new pair: the phone seals the group's pair key to `pk` (a key envelope);
//   kestro://pair?relay=<relay URL>&code=<code>&key=<pair key>
//       joining this computer's existing pair: the link itself carries the pair key.
//
// The link of a join offer holds the group's key: it is shown to the user (as a QR code and as
// text) and never written to a log.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_core/relay/RelayCredentials.hpp"
#include "util/WireEnum.hpp"

namespace kestro {

struct PairingOffer {
  enum class Kind { newPair, joinExisting };

  Kind kind = Kind::newPair;
  // The pairing or invite code the relay issued.
  std::string code;
  // Its expiry as the relay sent it; not checked here.
  std::string expiresAt;

  bool operator==(const PairingOffer &) const = default;

  // The link of this offer. `credentials` are the current ones (their relay, agent id, offer key
  // or pair key); without them the relay is `relayURLString` as stored. A new pair without a
  // usable offer key, or a join without a 32-byte pair key, carries only relay and code. Empty
  // when no link can be formed.
  std::string link(const std::optional<RelayCredentials> &credentials,
                   const std::string &relayURLString) const;
};

// Where the pairing stands, as the status shows it.
enum class PairingStage { idle, awaitingClaim, claimed };

template <> struct WireEnumTable<PairingStage> {
  static constexpr std::string_view name = "PairingStage";
  static constexpr std::array<std::pair<PairingStage, std::string_view>, 3> cases{{
      {PairingStage::idle, "idle"},
      {PairingStage::awaitingClaim, "awaitingClaim"},
      {PairingStage::claimed, "claimed"},
  }};
};

// An ISO-8601 time as the windows show it, seen from `now` (`RelativeTime::format`). A text that
// is no ISO-8601 time comes back unchanged.
std::string relativeTime(std::string_view iso8601, std::chrono::system_clock::time_point now);

} // namespace kestro
