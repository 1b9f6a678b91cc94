#include <gtest/gtest.h>

#include "util/RelativeTime.hpp"

namespace kestro {
namespace {

using namespace std::chrono;

TEST(RelativeTime, WritesWholeUnitsTruncatedTowardZero) {
  const system_clock::time_point now = sys_days{2026y / December / 28} + 17h;
  const std::pair<system_clock::duration, const char *> cases[] = {
      {59s + 999ms, "刚刚"}, {60s, "1 分钟前"},   {3599s, "59 分钟前"}, {3600s, "1 小时前"},
      {86399s, "23 小时前"}, {172800s, "2 天前"}, {-1h, "刚刚"},
  };
  for (const auto &[ago, text] : cases) {
    EXPECT_EQ(RelativeTime::format(now - ago, now), text) << ago.count();
  }
}

// A time from outside (a phone's last-seen time sent by the relay) may lie anywhere a
// system_clock time can hold, centuries away from now: the distance between the two does not
// fit the clock's nanoseconds.
TEST(RelativeTime, TimesCenturiesApartGiveTheirDays) {
  const system_clock::time_point now = sys_days{2026y / December / 28};
  const system_clock::time_point old = sys_days{1700y / January / 1};
  const auto days = (sys_days{2026y / December / 28} - sys_days{1700y / January / 1}).count();
  EXPECT_EQ(RelativeTime::format(old, now), std::to_string(days) + " 天前");
  // Half a second before a whole day still counts the day before it.
  EXPECT_EQ(RelativeTime::format(old + 500ms, now), std::to_string(days - 1) + " 天前");
  // The clock's whole reach, 18446744073.7 seconds.
  EXPECT_EQ(RelativeTime::format(system_clock::time_point::min(), system_clock::time_point::max()),
            "213503 天前");
  EXPECT_EQ(RelativeTime::format(system_clock::time_point::max(), system_clock::time_point::min()),
            "刚刚");
}

} // namespace
} // namespace kestro
