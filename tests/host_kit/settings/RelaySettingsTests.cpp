/*
 * Checks the texts shown for each relay environment and the counting of quick taps. The tap tests
 * pass in made-up times, so nothing sleeps and the limits between taps are exact.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "host_kit/settings/RelayChoice.hpp"
#include "host_kit/settings/VersionTapCounter.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(RelayChoice, NamesAndMenuSuffixes) {
  EXPECT_EQ(RelayChoice::name(RelayEnvironment::production()), "正式");
  EXPECT_EQ(RelayChoice::name(RelayEnvironment::test()), "测试");
  EXPECT_EQ(RelayChoice::name(RelayEnvironment::custom("http://127.0.0.1:8787")), "自定义");
  // No choice and production both give an empty suffix, so the menu marks only the other
  // environments.
  EXPECT_EQ(RelayChoice::menuSuffix(std::nullopt), "");
  EXPECT_EQ(RelayChoice::menuSuffix(RelayEnvironment::production()), "");
  EXPECT_EQ(RelayChoice::menuSuffix(RelayEnvironment::test()), " · 测试环境");
  EXPECT_EQ(RelayChoice::menuSuffix(RelayEnvironment::custom("http://127.0.0.1:8787")),
            " · 自定义 Relay");
}

TEST(VersionTapCounter, FiveQuickTapsCompleteASeries) {
  const SteadyTime start{};
  auto at = [&](std::chrono::milliseconds offset) { return start + offset; };

  VersionTapCounter counter;
  for (auto second : {0s, 1s, 2s, 3s}) {
    EXPECT_FALSE(counter.tap(at(second)));
  }
  EXPECT_TRUE(counter.tap(at(4s)));
  EXPECT_EQ(counter.count, 0);
  EXPECT_FALSE(counter.last);
  // A completed series starts afresh.
  EXPECT_FALSE(counter.tap(at(4500ms)));
  EXPECT_EQ(counter.count, 1);

  // A pause of 2 s restarts the count; exactly 1.5 s still counts.
  VersionTapCounter paused;
  for (auto offset : {0ms, 1000ms, 2000ms}) {
    paused.tap(at(offset));
  }
  // The count is 3 at 2 s; this tap comes 2 s later and becomes the first of a new series. The
  // next three, each exactly 1.5 s apart, make 2, 3 and 4, and the one at 10 s completes it.
  paused.tap(at(4000ms));
  EXPECT_EQ(paused.count, 1);
  for (auto offset : {5500ms, 7000ms, 8500ms}) {
    EXPECT_FALSE(paused.tap(at(offset)));
  }
  EXPECT_TRUE(paused.tap(at(10000ms)));
}

} // namespace
} // namespace kestro
