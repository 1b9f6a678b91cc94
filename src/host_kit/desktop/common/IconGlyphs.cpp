/*
 * Turns a layout's symbol code point into text that can be drawn in the FontAwesome face. A lookup
 * in a fixed table gives the FontAwesome code point, and a small encoder turns that into UTF-8. An
 * unknown symbol passes through as an absent code point and ends as an empty string, so no
 * fallback glyph is drawn.
 */
#include "host_kit/desktop/common/IconGlyphs.hpp"

#include <array>
#include <utility>

namespace kestro {

namespace {

// Layout code point → FontAwesome 4 code point.
constexpr std::array<std::pair<char32_t, char32_t>, 22> glyphTable{{
    {LayoutGlyph::settings, 0xF013},     // cog
    {LayoutGlyph::add, 0xF067},          // plus
    {LayoutGlyph::phone, 0xF10B},        // mobile
    {LayoutGlyph::info, 0xF05A},         // info-circle
    {LayoutGlyph::refresh, 0xF021},      // refresh
    {LayoutGlyph::document, 0xF0F6},     // file-text-o
    {LayoutGlyph::folder, 0xF114},       // folder-o
    {LayoutGlyph::globe, 0xF0AC},        // globe
    {LayoutGlyph::help, 0xF059},         // question-circle
    {LayoutGlyph::lock, 0xF023},         // lock
    {LayoutGlyph::warning, 0xF071},      // exclamation-triangle
    {LayoutGlyph::power, 0xF011},        // power-off
    {LayoutGlyph::autostart, 0xF108},    // desktop
    {LayoutGlyph::program, 0xF120},      // terminal
    {LayoutGlyph::hooks, 0xF1E6},        // plug
    {LayoutGlyph::openTerminal, 0xF08E}, // external-link
    {LayoutGlyph::more, 0xF141},         // ellipsis-h
    {LayoutGlyph::ownAgent, 0xF0AD},     // wrench
    {LayoutGlyph::relay, 0xF0C1},        // link
    {LayoutGlyph::watch, 0xF017},        // clock-o
    {LayoutGlyph::date, 0xF073},         // calendar
    {LayoutGlyph::remove, 0xF014},       // trash-o
}};

// Picks the sequence length by range and puts six bits in each continuation byte. 0xF013 takes the
// three-byte branch: 0xEF, 0x80, 0x93. The value is not checked, so callers must pass a valid code
// point.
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

std::optional<char32_t> fontAwesomeGlyph(char32_t layoutCodePoint) {
  // A linear scan over 22 pairs; the first match wins, so a layout code point should stand in the
  // table once.
  for (const auto &[layout, glyph] : glyphTable) {
    if (layout == layoutCodePoint) {
      return glyph;
    }
  }
  return std::nullopt;
}

std::string fontAwesomeText(char32_t layoutCodePoint) {
  const auto glyph = fontAwesomeGlyph(layoutCodePoint);
  return glyph ? utf8(*glyph) : std::string();
}

} // namespace kestro
