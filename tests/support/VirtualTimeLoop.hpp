#pragma once

// A context of the test's own with a virtual clock, driven from the test's thread: real socket
// work runs while the test waits for a condition, and time passes only when the test advances
// the clock.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "async/Async.hpp"
#include "support/AsyncExpect.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {

class VirtualTimeLoop {
public:
  VirtualTimeLoop() = default;
  VirtualTimeLoop(const VirtualTimeLoop &) = delete;
  VirtualTimeLoop &operator=(const VirtualTimeLoop &) = delete;
  // What still sleeps when the test ends is cancelled while the context can run its unwinding.
  ~VirtualTimeLoop() { clock->cancelSleepers(); }

  // Runs the context until `done` holds; false when it did not within 20 seconds.
  template <typename F> bool runUntil(F done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > bound) {
        return false;
      }
      context.restart();
      context.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Starts `task` and records how it ended: none while it runs, then its failure (or null).
  std::shared_ptr<std::optional<std::exception_ptr>> start(Awaitable<void> task) {
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    spawnDetached(context.get_executor(),
                  [outcome, task = std::move(task)]() mutable -> Awaitable<void> {
                    auto failure = co_await failureOf(std::move(task));
                    *outcome = failure;
                  });
    return outcome;
  }

  // Waits until the clock's only sleeper is due `span` from now.
  bool awaitOnlyDeadlineIn(Duration span) {
    return runUntil(
        [&] { return clock->sleeperCount() == 1 && clock->nextDeadline() == clock->now() + span; });
  }

  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
};

} // namespace kestro::testing
