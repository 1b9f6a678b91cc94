#pragma once

// The relay client's logger. Every value it logs is public; nothing it logs holds a secret.

#include "util/PlatformLogger.hpp"

namespace kestro {

inline const PlatformLogger &relayClientLog() {
  static const PlatformLogger log = PlatformLogger::agent("relayclient");
  return log;
}

} // namespace kestro
