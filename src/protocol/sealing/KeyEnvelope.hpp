#pragma once

// Hands a pair key to one computer through the relay: the 32 key bytes sealed to the computer's
// X25519 offer key with an ephemeral key of the sender, bound to the computer's agent id.

#include <functional>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealed.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/X25519Key.hpp"

namespace kestro {

struct KeyEnvelope {
  // HKDF info of the wrapping key.
  static constexpr std::string_view info = "kestro/v1/key-envelope";

  // The sender's ephemeral public key in base64url (43 characters).
  std::string epk;
  // The pair key's 32 bytes sealed under the wrapping key (82 characters).
  Sealed sealed;

  bool operator==(const KeyEnvelope &) const = default;

  // Seals `pairKey` to `recipient` for the computer `agentId`. The sender makes a fresh
  // ephemeral key for every envelope, and seals with Sealer::randomNonce in live use. A
  // low-order recipient key fails with SealingError::cannotOpen.
  static KeyEnvelope seal(const PairKey &pairKey, const X25519PublicKey &recipient,
                          std::string_view agentId, const X25519PrivateKey &ephemeral,
                          const Sealer::NonceSource &nonce);
  // The same with a fresh ephemeral key and random nonce.
  static KeyEnvelope seal(const PairKey &pairKey, const X25519PublicKey &recipient,
                          std::string_view agentId);

  // Opens with the receiving computer's private key and its own agent id. Fails with a
  // SealingError: malformed (epk or sealed text), cannotOpen (another key or agent id, altered
  // text, a low-order epk), unsupportedVersion, or badKey (a plaintext that is not 32 bytes).
  PairKey open(const X25519PrivateKey &privateKey, std::string_view agentId) const;

  Json toJSON() const;
  static KeyEnvelope fromJSON(const JSONReader &in);
};

} // namespace kestro

template <> struct std::hash<kestro::KeyEnvelope> {
  std::size_t operator()(const kestro::KeyEnvelope &envelope) const noexcept {
    std::size_t seed = std::hash<std::string>()(envelope.epk);
    return seed ^ (std::hash<std::string>()(envelope.sealed.text) + 0x9e3779b97f4a7c15ULL +
                   (seed << 6) + (seed >> 2));
  }
};
