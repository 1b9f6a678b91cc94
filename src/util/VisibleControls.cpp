/*
 * Repairs the text to valid UTF-8 first, then walks it byte by byte and writes controls as
 * escapes, so a lead byte is sure to have its continuation bytes behind it.
 */
#include "util/VisibleControls.hpp"

#include "util/Text.hpp"

namespace kestro::text {

std::string visibleControls(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::string valid = repairedUTF8(text);
  std::string shown;
  shown.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size(); ++at) {
    const auto byte = static_cast<unsigned char>(valid[at]);
    const auto next = at + 1 < valid.size() ? static_cast<unsigned char>(valid[at + 1]) : 0;
    if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      shown += digits[byte >> 4];
      shown += digits[byte & 0xf];
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0080 to U+009F, the C1 controls.
      shown += "\\u00";
      shown += digits[next >> 4];
      shown += digits[next & 0xf];
      ++at;
    } else if (byte == 0xe2 && next == 0x80 && at + 2 < valid.size() &&
               (valid[at + 2] == '\xa8' || valid[at + 2] == '\xa9')) {
      shown += valid[at + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      at += 2;
    } else {
      // Other multi-byte characters pass through byte by byte; their continuation bytes, 0x80 to
      // 0xBF, match no branch above.
      shown += valid[at];
    }
  }
  return shown;
}

} // namespace kestro::text
