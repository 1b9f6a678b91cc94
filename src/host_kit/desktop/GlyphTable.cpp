#include "host_kit/desktop/GlyphTable.hpp"

#include <array>
#include <utility>

#include "util/Text.hpp"

namespace kestro::GlyphTable {

namespace {

constexpr std::array<std::pair<char32_t, char32_t>, 4> table{{
    {settings, 0xF013}, // cog
    {add, 0xF067},      // plus
    {phone, 0xF10B},    // mobile
    {info, 0xF05A},     // info-circle
}};

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

} // namespace

std::optional<char32_t> fontAwesome(char32_t designed) {
  for (const auto &[from, to] : table) {
    if (from == designed) {
      return to;
    }
  }
  return std::nullopt;
}

std::string text(char32_t designed) { return utf8(designed); }

std::string drawn(std::string_view designedText) {
  auto first = text::codePointAt(designedText, 0);
  if (!first || first->length != designedText.size()) {
    return std::string(designedText);
  }
  auto mapped = fontAwesome(first->value);
  return mapped ? utf8(*mapped) : std::string(designedText);
}

} // namespace kestro::GlyphTable
