#pragma once

// The relay client's logger. Every value it logs is public; nothing it logs holds a secret.

#include <cstdio>
#include <string>
#include <string_view>

#include "util/PlatformLogger.hpp"

namespace kestro {

inline const PlatformLogger &relayClientLog() {
  static const PlatformLogger log = PlatformLogger::agent("relayclient");
  return log;
}

// A command id as it may go into a log line: control characters (C0, DEL, C1 and the line
// separators) as \xNN escapes, cut after 128 bytes. The relay chooses ids; a log line is ours.
inline std::string loggableCommandId(std::string_view id) {
  constexpr std::size_t shown = 128;
  std::string out;
  for (std::size_t i = 0; i < id.size() && i < shown; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    const bool c1 = c == 0xC2 && i + 1 < id.size() &&
                    static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    const bool separator = c == 0xE2 && i + 2 < id.size() &&
                           static_cast<unsigned char>(id[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(id[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(id[i + 2]) == 0xA9);
    if (c < 0x20 || c == 0x7F || c1 || separator) {
      const std::size_t length = c1 ? 2 : separator ? 3 : 1;
      for (std::size_t k = 0; k < length; ++k) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(id[i + k]));
        out += escaped;
      }
      i += length - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (id.size() > shown) {
    out += "…(" + std::to_string(id.size()) + " bytes)";
  }
  return out;
}

} // namespace kestro
