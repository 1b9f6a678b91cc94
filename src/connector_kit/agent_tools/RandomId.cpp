/*
 * Draws random bytes and writes them as base64url text; the overload taking a count passes its
 * bytes to the encoding one.
 */
#include "connector_kit/agent_tools/RandomId.hpp"

#include "protocol/sealing/Crypto.hpp"
#include "util/Base64URL.hpp"

namespace kestro::RandomId {

std::string base64url(std::size_t byteCount) {
  Bytes bytes = crypto::randomBytes(byteCount);
  return base64url(std::span<const std::uint8_t>(bytes));
}

std::string base64url(std::span<const std::uint8_t> bytes) { return Base64URL::encode(bytes); }

} // namespace kestro::RandomId
