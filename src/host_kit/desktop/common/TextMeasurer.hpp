#pragma once

// How layouts measure text without knowing the drawing toolkit: the views supply the fonts'
// real metrics, tests a fixed-width stand-in. Lengths are logical pixels.

#include <string_view>

#include "host_kit/desktop/common/WindowFonts.hpp"

namespace kestro {

class TextMeasurer {
public:
  virtual ~TextMeasurer() = default;
  // Width of a single-line text.
  virtual int textWidth(std::string_view text, FontRole font) const = 0;
  // Height of the text wrapped at word boundaries to `width`.
  virtual int textHeight(std::string_view text, FontRole font, int width) const = 0;
};

} // namespace kestro
