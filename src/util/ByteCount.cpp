#include "util/ByteCount.hpp"

#include <cmath>
#include <cstdio>

namespace kestro::ByteCount {

std::string format(std::uint64_t bytes) {
  static const char *const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  double value = static_cast<double>(bytes);
  int unit = 0;
  // A value that shows as 1024.0 once rounded to one decimal is one of the next unit.
  while (std::round(value * 10) >= 10240 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

} // namespace kestro::ByteCount
