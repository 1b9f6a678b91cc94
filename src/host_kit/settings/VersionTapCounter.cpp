/*
 * Counts taps whose gaps stay within `window`; a longer gap makes the current tap number 1.
 */
#include "host_kit/settings/VersionTapCounter.hpp"

namespace kestro {

bool VersionTapCounter::tap(SteadyTime now) {
  if (last && now - *last <= window) {
    ++count;
  } else {
    count = 1;
  }
  last = now;
  if (count >= required) {
    count = 0;
    last.reset();
    return true;
  }
  return false;
}

} // namespace kestro
