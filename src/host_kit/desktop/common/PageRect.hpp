#pragma once

// A rectangle of a window's page in device-independent pixels: left and top inside, right and
// bottom outside. Shared by every page layout, so one definition serves them all.

#include <cstdint>

namespace kestro {

struct PageRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;

  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool contains(std::int32_t x, std::int32_t y) const {
    return left <= x && x < right && top <= y && y < bottom;
  }
  // The same rectangle `dy` lower.
  PageRect moved(std::int32_t dy) const { return {left, top + dy, right, bottom + dy}; }
  bool operator==(const PageRect &) const = default;
};

} // namespace kestro
