#pragma once

// Small helpers of the desktop model tests.

#include <chrono>
#include <ctime>
#include <string>

namespace kestro::testing {

// An ISO-8601 internet time in UTC, as the daemon writes them.
inline std::string isoTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

} // namespace kestro::testing
