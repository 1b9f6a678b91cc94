#pragma once

// Where a window opens: centred in the available area of a screen (the screen without its
// panels and docks), and never outside it. When the window and its frame are larger than that
// area, its top-left corner (frame included) stays inside, so the title bar can be reached.

#include "host_kit/desktop/common/PageRect.hpp"

namespace kestro {

// The room a window manager's decorations take around the client area.
struct FrameMargins {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The client area's top-left corner for a client of `width` × `height` with `frame` around it,
// on a screen whose available area is `available`.
struct PlacedPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const PlacedPoint &) const = default;
};
PlacedPoint placeWindow(const PageRect &available, std::int32_t width, std::int32_t height,
                        const FrameMargins &frame);

} // namespace kestro
