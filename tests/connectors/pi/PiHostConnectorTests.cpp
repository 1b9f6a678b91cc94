// The Pi family's maker of what the host's Pi observer reads.

#include <gtest/gtest.h>

#include "connectors/pi/PiHostConnector.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {
namespace {

TEST(PiHostSource, KeepsOneSourceForTheObserversLife) {
  auto pi = makePiHostSource("/home/user", std::make_shared<VirtualClock>());
  ASSERT_TRUE(pi);
  // The Pi source caches parsed session files: the observer must keep reading the same one.
  EXPECT_EQ(pi(), pi());
}

} // namespace
} // namespace kestro::testing
