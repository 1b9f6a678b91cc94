#pragma once

// A text measurer with fixed metrics, so layouts come out the same everywhere: 7 px for an ASCII
// character and 14 px for any other, lines 18 px tall, wrapping as if any character could end a
// line. Widths do not depend on the font role.

#include <algorithm>

#include "host_kit/desktop/common/TextMeasurer.hpp"

namespace kestro {

class FixedWidthMeasurer : public TextMeasurer {
public:
  int textWidth(std::string_view text, FontRole) const override {
    int width = 0;
    for (unsigned char c : text) {
      if (c < 0x80) {
        width += 7;
      } else if ((c & 0xC0) != 0x80) {
        width += 14;
      }
    }
    return width;
  }
  int textHeight(std::string_view text, FontRole role, int width) const override {
    auto total = textWidth(text, role);
    auto lines = width > 0 ? std::max(1, (total + width - 1) / width) : 1;
    return lines * 18;
  }
};

} // namespace kestro
