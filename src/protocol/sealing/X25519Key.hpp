#pragma once

// X25519 key-agreement keys (RFC 7748), 32 raw bytes each.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/Base64URL.hpp"

namespace kestro {

class X25519PublicKey {
public:
  static constexpr std::size_t length = 32;

  // Any 32 bytes; nothing for another length.
  static std::optional<X25519PublicKey> fromRaw(std::span<const std::uint8_t> raw);
  // Nothing when the text is not base64url of exactly 32 bytes.
  static std::optional<X25519PublicKey> fromBase64URL(std::string_view text);

  const std::array<std::uint8_t, length> &raw() const { return raw_; }
  // 43 characters: the form the pairing link carries.
  std::string base64url() const;

  bool operator==(const X25519PublicKey &) const = default;

private:
  X25519PublicKey() = default;
  std::array<std::uint8_t, length> raw_{};
};

class X25519PrivateKey {
public:
  static constexpr std::size_t length = 32;

  // Fails with SealingError::badKey unless `raw` holds exactly 32 bytes.
  explicit X25519PrivateKey(std::span<const std::uint8_t> raw);
  // A new key from the secure random source.
  static X25519PrivateKey generate();

  const std::array<std::uint8_t, length> &raw() const { return raw_; }
  X25519PublicKey publicKey() const;

  // The shared secret with a peer; nothing when the peer key is of low order (the secret
  // would be all zero), which no honest peer sends.
  std::optional<Bytes> sharedSecret(const X25519PublicKey &peer) const;

  bool operator==(const X25519PrivateKey &) const = default;

private:
  std::array<std::uint8_t, length> raw_{};
};

} // namespace kestro
