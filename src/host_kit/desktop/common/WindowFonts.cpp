/*
 * Maps each font role to its face, size and weight, and scales lengths from 96 DPI to the window's
 * scale.
 */
#include "host_kit/desktop/common/WindowFonts.hpp"

#include <cmath>

namespace kestro {

FontSpec fontSpec(FontRole role) {
  switch (role) {
  case FontRole::body:
    return {textFace, 14, 400};
  case FontRole::small:
    return {textFace, 12, 400};
  case FontRole::caption:
    return {textFace, 12, 600};
  case FontRole::title:
    return {textFace, 16, 600};
  case FontRole::glyph:
    return {symbolFace, 13, 400};
  case FontRole::glyphLarge:
    return {symbolFace, 18, 400};
  // Leaves the switch for the return below, which also covers values outside the enum.
  case FontRole::letter:
    break;
  }
  return {textFace, 13, 600};
}

std::int32_t px(double value, double scale) {
  // For example, 13 at scale 1.5 is 19.5 and becomes 20.
  return static_cast<std::int32_t>(std::round(value * scale));
}

std::int32_t scaledFontSize(FontRole role, double scale) { return px(fontSpec(role).size, scale); }

} // namespace kestro
