#pragma once

// How the window models measure text without a display: the view gives them its font metrics,
// tests a fixed-width stand-in. Lengths are logical pixels.

#include <string_view>

namespace kestro {

// The fonts of the settings and home windows.
enum class WindowFont { body, small, caption, title, glyph, glyphLarge, letter };

class TextMeasurer {
public:
  virtual ~TextMeasurer() = default;

  // Width of a text on one line.
  virtual int width(std::string_view text, WindowFont font) const = 0;
  // Height of a text word-wrapped into `width`.
  virtual int height(std::string_view text, WindowFont font, int width) const = 0;
};

} // namespace kestro
