#include "qr/QRTerminal.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kestro::QRTerminal {

namespace {

constexpr std::string_view fullBlock = "\u2588"; // both halves lit
constexpr std::string_view upperHalf = "\u2580"; // upper lit
constexpr std::string_view lowerHalf = "\u2584"; // lower lit
constexpr std::size_t blockBytes = fullBlock.size();

} // namespace

std::string render(const QRCode &code, int quietZone, bool invert) {
  const int q = std::max(quietZone, 0);
  const int first = -q;
  const int end = code.size + q; // one past the last row and column
  const auto lit = [&](int x, int y) {
    const bool inside = x >= 0 && y >= 0 && x < code.size && y < code.size;
    if (!inside) {
      return !invert;
    }
    return code(x, y) == invert;
  };

  std::string result;
  const std::size_t width = static_cast<std::size_t>(end - first);
  for (int y = first; y < end; y += 2) {
    std::string line;
    line.reserve(width * blockBytes);
    for (int x = first; x < end; ++x) {
      const bool upper = lit(x, y);
      const bool lower = y + 1 < end && lit(x, y + 1); // beyond the picture counts as unlit
      if (upper && lower) {
        line += fullBlock;
      } else if (upper) {
        line += upperHalf;
      } else if (lower) {
        line += lowerHalf;
      } else {
        line += ' ';
      }
    }
    if (y != first) {
      result += '\n';
    }
    result += line;
  }
  return result;
}

std::string renderColoured(const QRCode &code, int quietZone) {
  const int q = std::max(quietZone, 0);
  const int first = -q;
  const int end = code.size + q;
  // Below the picture (an odd number of rows) the lower half is light like the quiet zone.
  const auto dark = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < code.size && y < code.size && code(x, y);
  };
  constexpr std::string_view darkColour = "16";
  constexpr std::string_view lightColour = "231";
  constexpr std::string_view reset = "\x1b[0m";

  std::string result;
  for (int y = first; y < end; y += 2) {
    std::optional<bool> foreground;
    std::optional<bool> background;
    for (int x = first; x < end; ++x) {
      const bool upper = dark(x, y);
      const bool lower = dark(x, y + 1);
      if (foreground != upper) {
        result += "\x1b[38;5;";
        result += upper ? darkColour : lightColour;
        result += 'm';
        foreground = upper;
      }
      if (background != lower) {
        result += "\x1b[48;5;";
        result += lower ? darkColour : lightColour;
        result += 'm';
        background = lower;
      }
      result += upperHalf;
    }
    result += reset;
    if (y + 2 < end) {
      result += '\n';
    }
  }
  return result;
}

} // namespace kestro::QRTerminal
