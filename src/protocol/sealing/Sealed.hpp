#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

// One sealed blob as text: the base64url form, without padding, of
//   0x01 | 12-byte nonce | ciphertext | 16-byte tag.
// On the wire it is a bare JSON string; any string reads, whether it opens is decided on opening.
struct Sealed {
  static constexpr std::uint8_t formatVersion = 1;
  static constexpr std::size_t nonceLength = 12;
  static constexpr std::size_t tagLength = 16;
  // The shortest blob: version byte, nonce and tag around an empty ciphertext.
  static constexpr std::size_t minimumBlobLength = 1 + nonceLength + tagLength;

  std::string text;

  bool operator==(const Sealed &) const = default;
};

template <> struct JSONCodec<Sealed> {
  static Sealed decode(const JSONReader &reader) {
    return Sealed{JSONCodec<std::string>::decode(reader)};
  }
  static bool read(JSONTextReader &in, Sealed &out) { return in.string(out.text); }
  static Json encode(const Sealed &value) { return value.text; }
  static void write(const Sealed &value, JSONTextWriter &out) { out.string(value.text); }
};

} // namespace kestro

template <> struct std::hash<kestro::Sealed> {
  std::size_t operator()(const kestro::Sealed &sealed) const noexcept {
    return std::hash<std::string>()(sealed.text);
  }
};
