/*
 * Formats a colour as text: `Palette::green` gives "#2F9E5B".
 */
#include "host_kit/desktop/common/ColorRef.hpp"

#include <cstdio>

namespace kestro {

std::string hexText(Rgb colour) {
  // Seven characters and the terminating null.
  char text[8];
  std::snprintf(text, sizeof(text), "#%02X%02X%02X", colour.red, colour.green, colour.blue);
  return text;
}

} // namespace kestro
