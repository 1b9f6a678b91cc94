/*
 * Keeps the 32 root bytes and computes the rest from them on each call: purpose keys by HKDF, the
 * fingerprint by SHA-256, artifact ids by HMAC under a derived key.
 */
#include "protocol/sealing/PairKey.hpp"

#include <algorithm>

#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/SealingError.hpp"

namespace kestro {

PairKey::PairKey(std::span<const std::uint8_t> root) {
  if (root.size() != length) {
    throw SealingError::badKey();
  }
  std::copy(root.begin(), root.end(), root_.begin());
}

std::optional<PairKey> PairKey::fromBase64URL(std::string_view text) {
  auto bytes = Base64URL::decode(text);
  // Checked before constructing, so a wrong length gives nothing instead of the constructor's
  // badKey.
  if (!bytes || bytes->size() != length) {
    return std::nullopt;
  }
  return PairKey(*bytes);
}

PairKey PairKey::random() { return PairKey(crypto::randomBytes(length)); }

std::string PairKey::base64url() const { return Base64URL::encode(root_); }

Bytes PairKey::derived(Purpose purpose) const {
  // The label alone separates the purposes' keys; changing one makes whatever was sealed under the
  // old key unopenable.
  return crypto::hkdfSha256(root_, {}, crypto::bytesOf(toWire(purpose)), 32);
}

std::string PairKey::fingerprint() const {
  auto digest = crypto::sha256(root_);
  return crypto::hex(crypto::ByteView(digest).first(4));
}

std::string PairKey::artifactId(std::span<const std::uint8_t> data) const {
  auto code = crypto::hmacSha256(derived(Purpose::artifactId), data);
  return Base64URL::encode(crypto::ByteView(code).first(16));
}

} // namespace kestro
