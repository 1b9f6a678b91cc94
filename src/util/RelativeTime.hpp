#pragma once

// The one way a past moment is written in user texts, seen from now: "刚刚" under a minute (and
// for a moment in the future), then whole minutes, hours or days followed by " 分钟前",
// " 小时前" or " 天前".

#include <chrono>
#include <string>

namespace kestro::RelativeTime {

std::string format(std::chrono::system_clock::time_point then,
                   std::chrono::system_clock::time_point now);

} // namespace kestro::RelativeTime
