/*
 * Draws the tray icon for each state and size and checks single pixels by position, then checks
 * the colour and font helpers the desktop windows share. The icon checks use coordinates that are
 * fractions of the size, so one set of expectations fits every size in the list. The helper checks
 * use fixed inputs with literal results and share no state with the icon checks.
 */
#include <gtest/gtest.h>

#include "host_kit/desktop/common/ColorRef.hpp"
#include "host_kit/desktop/common/WindowFonts.hpp"
#include "host_kit/desktop/tray/TrayIconDrawing.hpp"

namespace kestro {
namespace {

std::uint32_t alphaOf(std::uint32_t pixel) { return pixel >> 24; }

TEST(TrayIconDrawing, EveryStateAndSizeHasClearEyesASolidBodyAndSoftEdges) {
  for (const TrayState state : allTrayStates) {
    const Rgb colour = trayStateColour(state);
    for (const int size : trayIconSizes) {
      SCOPED_TRACE(std::string(toWire(state)) + " at " + std::to_string(size));
      const TrayIconPixels icon = drawTrayIcon(state, size);
      ASSERT_EQ(icon.pixels.size(), static_cast<std::size_t>(size * size));
      // The corners lie outside the rounded body; the eye centres are holes.
      EXPECT_EQ(icon.at(0, 0), 0u);
      EXPECT_EQ(icon.at(size - 1, size - 1), 0u);
      EXPECT_EQ(alphaOf(icon.at(static_cast<int>(0.35 * size), static_cast<int>(0.47 * size))), 0u);
      EXPECT_EQ(alphaOf(icon.at(static_cast<int>(0.65 * size), static_cast<int>(0.47 * size))), 0u);
      // Below the eyes the body is opaque in the state's colour.
      const std::uint32_t body = icon.at(size / 2, static_cast<int>(0.75 * size));
      // Alpha sits in the top byte, then red, green and blue. A full alpha leaves premultiplied
      // colour unchanged, so the plain state colour can be compared directly.
      EXPECT_EQ(body, 0xFF000000u | std::uint32_t(colour.red) << 16 |
                          std::uint32_t(colour.green) << 8 | colour.blue);
      // Partly covered pixels carry a partial alpha with premultiplied colour.
      int soft = 0;
      for (const std::uint32_t pixel : icon.pixels) {
        const std::uint32_t alpha = alphaOf(pixel);
        if (alpha > 0 && alpha < 255) {
          ++soft;
          // The division truncates, so the drawing must round the same way: red 200 at alpha 128
          // gives 25600 / 255 = 100.
          EXPECT_EQ((pixel >> 16) & 0xFF, colour.red * alpha / 255);
        }
      }
      EXPECT_GT(soft, 0);
    }
  }
}

TEST(TrayIconDrawing, NothingToDrawBelowOnePixel) {
  EXPECT_TRUE(drawTrayIcon(TrayState::connected, 0).pixels.empty());
}

TEST(ColorRef, LowByteIsRed) {
  EXPECT_EQ(fromColorRef(Palette::green), (Rgb{0x2F, 0x9E, 0x5B}));
  // Read from the low end, 0x5B9E2F is red 2F, green 9E, blue 5B, the reverse of the text order.
  EXPECT_EQ(hexText(fromColorRef(0x5B9E2F)), "#2F9E5B");
  EXPECT_EQ(hexText(fromColorRef(Palette::orange)), "#E08A1E");
}

TEST(WindowFonts, LengthsAndFontSizesScaleHalfAwayFromZero) {
  EXPECT_EQ(px(820, 1.5), 1230);
  // 10 * 1.25 is 12.5, and the half goes up to 13.
  EXPECT_EQ(px(10, 1.25), 13);
  EXPECT_EQ(scaledFontSize(FontRole::body, 1.5), 21);
  EXPECT_EQ(scaledFontSize(FontRole::small, 1.5), 18);
  EXPECT_EQ(scaledFontSize(FontRole::title, 1.5), 24);
  EXPECT_EQ(scaledFontSize(FontRole::glyphLarge, 1.5), 27);
  EXPECT_EQ(scaledFontSize(FontRole::title, 1.25), 20);
  EXPECT_EQ(fontSpec(FontRole::glyph).face, symbolFace);
  EXPECT_TRUE(fontSpec(FontRole::caption).bold());
  EXPECT_FALSE(fontSpec(FontRole::body).bold());
}

} // namespace
} // namespace kestro
