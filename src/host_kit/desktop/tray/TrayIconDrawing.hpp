#pragma once

// The icon of a tray state, drawn: a rounded square in the state's colour with two round
// transparent eyes, its edges softened by 4 × 4 samples per pixel.

#include <array>
#include <cstdint>
#include <vector>

#include "host_kit/desktop/tray/TrayState.hpp"

namespace kestro {

struct TrayIconPixels {
  int size = 0;
  // Row by row from the top, each pixel 0xAARRGGBB with premultiplied colour.
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * size + x)]; }
};

// The sizes the icon is drawn at.
inline constexpr std::array<int, 8> trayIconSizes{16, 20, 24, 32, 40, 48, 64, 96};

// Sizes below 1 give an empty picture.
TrayIconPixels drawTrayIcon(TrayState state, int size);

} // namespace kestro
