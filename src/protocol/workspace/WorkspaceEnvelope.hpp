#pragma once

// The sealed request envelope of the workspace channel and its channel identifiers.
//
// The phone writes one request plaintext per request (the body's members plus "p", the path,
// "t", its millisecond stamp, and optionally "c", a channel identifier), seals it with the
// remote-control key under "rc:" + agent id and sends {"sealed": text}. Replies travel the same
// way under the context the request calls for (see SealingContext).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

class Sealer;

struct WorkspaceEnvelope {
  WorkspaceEnvelope() = delete;

  // Random bytes behind a channel identifier (22 characters of base64url).
  static constexpr std::int64_t channelBytes = 16;
  static constexpr std::size_t channelLength = 22;
  // Members of the plaintext that no request body may use.
  static constexpr std::array<std::string_view, 3> reservedKeys{"c", "p", "t"};

  // A new channel identifier from the secure random source. Also names terminal sessions.
  static std::string newChannel();
  // True exactly for 22 base64url characters that decode to 16 bytes (last one A, Q, g or w).
  static bool isValidChannel(std::string_view text) noexcept;

  // The request plaintext: compact JSON, keys sorted, "/" unescaped. Fails with
  // SealingError::malformed when the body is not a JSON object and with SealingError::mismatch
  // ("request body uses reserved key p/t/c") when it uses a reserved key; an EncodingError of
  // the body passes through.
  template <typename Body>
  static std::string plaintext(const Body &body, std::string_view path, std::int64_t stamp,
                               std::optional<std::string_view> channel = std::nullopt) {
    return plaintextOf(JSONCodec<Body>::encode(body), path, stamp, channel);
  }
  static std::string plaintextOf(Json body, std::string_view path, std::int64_t stamp,
                                 std::optional<std::string_view> channel);

  // {"sealed": text} carrying `plaintext` sealed under `aad`: a request (phone side, under
  // SealingContext::remoteControl) or a JSON reply (computer side).
  static std::string sealBody(const Sealer &sealer, std::string_view aad,
                              std::string_view plaintext);
  // The plaintext of a {"sealed": text} body. A body that is not a JSON object with a string
  // "sealed" fails with SealingError::malformed; opening failures are the sealer's.
  static std::string openBody(const Sealer &sealer, std::string_view aad, std::string_view body);
};

} // namespace kestro
