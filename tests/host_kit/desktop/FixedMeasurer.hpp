#pragma once

// A text measurer without fonts: every character is 10 pixels wide, and a wrapped text takes
// 16 pixels per line of whole characters.

#include <algorithm>

#include "host_kit/desktop/common/TextMeasurer.hpp"
#include "util/Text.hpp"

namespace kestro::testing {

class FixedMeasurer final : public TextMeasurer {
public:
  int textWidth(std::string_view text, FontRole) const override {
    return 10 * static_cast<int>(text::characterCount(text));
  }
  int textHeight(std::string_view text, FontRole font, int width) const override {
    const int perLine = std::max(1, width / 10);
    const int characters = static_cast<int>(text::characterCount(text));
    return 16 * std::max(1, (characters + perLine - 1) / perLine);
  }
};

} // namespace kestro::testing
