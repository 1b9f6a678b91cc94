/*
 * Checks how a coroutine is bounded, either by a time limit (withTimeout) or by the life of an
 * owner (TaskScope). The timeout tests put a task and its limit on one VirtualClock, advance it
 * past both and look at who won and whether the loser is still sleeping. The scope tests count
 * running tasks before and after a shutdown, a clock advance or a run on a thread pool. A
 * coroutine must have reached its sleep, through runReady, before the clock is moved.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "async/TaskScope.hpp"
#include "async/Timeout.hpp"
#include "support/VirtualClock.hpp"

using namespace std::chrono_literals;

namespace kestro {
namespace {

// A cancelled sleep throws, so the flag is set only if the whole delay has passed. That is how a
// test sees that a losing task was stopped and not merely ignored.
Awaitable<int> answerAfter(Clock &clock, Duration delay, int value, bool *ended) {
  co_await clock.sleepFor(delay);
  *ended = true;
  co_return value;
}

// The co_await makes this a coroutine, so the exception reaches whoever awaits it and not whoever
// calls it.
Awaitable<int> failAfter(Clock &clock, Duration delay) {
  co_await clock.sleepFor(delay);
  throw std::runtime_error("refused");
}

// Each case: how long the task takes, the limit, and whether it wins.
TEST(WithTimeoutTest, FirstToEndWinsAndTheLoserIsCancelled) {
  struct Case {
    Duration task;
    Duration limit;
    bool taskWins;
  };
  // In the last case both sides are due at once, and the tie goes to the task.
  for (const Case &c : {Case{1s, 5s, true}, Case{5s, 1s, false}, Case{0s, 0s, true}}) {
    boost::asio::io_context context;
    auto clock = std::make_shared<VirtualClock>(context);
    bool ended = false;
    // The outer optional is set once withTimeout returns; the inner one is empty if the limit came
    // first.
    std::optional<std::optional<int>> result;
    spawnDetached(context.get_executor(), [&]() -> Awaitable<void> {
      result = co_await withTimeout(*clock, answerAfter(*clock, c.task, 42, &ended), c.limit);
    });
    runReady(context);
    // Goes past every delay and limit in the table, so a loser that had not been cancelled would
    // get to set ended.
    clock->advance(10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), c.taskWins);
    EXPECT_EQ(ended, c.taskWins) << "a task that lost was cancelled before it ended";
    EXPECT_EQ(clock->sleeperCount(), 0u) << "nothing of the loser is left sleeping";
  }
}

TEST(WithTimeoutTest, FailureBeforeTheLimitPassesThroughAndVoidTasksReportWhoWon) {
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  std::string error;
  std::optional<bool> voidWon;
  spawnDetached(context.get_executor(), [&]() -> Awaitable<void> {
    try {
      co_await withTimeout(*clock, failAfter(*clock, 1s), 5s);
    } catch (const std::runtime_error &failure) {
      error = failure.what();
    }
    // For a void task the result is a bool, true if the task ended in time. The failure comes at 1
    // s, so this limit falls due at 3 s and the sleep at 10 s, both within the 20 s advance.
    voidWon = co_await withTimeout(*clock, clock->sleepFor(9s), 2s);
  });
  runReady(context);
  clock->advance(20s);
  EXPECT_EQ(error, "refused");
  ASSERT_TRUE(voidWon.has_value());
  EXPECT_FALSE(*voidWon);
}

// The limit's sleep and the box's delivery both end before the context runs either: the
// delivery, which the box gives only once, is returned rather than lost; for a box without a
// value, the wait reports that what it waited for happened (a job done, a pong received).
TEST(WithTimeoutTest, AResultDeliveredAsTheLimitPassesIsNotDropped) {
  boost::asio::io_context context;
  VirtualClock clock; // wakes sleepers without running the context
  OneShot<int> box;
  OneShot<void> signal;
  std::optional<std::optional<int>> result;
  std::optional<bool> signalled;
  spawnDetached(context.get_executor(), [&]() -> Awaitable<void> {
    auto waiting = box.value();
    result = co_await withTimeout(clock, std::move(waiting), 5s);
  });
  spawnDetached(context.get_executor(), [&]() -> Awaitable<void> {
    auto waiting = signal.value();
    signalled = co_await withTimeout(clock, std::move(waiting), 5s);
  });
  runReady(context);
  // Wakes the limit's sleep, but nothing runs yet. The deliveries below follow before the context
  // gets its turn, so it finds both sides ended.
  clock.advance(5s);
  box.resume(7);
  signal.resume();
  runReady(context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<int>(7));
  ASSERT_TRUE(signalled.has_value());
  EXPECT_TRUE(*signalled);
}

TEST(WithTimeoutTest, ACancelledCallerEndsBothSidesAndGetsTheCancellation) {
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  bool ended = false;
  bool aborted = false;
  auto caller = spawnTask(context.get_executor(), [&]() -> Awaitable<void> {
    try {
      co_await withTimeout(*clock, answerAfter(*clock, 5s, 1, &ended), 10s);
    } catch (const boost::system::system_error &error) {
      aborted = error.code() == boost::asio::error::operation_aborted;
    }
  });
  runReady(context);
  // One sleep belongs to the task and one to the limit; the cancellation must clear both.
  EXPECT_EQ(clock->sleeperCount(), 2u);
  caller.cancel();
  runReady(context);
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(ended);
  EXPECT_EQ(clock->sleeperCount(), 0u);
  EXPECT_TRUE(caller.isFinished());
}

TEST(TaskScopeTest, ShutdownCancelsAndJoinsEveryTaskAndCancelsLateOnes) {
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  TaskScope scope;
  int cancelled = 0;
  auto sleeper = [&]() -> Awaitable<void> {
    try {
      co_await clock->sleepFor(1h);
    } catch (const boost::system::system_error &) {
      ++cancelled;
      // Passed on so that the task ends as cancelled, after it has been counted.
      throw;
    }
  };
  scope.spawn(context.get_executor(), sleeper, "one");
  scope.spawn(context.get_executor(), sleeper, "two");
  runReady(context);
  EXPECT_EQ(scope.runningCount(), 2u);
  bool joined = false;
  spawnDetached(context.get_executor(), [&]() -> Awaitable<void> {
    // Returns only when both sleepers have ended, so joined also shows that no task held the
    // shutdown up.
    co_await scope.shutdown();
    joined = true;
  });
  runReady(context);
  EXPECT_TRUE(joined);
  EXPECT_EQ(cancelled, 2);
  scope.spawn(context.get_executor(), sleeper, "late");
  runReady(context);
  EXPECT_EQ(cancelled, 3) << "a task spawned after shutdown began is cancelled at once";
  EXPECT_EQ(scope.runningCount(), 0u);
}

// Spawning never walks what is pending: a finished task leaves the scope itself, on whatever
// thread it ended, and a scope gone before its tasks end leaves them nothing to touch.
TEST(TaskScopeTest, FinishedTasksLeaveTheScopeByThemselvesOnAnyThread) {
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  TaskScope scope;
  auto sleeper = [clock]() -> Awaitable<void> { co_await clock->sleepFor(1min); };
  for (int n = 0; n < 1000; ++n) {
    scope.spawn(context.get_executor(), sleeper, "sleeper");
  }
  runReady(context);
  EXPECT_EQ(scope.runningCount(), 1000u);
  // All 1000 sleeps fall due together, and the count must drop to zero with no further call on the
  // scope.
  clock->advance(1min);
  EXPECT_EQ(scope.runningCount(), 0u) << "no spawn came to prune them";

  boost::asio::thread_pool pool(4);
  // Atomic because the four pool threads increment it at the same time.
  std::atomic<int> ran = 0;
  auto quick = [&ran]() -> Awaitable<void> {
    ++ran;
    co_return;
  };
  {
    // Destroyed at the end of the block, while its tasks may still be queued or running on the
    // pool.
    TaskScope gone;
    for (int n = 0; n < 2000; ++n) {
      scope.spawn(pool.get_executor(), quick, "quick");
      gone.spawn(pool.get_executor(), quick, "quick");
    }
  }
  // Waits for every task. The 4000 counted afterwards include the 2000 of the destroyed scope, so
  // its end did not keep them from running.
  pool.join();
  EXPECT_EQ(ran.load(), 4000);
  EXPECT_EQ(scope.runningCount(), 0u);
}

} // namespace
} // namespace kestro
