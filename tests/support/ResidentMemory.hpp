#pragma once

// The resident memory of this process as the kernel counts it, for tests and drivers that print
// what a flood costs.

#include <cstdlib>
#include <fstream>
#include <string>

namespace kestro::testing {

// VmRSS of /proc/self/status, in KiB; 0 when it cannot be read.
inline std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
    }
  }
  return 0;
}

} // namespace kestro::testing
