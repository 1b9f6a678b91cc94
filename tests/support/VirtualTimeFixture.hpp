#pragma once

// A test fixture on a VirtualTimeLoop, with the loop's waits as its own members: for fixtures
// whose tests pump the loop, start tasks and wait for their ends by those names.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "support/VirtualClock.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro::testing {

class VirtualTimeFixture : public ::testing::Test {
protected:
  void pumpUntil(const std::function<bool()> &condition,
                 std::chrono::seconds bound = std::chrono::seconds(30)) {
    loop.pumpUntil(condition, bound);
  }
  template <typename T> Started<T> begin(Awaitable<T> task) { return loop.begin(std::move(task)); }
  Started<bool> begin(Awaitable<void> task) { return loop.begin(std::move(task)); }
  template <typename T> T finish(const Started<T> &started) { return loop.finish(started); }
  template <typename T> std::exception_ptr failureOf(const Started<T> &started) {
    return loop.failureWhenDone(started);
  }
  template <typename T> T run(Awaitable<T> task) { return loop.run(std::move(task)); }
  void run(Awaitable<void> task) { loop.run(std::move(task)); }

  VirtualTimeLoop loop;
  boost::asio::io_context &context = loop.context;
  std::shared_ptr<VirtualClock> &clock = loop.clock;
};

} // namespace kestro::testing
