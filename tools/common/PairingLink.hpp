#pragma once

// The pairing link a computer shows (as a QR code and as text):
//   kestro://pair?relay=<relay URL>&code=<code>&agent=<agent id>&pk=<offer public key>
// for a new pair, whose phone answers with a key envelope sealed to `pk`, or
//   kestro://pair?relay=<relay URL>&code=<code>&key=<pair key>
// for joining the computer's existing pair, whose phone takes the pair key from the link.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/X25519Key.hpp"
#include "util/Error.hpp"

namespace kestro::sim {

// A link that does not parse; the message says what is wrong with it.
class PairingLinkError : public Error {
public:
  using Error::Error;
};

struct PairingLink {
  std::string relay;
  std::string code;
  // A new pair: both present.
  std::optional<std::string> agentId;
  std::optional<X25519PublicKey> offerKey;
  // Joining an existing pair.
  std::optional<PairKey> pairKey;

  bool isNewPair() const { return offerKey.has_value(); }

  static PairingLink newPair(std::string relay, std::string code, std::string agentId,
                             X25519PublicKey offerKey);
  static PairingLink joinExisting(std::string relay, std::string code, PairKey pairKey);

  // The link text, its query items in the order relay, code, agent, pk, key.
  std::string text() const;
  // Takes the scheme and host in any letter case and the items in any order. Fails with
  // PairingLinkError unless the link carries an acceptable relay URL, a code and exactly one of
  // (agent with pk) and key, each in its proper form.
  static PairingLink parse(std::string_view text);
};

} // namespace kestro::sim
