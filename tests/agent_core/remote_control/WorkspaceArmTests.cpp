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

} // namespace
} // namespace kestro
