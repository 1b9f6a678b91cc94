/*
 * Wraps raw X25519 keys in types that hold exactly 32 bytes and leaves the curve arithmetic to the
 * crypto functions. A public key of the wrong length gives nothing, while a private one throws.
 */
#include "protocol/sealing/X25519Key.hpp"

#include <algorithm>

#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/SealingError.hpp"

namespace kestro {

std::optional<X25519PublicKey> X25519PublicKey::fromRaw(std::span<const std::uint8_t> raw) {
  if (raw.size() != length) {
    return std::nullopt;
  }
  X25519PublicKey key;
  std::copy(raw.begin(), raw.end(), key.raw_.begin());
  return key;
}

std::optional<X25519PublicKey> X25519PublicKey::fromBase64URL(std::string_view text) {
  auto bytes = Base64URL::decode(text);
  if (!bytes) {
    return std::nullopt;
  }
  // The length check is left to fromRaw, so well-formed text of 31 bytes also gives nothing.
  return fromRaw(*bytes);
}

std::string X25519PublicKey::base64url() const { return Base64URL::encode(raw_); }

X25519PrivateKey::X25519PrivateKey(std::span<const std::uint8_t> raw) {
  if (raw.size() != length) {
    throw SealingError::badKey();
  }
  std::copy(raw.begin(), raw.end(), raw_.begin());
}

X25519PrivateKey X25519PrivateKey::generate() {
  return X25519PrivateKey(crypto::x25519GeneratePrivateKey());
}

X25519PublicKey X25519PrivateKey::publicKey() const {
  // The dereference relies on the crypto function returning 32 bytes, the one length for which
  // fromRaw gives a key.
  return *X25519PublicKey::fromRaw(crypto::x25519PublicKey(raw_));
}

std::optional<Bytes> X25519PrivateKey::sharedSecret(const X25519PublicKey &peer) const {
  return crypto::x25519SharedSecret(raw_, peer.raw());
}

} // namespace kestro
