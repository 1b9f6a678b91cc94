#include "host_kit/desktop/common/WindowPlacement.hpp"

#include <algorithm>

namespace kestro {

namespace {

// One axis: the outer extent centred in the room, then pulled back so that its far end stays
// inside, then its near end (which wins when the window is larger than the room).
std::int32_t place(std::int32_t start, std::int32_t room, std::int32_t outer) {
  std::int32_t at = start + (room - outer) / 2;
  at = std::min(at, start + room - outer);
  return std::max(at, start);
}

} // namespace

PlacedPoint placeWindow(const PageRect &available, std::int32_t width, std::int32_t height,
                        const FrameMargins &frame) {
  const std::int32_t outerWidth = frame.left + width + frame.right;
  const std::int32_t outerHeight = frame.top + height + frame.bottom;
  return {place(available.left, available.width(), outerWidth) + frame.left,
          place(available.top, available.height(), outerHeight) + frame.top};
}

} // namespace kestro
