#pragma once

// Small builders of Claude Code transcript lines and thinking signatures for the transcript tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Base64URL.hpp"

namespace kestro::testing {

// One length-delimited Protocol Buffers field.
inline std::string protobufField(std::uint64_t field, std::string_view payload) {
  std::string out;
  auto varint = [&out](std::uint64_t value) {
    while (value >= 0x80) {
      out += static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    out += static_cast<char>(value);
  };
  varint(field << 3 | 2);
  varint(payload.size());
  out += payload;
  return out;
}

// Standard base64 without padding, as thinking signatures may come.
inline std::string unpaddedStandardBase64(std::string_view bytes) {
  std::string text = Base64URL::encode(bytes);
  for (char &c : text) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  return text;
}

// A signature whose field 2 / 1 / 8 reads `kind` ("narration" marks narration).
inline std::string thinkingSignature(std::string_view kind) {
  return unpaddedStandardBase64(
      protobufField(2, protobufField(1, "\x08\x01" + protobufField(8, kind))));
}

inline Json thinkingBlock(std::string_view text, std::string_view kind) {
  return Json{{"type", "thinking"}, {"thinking", text}, {"signature", thinkingSignature(kind)}};
}

// A line as Claude Code writes it, with its message content.
inline Json line(std::string_view type, Json content, std::string_view uuid = {}) {
  Json object{{"type", type}, {"message", {{"role", type}, {"content", std::move(content)}}}};
  if (!uuid.empty()) {
    object["uuid"] = uuid;
  }
  return object;
}

inline std::string text(const Json &object) { return ProtocolJSON::encode(object); }

} // namespace kestro::testing
