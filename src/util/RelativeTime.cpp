#include "util/RelativeTime.hpp"

#include <cstdint>

namespace kestro::RelativeTime {

namespace {

// The whole seconds from `then` to `now`, truncated toward zero. The clock counts nanoseconds,
// whose difference overflows for times more than 292 years apart (a time from outside may lie
// anywhere the clock reaches), so the whole seconds and the fractions are taken apart first.
std::int64_t secondsBetween(std::chrono::system_clock::time_point then,
                            std::chrono::system_clock::time_point now) {
  struct Split {
    std::int64_t seconds;                // rounded down
    std::chrono::nanoseconds fraction{}; // from 0 to just under a second
  };
  const auto split = [](std::chrono::system_clock::time_point at) {
    const auto sinceEpoch = at.time_since_epoch();
    constexpr std::chrono::seconds second{1};
    Split out{sinceEpoch / second, sinceEpoch % second};
    if (out.fraction < std::chrono::nanoseconds::zero()) {
      out.seconds -= 1;
      out.fraction += second;
    }
    return out;
  };
  const Split to = split(now);
  const Split from = split(then);
  const std::int64_t whole = to.seconds - from.seconds;
  // A later fraction of `then` takes a second off a positive distance; a negative distance only
  // ever reads as a moment ago.
  return whole > 0 && to.fraction < from.fraction ? whole - 1 : whole;
}

} // namespace

std::string format(std::chrono::system_clock::time_point then,
                   std::chrono::system_clock::time_point now) {
  const std::int64_t seconds = secondsBetween(then, now);
  if (seconds < 60) {
    return "刚刚";
  }
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " 分钟前";
  }
  if (seconds < 86400) {
    return std::to_string(seconds / 3600) + " 小时前";
  }
  return std::to_string(seconds / 86400) + " 天前";
}

} // namespace kestro::RelativeTime
