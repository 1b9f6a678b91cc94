#pragma once

// The status a screen server reports: what the system allows, whether input is armed and
// streaming runs, the frontmost application and the displays.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ProtocolJSON.hpp"

namespace kestro {

struct RemoteControlServerStatus {
  struct Display {
    std::uint32_t id = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const Display &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Display fromJSON(const JSONReader &in);
  };

  bool accessibility = false;
  bool screenCapture = false;
  bool secureInput = false;
  bool armed = false;
  bool streaming = false;
  std::string frontmost;
  std::vector<Display> displays;

  bool operator==(const RemoteControlServerStatus &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static RemoteControlServerStatus fromJSON(const JSONReader &in);
};

} // namespace kestro
