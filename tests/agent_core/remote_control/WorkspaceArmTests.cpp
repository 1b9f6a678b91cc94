#include <gtest/gtest.h>

#include <chrono>

#include "agent_core/remote_control/WorkspaceArm.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(WorkspaceArm, ArmsForTenMinutesAndEachPermittedActionExtendsIt) {
  testing::VirtualTimeLoop loop;
  WorkspaceArm arm(loop.clock);
  EXPECT_FALSE(arm.isArmed());
  EXPECT_EQ(arm.armedUntil(), std::nullopt);
  EXPECT_FALSE(arm.touch());
  EXPECT_EQ(arm.armedUntil(), std::nullopt);

  const auto armedAt = loop.clock->wallNow();
  arm.set(true);
  EXPECT_EQ(arm.armedUntil(), armedAt + 600s);
  loop.clock->advance(599s);
  EXPECT_TRUE(arm.touch());
  EXPECT_EQ(arm.armedUntil(), armedAt + 1199s);
  loop.clock->advance(600s);
  EXPECT_FALSE(arm.touch()) << "the arm ends exactly at its end time";
  EXPECT_FALSE(arm.isArmed());

  arm.set(true);
  EXPECT_TRUE(arm.isArmed());
  arm.set(false);
  EXPECT_FALSE(arm.isArmed());
  EXPECT_EQ(arm.state().until, std::nullopt);
}

// Ten minutes stay ten minutes however the calendar clock jumps: set back (a time server
// correcting a clock that ran ahead), the arm still ends ten minutes on; moved on while the
// monotonic clock stood still (the computer slept), the arm ends with the calendar.
TEST(WorkspaceArm, EndsTenMinutesOnWhenTheCalendarClockJumps) {
  {
    SCOPED_TRACE("calendar clock set back an hour");
    testing::VirtualTimeLoop loop;
    WorkspaceArm arm(loop.clock);
    arm.set(true);
    loop.clock->advance(100s);
    loop.clock->setWallNow(loop.clock->wallNow() - 1h);
    EXPECT_EQ(arm.armedUntil(), loop.clock->wallNow() + 500s);
    loop.clock->advance(200s);
    EXPECT_TRUE(arm.touch());
    EXPECT_EQ(arm.armedUntil(), loop.clock->wallNow() + 600s);
    loop.clock->advance(599s);
    EXPECT_TRUE(arm.isArmed());
    loop.clock->advance(1s);
    EXPECT_FALSE(arm.isArmed());
    EXPECT_FALSE(arm.touch());
    EXPECT_EQ(arm.state().until, std::nullopt);
  }
  {
    SCOPED_TRACE("slept an hour");
    testing::VirtualTimeLoop loop;
    WorkspaceArm arm(loop.clock);
    arm.set(true);
    loop.clock->setWallNow(loop.clock->wallNow() + 1h);
    EXPECT_FALSE(arm.isArmed());
    EXPECT_FALSE(arm.touch());
  }
}

} // namespace
} // namespace kestro
