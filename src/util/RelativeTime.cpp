#include "util/RelativeTime.hpp"

namespace kestro::RelativeTime {

std::string format(std::chrono::system_clock::time_point then,
                   std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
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
