#pragma once

// The seven fonts the settings and home windows share, and the scaling rule of every length.
// Lengths and font sizes are given at 96 DPI; a window scales them by its scale factor (1.0 at
// 96 DPI), rounded half away from zero. The Chinese user-interface face is "Noto Sans CJK SC",
// the symbol face "FontAwesome" (see IconGlyphs).

#include <array>
#include <cstdint>
#include <string_view>

namespace kestro {

enum class FontRole { body, small, caption, title, glyph, glyphLarge, letter };

inline constexpr std::array<FontRole, 7> allFontRoles{
    FontRole::body,  FontRole::small,      FontRole::caption, FontRole::title,
    FontRole::glyph, FontRole::glyphLarge, FontRole::letter};

inline constexpr std::string_view textFace = "Noto Sans CJK SC";
inline constexpr std::string_view symbolFace = "FontAwesome";

struct FontSpec {
  std::string_view face;
  int size = 0;   // character height in pixels at 96 DPI
  int weight = 0; // 400 regular, 600 semi-bold (drawn bold)
  bool bold() const { return weight >= 600; }
};

FontSpec fontSpec(FontRole role);

// v × scale, rounded half away from zero.
std::int32_t px(double value, double scale);

// The character height of the role's font at the scale.
std::int32_t scaledFontSize(FontRole role, double scale);

} // namespace kestro
