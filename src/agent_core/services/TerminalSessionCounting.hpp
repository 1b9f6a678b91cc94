#pragma once

// The phone's terminals on this computer, as far as the host counts them. Used on the main
// context.

#include <cstdint>
#include <functional>

#include "async/Async.hpp"

namespace kestro {

class TerminalSessionCounting {
public:
  virtual ~TerminalSessionCounting() = default;
  virtual Awaitable<std::int64_t> liveCount() = 0;
  // Stores the observer and calls it at once with the current count, then whenever the count
  // changes.
  virtual Awaitable<void> setObserver(std::function<void(std::int64_t)> observer) = 0;
};

} // namespace kestro
