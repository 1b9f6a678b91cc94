#include <gtest/gtest.h>

#include "host_kit/console/InternetTime.hpp"

namespace kestro {
namespace {

using namespace std::chrono;

TEST(InternetTime, ReadsOnlyTimesTheSystemClockHolds) {
  struct Case {
    const char *text;
    std::optional<sys_seconds> time;
  };
  const sys_seconds offer = sys_days(2026y / March / 1) + 10h + 5min + 30s;
  // The system clock counts nanoseconds in 64 bits: 1677-09-21T00:12:44 to 2262-04-11T23:47:16.
  const sys_seconds last = sys_days(2262y / April / 11) + 23h + 47min + 16s;
  const sys_seconds first = sys_days(1677y / September / 21) + 12min + 44s;
  for (const auto &c : std::vector<Case>{
           {"2026-03-01T10:05:30Z", offer},
           {"2026-03-01T18:05:30+08:00", offer},
           {"2026-03-01T10:05:30", std::nullopt},
           {"2026-02-30T10:05:30Z", std::nullopt},
           {"2262-04-11T23:47:16Z", last},
           {"1677-09-21T00:12:44Z", first},
           // From a relay that names the end of time: unread, not wrapped round into the past.
           {"2262-04-11T23:47:17Z", std::nullopt},
           {"9999-12-31T23:59:59Z", std::nullopt},
           {"1677-09-21T00:12:43Z", std::nullopt},
           {"0000-01-01T00:00:00Z", std::nullopt},
       }) {
    const auto parsed = InternetTime::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.time.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(floor<seconds>(*parsed), *c.time) << c.text;
    }
  }
  EXPECT_EQ(InternetTime::localText("9999-12-31T23:59:59Z"), "9999-12-31T23:59:59Z");
}

} // namespace
} // namespace kestro
