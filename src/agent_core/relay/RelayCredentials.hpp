#pragma once

// Everything this computer needs to talk to its relay and its pairing group: the relay's base
// URL, the identity and bearer token the relay issued at registration, and the pairing group's
// id, pair key and pending offer key. A plain value; a change is a new value.
//
// The agent token, the pair key and the offer key are secrets: the type has no log or stream
// form, and nothing that holds it prints it.

#include <map>
#include <optional>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/X25519Key.hpp"

namespace kestro {

struct RelayCredentials {
  // Routing hint header carrying the pair id.
  static constexpr std::string_view pairHintHeader = "X-Pair-Hint";

  // Base URL of the relay this computer is registered with.
  std::string relayURL{};
  std::string agentId{};
  std::string agentToken{};
  // The pairing group's id, learned from the relay.
  std::optional<std::string> pairId{};
  // The pair key's 32 bytes as base64url without padding.
  std::optional<std::string> pairKey{};
  // The raw X25519 private key of the pairing offer waiting for a phone, as base64url.
  std::optional<std::string> offerKey{};

  bool operator==(const RelayCredentials &) const = default;

  // The pair key, or nothing when it is absent, not base64url or not 32 bytes.
  std::optional<PairKey> key() const;
  // The offer's private key, or nothing when it is absent, not base64url or not 32 bytes.
  std::optional<X25519PrivateKey> offerPrivateKey() const;
  // A copy with a fresh offer key from the secure random source.
  RelayCredentials withNewOfferKey() const;
  // A copy holding `key` as its pair key and no offer key.
  RelayCredentials adopting(const PairKey &key) const;

  // The headers of every request made with these credentials: bearer token, agent id, the
  // protocol version and, with a non-empty pair id, the pair hint.
  std::map<std::string, std::string> headers() const;
  // The relay WebSocket of this computer: "agent" and "ws" appended to the relay URL, scheme
  // "ws" for an http relay and "wss" for anything else. Empty when the relay URL does not parse.
  std::string webSocketURL() const;

  Json toJSON() const;
  // Requires "relayURL" (text that parses as a URL), "agentId" and "agentToken"; the optional
  // members may be missing or null; other members are ignored.
  static RelayCredentials fromJSON(const JSONReader &in);
};

} // namespace kestro
