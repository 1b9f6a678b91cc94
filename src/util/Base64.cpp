/*
 * Standard base64 on top of Base64URL: encode translates that codec's text and pads it, while
 * decode strips the padding and gathers the bits itself, with valueOf for the shared characters.
 */
#include "util/Base64.hpp"

namespace kestro::Base64 {

std::string encode(std::string_view bytes) {
  std::string text = Base64URL::encode(bytes);
  for (char &c : text) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  // The outer % 4 keeps a full last group unpadded: 5 bytes give 7 characters and one "=", 6 bytes
  // give 8 and none.
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  // Stops at two, so a third "=" reaches the loop below and is refused there.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    // The standard alphabet: the URL one with "+" and "/" in place of "-" and "_".
    const int sextet = c == '+'               ? 62
                       : c == '/'             ? 63
                       : c == '-' || c == '_' ? -1
                                              : Base64URL::valueOf(c);
    if (sextet < 0) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

} // namespace kestro::Base64
