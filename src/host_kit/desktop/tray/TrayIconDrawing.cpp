/*
 * Draws a tray icon by plain arithmetic: drawTrayIcon tests sixteen sample points in each pixel
 * with insideShape, and the share of hits becomes the pixel's alpha, by which the state's colour
 * is then scaled.
 */
#include "host_kit/desktop/tray/TrayIconDrawing.hpp"

#include <algorithm>
#include <cmath>

namespace kestro {

namespace {

// Whether a point lies in the body (a rounded rectangle) and outside both eyes.
bool insideShape(double x, double y, double s) {
  const double m = 0.06 * s;
  const double r = 0.26 * s;
  const double e = 0.1 * s;
  const double left = m, right = s - m, top = 1.6 * m, bottom = s - m;
  if (x < left || x > right || y < top || y > bottom) {
    return false;
  }
  // Clamping finds the nearest point of the rectangle inset by r. Within the bounds checked above,
  // a distance over r is possible only near a corner, so this rounds the corners.
  const double nearestX = std::clamp(x, left + r, right - r);
  const double nearestY = std::clamp(y, top + r, bottom - r);
  if (std::hypot(x - nearestX, y - nearestY) > r) {
    return false;
  }
  for (const double eyeX : {0.35 * s, 0.65 * s}) {
    if (std::hypot(x - eyeX, y - 0.47 * s) <= e) {
      return false;
    }
  }
  return true;
}

} // namespace

TrayIconPixels drawTrayIcon(TrayState state, int size) {
  TrayIconPixels icon;
  if (size < 1) {
    return icon;
  }
  icon.size = size;
  icon.pixels.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  const Rgb colour = trayStateColour(state);
  const double s = size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inside = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          // The samples sit at offsets 0.125, 0.375, 0.625 and 0.875 on both axes.
          inside += insideShape(x + (i + 0.5) / 4, y + (j + 0.5) / 4, s) ? 1 : 0;
        }
      }
      // With 8 of 16 hits alpha is 127, and a red of 200 is stored as 99.
      const std::uint32_t alpha = static_cast<std::uint32_t>(inside) * 255 / 16;
      const std::uint32_t red = colour.red * alpha / 255;
      const std::uint32_t green = colour.green * alpha / 255;
      const std::uint32_t blue = colour.blue * alpha / 255;
      icon.pixels[static_cast<std::size_t>(y * size + x)] =
          alpha << 24 | red << 16 | green << 8 | blue;
    }
  }
  return icon;
}

} // namespace kestro
