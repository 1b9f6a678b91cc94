#pragma once

// Colours of the windows. The layouts give them as 0x00BBGGRR values (red in the low byte); this
// is the one place that turns them into red, green and blue.

#include <cstdint>
#include <string>

namespace kestro {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb &) const = default;
};

constexpr Rgb fromColorRef(std::uint32_t value) {
  return Rgb{static_cast<std::uint8_t>(value & 0xFF),
             static_cast<std::uint8_t>((value >> 8) & 0xFF),
             static_cast<std::uint8_t>((value >> 16) & 0xFF)};
}

// "#RRGGBB", upper case.
std::string hexText(Rgb colour);

// The status palette shared by the windows, and the page and card colours.
namespace Palette {
inline constexpr std::uint32_t green = 0x5B9E2F;
inline constexpr std::uint32_t orange = 0x1E8AE0;
inline constexpr std::uint32_t red = 0x3744D9;
inline constexpr std::uint32_t grey = 0x707070;
inline constexpr std::uint32_t page = 0xF3F3F3;
inline constexpr std::uint32_t card = 0xFFFFFF;
inline constexpr std::uint32_t cardBorder = 0xE2E2E2;
} // namespace Palette

} // namespace kestro
