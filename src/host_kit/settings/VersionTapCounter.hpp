#pragma once

// Counts quick taps on the version line of the settings window; a series of `required` taps,
// each at most `window` after the one before, reveals the developer options.

#include <optional>

#include "async/Clock.hpp"

namespace kestro {

struct VersionTapCounter {
  int required = 5;
  Duration window = secondsDuration(1.5);
  int count = 0;
  std::optional<SteadyTime> last;

  // Records one tap; true when it completes a series, which starts the count afresh.
  bool tap(SteadyTime now);
};

} // namespace kestro
