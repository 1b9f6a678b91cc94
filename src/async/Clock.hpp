#pragma once

// Time as components see it, injected so that tests run in virtual time
// (tests/support/VirtualClock.hpp). `now()` is monotonic and is what deadlines and sleeps are
// measured on; `wallNow()` is the calendar time for timestamps.

#include <chrono>
#include <memory>

#include "async/Async.hpp"

namespace kestro {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

// The farthest a calendar time may lie from 1970, either way, in whole `Unit`s, for a WallTime
// (nanoseconds: September 1677 to April 2262) to hold it. Times from outside (files, the relay)
// are checked against it before they are converted, which would otherwise overflow.
template <typename Unit> constexpr Unit wallTimeReach() {
  return std::chrono::duration_cast<Unit>(WallTime::duration::max()) - Unit(1);
}

class Clock {
public:
  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;
  virtual WallTime wallNow() const = 0;

  // Suspends the calling coroutine until `deadline` (at once when it has passed, still
  // through the executor). Throws operation_aborted when the coroutine is cancelled meanwhile.
  virtual Awaitable<void> sleepUntil(SteadyTime deadline) = 0;

  // A negative duration sleeps as long as zero.
  Awaitable<void> sleepFor(Duration duration) {
    return sleepUntil(now() + (duration > Duration::zero() ? duration : Duration::zero()));
  }

  // The real clock: std::chrono::steady_clock and system_clock, sleeping on Asio timers. Only
  // the programs' composition roots pick it; everything below them is handed a clock.
  static std::shared_ptr<Clock> system();

  // The clock a component was handed; throws std::invalid_argument naming `owner` when it was
  // left out, so that a missing clock shows where it was built rather than at its first use.
  static std::shared_ptr<Clock> required(std::shared_ptr<Clock> clock, const char *owner);
};

// Seconds given as a floating-point number (as settings and time-outs state them); negative
// or not a number counts as zero, and anything beyond a century is cut to a century.
Duration secondsDuration(double seconds);

// A duration as floating-point seconds, for the files and wire records that hold it so.
inline double durationSeconds(Duration duration) {
  return std::chrono::duration<double>(duration).count();
}

} // namespace kestro
