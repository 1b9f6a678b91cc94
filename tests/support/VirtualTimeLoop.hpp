#pragma once

// A context of the test's own with a virtual clock, driven from the test's thread: real socket
// work runs while the test waits for a condition, and time passes only when the test advances
// the clock.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "async/Async.hpp"
#include "support/AsyncExpect.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {

// A coroutine started on the loop, whose end the test can wait for.
template <typename T> struct Started {
  std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
  std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
};

class VirtualTimeLoop {
public:
  VirtualTimeLoop() = default;
  VirtualTimeLoop(const VirtualTimeLoop &) = delete;
  VirtualTimeLoop &operator=(const VirtualTimeLoop &) = delete;
  // What still sleeps when the test ends is cancelled while the context can run its unwinding.
  ~VirtualTimeLoop() { clock->cancelSleepers(); }

  // Runs the context until `done` holds; false when it did not within `bound` (real time).
  template <typename F>
  bool runUntil(F done, std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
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

  // Runs the context until `condition` holds, then what is ready; throws when it did not within
  // `bound` (real time).
  void pumpUntil(const std::function<bool()> &condition,
                 std::chrono::seconds bound = std::chrono::seconds(30)) {
    if (!runUntil(condition, bound)) {
      throw std::runtime_error("what the test waited for did not happen");
    }
    runReady(context);
  }

  // Starts `task`; its value or failure is kept for `finish`.
  template <typename T> Started<T> begin(Awaitable<T> task) {
    Started<T> started;
    auto body = [started, task = std::move(task)]() mutable -> Awaitable<void> {
      try {
        T value = co_await std::move(task);
        started.value->emplace(std::move(value));
      } catch (...) {
        *started.error = std::current_exception();
      }
      *started.done = true;
    };
    spawnDetached(context.get_executor(), std::move(body), "test");
    return started;
  }
  Started<bool> begin(Awaitable<void> task) {
    auto wrapped = [](Awaitable<void> inner) -> Awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    return begin(wrapped(std::move(task)));
  }

  // Waits for a started task's end: its value, or its failure thrown again.
  template <typename T> T finish(const Started<T> &started) {
    pumpUntil([&] { return *started.done; });
    if (*started.error) {
      std::rethrow_exception(*started.error);
    }
    return std::move(**started.value);
  }
  // Waits for a started task's end: its failure, null when it succeeded.
  template <typename T> std::exception_ptr failureWhenDone(const Started<T> &started) {
    pumpUntil([&] { return *started.done; });
    return *started.error;
  }

  template <typename T> T run(Awaitable<T> task) { return finish(begin(std::move(task))); }
  void run(Awaitable<void> task) { finish(begin(std::move(task))); }

  // Waits until the clock's only sleeper is due `span` from now.
  bool awaitOnlyDeadlineIn(Duration span) {
    return runUntil(
        [&] { return clock->sleeperCount() == 1 && clock->nextDeadline() == clock->now() + span; });
  }

  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
};

} // namespace kestro::testing
