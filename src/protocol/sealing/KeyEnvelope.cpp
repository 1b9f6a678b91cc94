/*
 * Wraps a pair key for one recipient and unwraps it again, both through one helper that turns an
 * X25519 shared secret into a Sealer. The sender combines its ephemeral private key with the
 * recipient's public key, the receiver its own private key with `epk`, and both reach the same
 * wrapping key. The agent id goes in as associated data: the envelope has no field for it, yet
 * opening needs the same one.
 */
#include "protocol/sealing/KeyEnvelope.hpp"

#include "protocol/codec/RecordFields.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro {
namespace {

// HKDF of the shared secret, salted with the public key the envelope is sealed to.
Sealer wrappingSealer(const X25519PrivateKey &own, const X25519PublicKey &peer,
                      const X25519PublicKey &recipient, Sealer::NonceSource nonce) {
  auto shared = own.sharedSecret(peer);
  if (!shared) {
    throw SealingError::cannotOpen();
  }
  // The salt has to be the same key on both sides. Salting with `peer` would give the receiver the
  // ephemeral key instead, and so another wrapping key.
  Bytes key = crypto::hkdfSha256(*shared, recipient.raw(), crypto::bytesOf(KeyEnvelope::info), 32);
  return Sealer(key, std::move(nonce));
}

} // namespace

KeyEnvelope KeyEnvelope::seal(const PairKey &pairKey, const X25519PublicKey &recipient,
                              std::string_view agentId, const X25519PrivateKey &ephemeral,
                              const Sealer::NonceSource &nonce) {
  Sealer sealer = wrappingSealer(ephemeral, recipient, recipient, nonce);
  return KeyEnvelope{ephemeral.publicKey().base64url(),
                     sealer.seal(pairKey.root(), SealingContext::keyEnvelope(agentId))};
}

KeyEnvelope KeyEnvelope::seal(const PairKey &pairKey, const X25519PublicKey &recipient,
                              std::string_view agentId) {
  return seal(pairKey, recipient, agentId, X25519PrivateKey::generate(), Sealer::randomNonce);
}

PairKey KeyEnvelope::open(const X25519PrivateKey &privateKey, std::string_view agentId) const {
  auto ephemeral = X25519PublicKey::fromBase64URL(epk);
  if (!ephemeral) {
    throw SealingError::malformed();
  }
  // The nonce source goes unused here, since opening reads the nonce from the blob.
  Sealer sealer =
      wrappingSealer(privateKey, *ephemeral, privateKey.publicKey(), Sealer::randomNonce);
  Bytes plaintext = sealer.open(sealed, SealingContext::keyEnvelope(agentId));
  return PairKey(plaintext);
}

BOOST_DESCRIBE_STRUCT(KeyEnvelope, (), (epk, sealed))

Json KeyEnvelope::toJSON() const { return RecordFields::toJSON(*this); }

KeyEnvelope KeyEnvelope::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<KeyEnvelope>(in);
}

} // namespace kestro
