#pragma once

// A text measurer without fonts, so layouts come out the same everywhere. Widths do not depend
// on the font role. Two metrics:
//   - `cells` (the default): every character (grapheme) is one cell of `cellWidth` pixels, and a
//     wrapped text takes `lineHeight` per line of whole cells;
//   - `mixedWidths()`: 7 px for an ASCII character and 14 px for any other (per code point),
//     lines 18 px tall, wrapping as if any character could end a line.

#include <algorithm>

#include "host_kit/desktop/common/TextMeasurer.hpp"
#include "util/Text.hpp"

namespace kestro::testing {

class FakeTextMeasurer final : public TextMeasurer {
public:
  struct Metrics {
    enum class Counting { cells, mixedWidths };
    Counting counting = Counting::cells;
    // `cells`: the width of one character.
    int cellWidth = 10;
    // `mixedWidths`: the widths of an ASCII and of any other code point.
    int asciiWidth = 7;
    int otherWidth = 14;
    int lineHeight = 16;
  };

  static Metrics mixedWidths() {
    Metrics metrics;
    metrics.counting = Metrics::Counting::mixedWidths;
    metrics.lineHeight = 18;
    return metrics;
  }

  FakeTextMeasurer() = default;
  explicit FakeTextMeasurer(Metrics metrics) : metrics_(metrics) {}

  int textWidth(std::string_view text, FontRole) const override {
    if (metrics_.counting == Metrics::Counting::cells) {
      return metrics_.cellWidth * static_cast<int>(text::characterCount(text));
    }
    int width = 0;
    for (unsigned char c : text) {
      if (c < 0x80) {
        width += metrics_.asciiWidth;
      } else if ((c & 0xC0) != 0x80) {
        width += metrics_.otherWidth;
      }
    }
    return width;
  }

  int textHeight(std::string_view text, FontRole role, int width) const override {
    if (metrics_.counting == Metrics::Counting::cells) {
      const int perLine = std::max(1, width / metrics_.cellWidth);
      const int characters = static_cast<int>(text::characterCount(text));
      return metrics_.lineHeight * std::max(1, (characters + perLine - 1) / perLine);
    }
    const int total = textWidth(text, role);
    const int lines = width > 0 ? std::max(1, (total + width - 1) / width) : 1;
    return lines * metrics_.lineHeight;
  }

private:
  Metrics metrics_;
};

} // namespace kestro::testing
