// The Hermes family's maker of what the host's Hermes observer reads.

#include <gtest/gtest.h>

#include "connectors/hermes/HermesHostConnector.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {
namespace {

TEST(HermesHostSource, GivesAFreshSourceForEveryRead) {
  auto hermes = makeHermesHostSource("/home/user", std::make_shared<VirtualClock>());
  ASSERT_TRUE(hermes);
  EXPECT_NE(hermes(), hermes());
}

} // namespace
} // namespace kestro::testing
