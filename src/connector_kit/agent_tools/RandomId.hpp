#pragma once

// Random identifiers for tokens and ids: bytes from the system's secure random source, written
// as base64url without padding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestro::RandomId {

// `byteCount` fresh random bytes in base64url: ceil(4n/3) characters from A-Z, a-z, 0-9, "-" and
// "_"; 0 bytes give the empty text. Throws crypto::CryptoError when the random source fails.
std::string base64url(std::size_t byteCount);

// Standard base64 with "+" -> "-", "/" -> "_" and every "=" removed.
std::string base64url(std::span<const std::uint8_t> bytes);

} // namespace kestro::RandomId
