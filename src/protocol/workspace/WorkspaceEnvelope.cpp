#include "protocol/workspace/WorkspaceEnvelope.hpp"

#include <algorithm>

#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

std::string WorkspaceEnvelope::newChannel() {
  return Base64URL::encode(crypto::randomBytes(static_cast<std::size_t>(channelBytes)));
}

bool WorkspaceEnvelope::isValidChannel(std::string_view text) noexcept {
  if (text.size() != channelLength) {
    return false;
  }
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (Base64URL::valueOf(text[i]) < 0) {
      return false;
    }
  }
  // The last character holds the final 2 data bits followed by 4 zero bits.
  int last = Base64URL::valueOf(text.back());
  if (last < 0 || last > 61 || (last & 0x0F) != 0) {
    return false;
  }
  try {
    auto bytes = Base64URL::decode(text);
    return bytes && bytes->size() == static_cast<std::size_t>(channelBytes);
  } catch (...) {
    return false;
  }
}

std::string WorkspaceEnvelope::plaintextOf(Json body, std::string_view path, std::int64_t stamp,
                                           std::optional<std::string_view> channel) {
  if (!body.is_object()) {
    throw SealingError::malformed();
  }
  for (auto key : reservedKeys) {
    if (body.contains(key)) {
      throw SealingError::mismatch("request body uses reserved key p/t/c");
    }
  }
  body["p"] = std::string(path);
  body["t"] = stamp;
  if (channel) {
    body["c"] = std::string(*channel);
  }
  return ProtocolJSON::encode(body);
}

std::string WorkspaceEnvelope::sealBody(const Sealer &sealer, std::string_view aad,
                                        std::string_view plaintext) {
  Json body = Json::object();
  body["sealed"] = sealer.seal(plaintext, aad).text;
  return ProtocolJSON::encode(body);
}

std::string WorkspaceEnvelope::openBody(const Sealer &sealer, std::string_view aad,
                                        std::string_view body) {
  Json outer;
  try {
    outer = ProtocolJSON::parse(body);
  } catch (const DecodingError &) {
    throw SealingError::malformed();
  }
  if (!outer.is_object()) {
    throw SealingError::malformed();
  }
  auto sealed = outer.find("sealed");
  if (sealed == outer.end() || !sealed->is_string()) {
    throw SealingError::malformed();
  }
  Bytes plaintext = sealer.open(Sealed{sealed->get<std::string>()}, aad);
  return std::string(plaintext.begin(), plaintext.end());
}

} // namespace kestro
