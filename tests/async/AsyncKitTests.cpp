/*
 * Exercises the coroutine building blocks on a local io_context, mostly on the test's own thread.
 * Many tests follow one path: spawn a coroutine, call runReady so that it runs until it suspends,
 * then deliver, cancel or advance the clock, call runReady again and check what the coroutine left
 * in the captured locals. The second runReady matters, because a wake-up is queued on the executor
 * and does not run inside the call that caused it. runMain instead drives a single coroutine to
 * its end and hands back its result or its exception. Time comes from a VirtualClock except where
 * the system clock or the thread pool is the subject.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/Observable.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "support/VirtualClock.hpp"

using namespace std::chrono_literals;

namespace kestro {
namespace {

// Looks at the error code alone, so the text a system_error was built with, such as "wait" below,
// makes no difference.
bool isAborted(const boost::system::system_error &error) {
  return error.code() == boost::asio::error::operation_aborted;
}

// The value of the box, or the text of its error.
template <typename T> struct Outcome {
  // Empty exactly when the wait threw, so a test tells success from failure by this field and not
  // by whether the text is empty.
  std::optional<T> value;
  std::string error;
};
// Turns a throwing wait into an ordinary result, so one coroutine can report either ending. The
// box is taken by value: copies of a OneShot share one state, and the coroutine's copy still sees
// what the test delivers through its own. A cancelled wait is caught here too and comes back as
// error text.
template <typename T> Awaitable<Outcome<T>> outcomeOf(OneShot<T> box) {
  try {
    T value = co_await box.value();
    co_return Outcome<T>{std::move(value), {}};
  } catch (const std::exception &error) {
    co_return Outcome<T>{std::nullopt, error.what()};
  }
}

// ---- cancellation ----------------------------------------------------------------------------

TEST(CancellationTest, RethrowIfCancelledPassesOnOnlyTheCancellationItself) {
  const auto cancelled = std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted, "wait"));
  // Also a system_error, which shows that the helper must decide by the code and not by the
  // exception's type.
  const auto timedOut =
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::timed_out));
  const auto other = std::make_exception_ptr(std::runtime_error("no"));
  // What leaves a handler that catches every failure and calls the helper first.
  auto throughHandler = [](std::exception_ptr thrown) -> std::exception_ptr {
    // The inner try plays the handler under test. Whatever the helper throws leaves that handler
    // and is caught by the outer one; if the helper returns, the failure counts as handled and the
    // result is null.
    try {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception &failure) {
        rethrowIfCancelled(failure);
      }
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  // Same check for the overload that takes an exception_ptr, which can be called with no exception
  // in flight.
  auto fromPointer = [](std::exception_ptr failure) -> std::exception_ptr {
    try {
      rethrowIfCancelled(failure);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  // Two exception_ptrs are equal only if they refer to the same exception object, so a fresh
  // system_error with the same code would not pass.
  EXPECT_EQ(throughHandler(cancelled), cancelled);
  EXPECT_EQ(fromPointer(cancelled), cancelled);
  for (const auto &handled : {timedOut, other}) {
    EXPECT_EQ(throughHandler(handled), nullptr);
    EXPECT_EQ(fromPointer(handled), nullptr);
  }
  // Null means there was no failure, so the helper has to return. Passing null on to
  // std::rethrow_exception would be undefined behaviour.
  EXPECT_EQ(fromPointer(nullptr), nullptr);
}

// ---- OneShot ---------------------------------------------------------------------------------

TEST(OneShotTest, ValueDeliveredBeforeWaitingIsReturnedAndLaterDeliveriesAreDropped) {
  boost::asio::io_context context;
  OneShot<int> box;
  EXPECT_TRUE(box.resume(7));
  // The first delivery settles the box for good. Later ones return false, whether they bring a
  // value or an error, and the 7 stays for the waiter.
  EXPECT_FALSE(box.resume(8));
  EXPECT_FALSE(box.resumeThrowing(std::runtime_error("late")));
  EXPECT_EQ(runMain(context, outcomeOf(box)).value, 7);
}

TEST(OneShotTest, ErrorDeliveredWhileWaitingIsThrownToTheWaiter) {
  boost::asio::io_context context;
  OneShot<std::string> box;
  Outcome<std::string> outcome;
  bool done = false;
  spawnDetached(context.get_executor(), [&, box]() -> Awaitable<void> {
    outcome = co_await outcomeOf(box);
    done = true;
  });
  // Runs the coroutine up to its wait on the empty box. Without this step the error would be there
  // before the waiter, which is a different case.
  runReady(context);
  EXPECT_FALSE(done);
  EXPECT_TRUE(box.resumeThrowing(std::runtime_error("refused")));
  EXPECT_FALSE(done) << "the waiter resumes through its executor, not inside resume";
  runReady(context);
  ASSERT_TRUE(done);
  EXPECT_FALSE(outcome.value);
  EXPECT_EQ(outcome.error, "refused");
}

// Two threads race to settle one box, with the waiter already suspended or not yet there:
// exactly one delivery wins and the waiter sees exactly that one, on its own thread.
TEST(OneShotTest, FirstOfTwoRacingThreadsWinsAndWaiterResumesOnItsExecutor) {
  for (int round = 0; round < 200; ++round) {
    // Even rounds settle the box under a suspended waiter, odd rounds before the coroutine has
    // even started: 100 rounds of each.
    const bool waiterFirst = round % 2 == 0;
    boost::asio::io_context context;
    OneShot<int> box;
    Outcome<int> outcome;
    std::thread::id resumedOn;
    bool done = false;
    spawnDetached(context.get_executor(), [&, box]() -> Awaitable<void> {
      outcome = co_await outcomeOf(box);
      resumedOn = std::this_thread::get_id();
      done = true;
    });
    if (waiterFirst) {
      runReady(context);
    }
    // Both threads spin on this flag, so that they reach the box close together. Starting a thread
    // takes long enough that the first would otherwise nearly always win.
    std::atomic<bool> go{false};
    std::atomic<int> wins{0};
    // Written only by the thread whose delivery was accepted. After the joins it tells which of
    // the two outcomes the waiter must have seen.
    std::atomic<int> winner{0};
    std::thread valueThread([&] {
      while (!go) {
      }
      if (box.resume(1)) {
        ++wins;
        winner = 1;
      }
    });
    std::thread errorThread([&] {
      while (!go) {
      }
      if (box.resumeThrowing(std::runtime_error("two"))) {
        ++wins;
        winner = 2;
      }
    });
    go = true;
    valueThread.join();
    errorThread.join();
    // Started only after both joins, on the test's thread, so the waiter can resume nowhere else.
    // It returns once the coroutine has ended and no work is left.
    context.run();
    ASSERT_TRUE(done);
    ASSERT_EQ(wins, 1);
    if (winner == 1) {
      EXPECT_EQ(outcome.value, 1);
    } else {
      EXPECT_FALSE(outcome.value);
      EXPECT_EQ(outcome.error, "two");
    }
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
  }
}

TEST(OneShotTest, CancelledWaiterStopsWaitingAndItsCancelHandlerDeliversFirst) {
  boost::asio::io_context context;
  OneShot<int> reacting;
  OneShot<int> plain;
  std::string reactingResult;
  std::string plainResult;
  auto first = spawnTask(context.get_executor(), [&, reacting]() -> Awaitable<void> {
    // Runs when the wait is cancelled and settles the box itself. The wait then returns -1 as a
    // normal value; without the handler it would throw operation_aborted, as the plain wait below
    // does.
    std::function<void()> onCancel = [reacting] { reacting.resume(-1); };
    int v = co_await reacting.value(onCancel);
    reactingResult = std::to_string(v);
  });
  auto second = spawnTask(context.get_executor(), [&, plain]() -> Awaitable<void> {
    try {
      int v = co_await plain.value();
      plainResult = std::to_string(v);
    } catch (const boost::system::system_error &error) {
      plainResult = isAborted(error) ? "aborted" : "other";
    }
  });
  runReady(context);
  // cancel only requests the stop. The coroutines act on it in the runReady that follows.
  first.cancel();
  second.cancel();
  runReady(context);
  EXPECT_EQ(reactingResult, "-1");
  EXPECT_EQ(plainResult, "aborted") << "a plain wait ends on cancellation";
  EXPECT_TRUE(second.isFinished());
  // The box stays open: a later delivery is kept for the next waiter.
  EXPECT_TRUE(plain.resume(5));
  EXPECT_EQ(runMain(context, outcomeOf(plain)).value, 5);
}

// A waiter on a box nobody answers holds its context's work count up, like any pending
// operation; cancelling it lets the context run out of work, and the coroutine's frame (with
// what it holds) goes.
TEST(OneShotTest, CancelledWaiterOfAnUnansweredBoxLeavesNoWorkBehind) {
  boost::asio::io_context context;
  // Moved into the closure below, which leaves the coroutine as the only owner. The weak_ptr
  // therefore expires only when the coroutine's state is really destroyed.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  OneShot<int> neverAnswered;
  auto waiter = spawnTask(context.get_executor(),
                          [neverAnswered, held = std::move(held)]() -> Awaitable<void> {
                            co_await neverAnswered.value();
                          });
  runReady(context);
  // A context that ran out of work would report stopped, so false here proves that the pending
  // wait counts as work.
  EXPECT_FALSE(context.stopped());
  EXPECT_FALSE(watch.expired());
  waiter.cancel();
  // Clears a stopped state if there is one; a stopped context would make run_for return without
  // running anything.
  context.restart();
  context.run_for(10s); // ends early once no work is left
  EXPECT_TRUE(context.stopped()) << "the cancelled waiter still holds the context";
  EXPECT_TRUE(waiter.isFinished());
  EXPECT_TRUE(watch.expired()) << "the waiter and its coroutine are gone";
}

TEST(OneShotTest, VoidBoxAndSecondWaiterFails) {
  boost::asio::io_context context;
  OneShot<void> box;
  box.resume();
  EXPECT_NO_THROW(runMain(context, box.value()));
  // A box gives its delivery once, so a wait after a completed one is an error. A cancelled wait
  // does not use the box up: the earlier cancellation test waits again on the same box and gets
  // its 5.
  EXPECT_THROW(runMain(context, box.value()), std::logic_error);
}

// ---- runBlocking ---------------------------------------------------------------------------

TEST(RunBlockingTest, RunsOnThePoolAndReturnsOnTheCallersThread) {
  boost::asio::io_context context;
  const auto mainThread = std::this_thread::get_id();
  std::thread::id workThread;
  std::thread::id resumedOn;
  // The closure is a temporary called on the spot. It lives until the end of this full expression,
  // which includes the whole of runMain, so the coroutine may use its reference captures
  // throughout.
  int result = runMain(context, [&]() -> Awaitable<int> {
    int value = co_await runBlocking([&] {
      workThread = std::this_thread::get_id();
      // Gives the caller time to suspend before the job is done, so that the result has to travel
      // back from the pool to the waiting thread.
      std::this_thread::sleep_for(10ms);
      return 42;
    });
    resumedOn = std::this_thread::get_id();
    co_return value;
  }());
  EXPECT_EQ(result, 42);
  EXPECT_NE(workThread, mainThread);
  EXPECT_EQ(resumedOn, mainThread);
}

TEST(RunBlockingTest, ExceptionReachesTheCaller) {
  boost::asio::io_context context;
  // The return type is spelled out because a body that only throws would be deduced as void, and
  // the int version would go untested.
  EXPECT_THROW(runMain(context, runBlocking([]() -> int { throw std::runtime_error("io"); })),
               std::runtime_error);
  EXPECT_NO_THROW(runMain(context, runBlocking([] {})));
}

TEST(RunBlockingTest, ACancelledCallerReturnsAtOnceWhileTheJobFinishesOnThePool) {
  boost::asio::io_context context;
  std::promise<void> release;
  // A shared_future can be copied, so the job holds its own copy and can block on it for as long
  // as the test wants.
  auto released = release.get_future().share();
  std::promise<void> jobEnded;
  bool aborted = false;
  auto caller = spawnTask(context.get_executor(), [&, released]() -> Awaitable<void> {
    auto job = [released, &jobEnded] {
      released.wait();
      jobEnded.set_value();
      return 1;
    };
    try {
      co_await runBlocking(std::move(job));
    } catch (const boost::system::system_error &error) {
      aborted = isAborted(error);
    }
  });
  runReady(context);
  // The job is still blocked on the pool, or not yet started, and release comes only after the
  // checks. The caller can therefore finish only by giving up its wait.
  caller.cancel();
  context.restart();
  context.run_for(10s); // ends early once no work is left
  EXPECT_TRUE(context.stopped()) << "the caller still waits for the blocked job";
  EXPECT_TRUE(aborted);
  // Lets the abandoned job go on. That jobEnded then becomes ready shows that cancelling the
  // caller did not cancel the job.
  release.set_value();
  EXPECT_EQ(jobEnded.get_future().wait_for(10s), std::future_status::ready)
      << "the job still runs to its end";
}

// ---- TaskHandle and detached coroutines -------------------------------------------------------

TEST(TaskHandleTest, CancelStopsTheTaskAndEveryJoinerReturns) {
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  bool sawAbort = false;
  auto task = spawnTask(context.get_executor(), [&, clock]() -> Awaitable<void> {
    try {
      // Nothing advances this clock, so the sleep can end only through cancellation.
      co_await clock->sleepFor(1h);
    } catch (const boost::system::system_error &error) {
      sawAbort = isAborted(error);
      // Passed on so that the task itself ends with the cancellation. The joiners must still
      // return normally from such a task.
      throw;
    }
  });
  int joined = 0;
  for (int i = 0; i < 3; ++i) {
    spawnDetached(context.get_executor(), [&, task]() -> Awaitable<void> {
      co_await task.join();
      ++joined;
    });
  }
  // Puts the task to sleep and all three joiners into their waits; none may return while the task
  // is unfinished.
  runReady(context);
  EXPECT_EQ(joined, 0);
  EXPECT_FALSE(task.isFinished());

  task.cancel();
  runReady(context);
  EXPECT_TRUE(sawAbort);
  EXPECT_TRUE(task.isFinished());
  EXPECT_TRUE(task.isCancelRequested());
  EXPECT_EQ(joined, 3);
  // The aborted sleep has also taken itself off the clock's list.
  EXPECT_EQ(clock->sleeperCount(), 0u);

  // Joining a finished task returns at once; cancelling it again does nothing.
  task.cancel();
  EXPECT_NO_THROW(runMain(context, task.join()));
}

TEST(TaskHandleTest, JoinerThatIsCancelledStopsWaiting) {
  boost::asio::io_context context;
  OneShot<void> never;
  // spawnTask takes a ready awaitable as well as a callable that returns one.
  auto blocked = spawnTask(context.get_executor(), never.value());
  bool joinerAborted = false;
  auto joiner = spawnTask(context.get_executor(), [&, blocked]() -> Awaitable<void> {
    try {
      co_await blocked.join();
    } catch (const boost::system::system_error &error) {
      joinerAborted = isAborted(error);
    }
  });
  runReady(context);
  joiner.cancel();
  runReady(context);
  EXPECT_TRUE(joinerAborted);
  EXPECT_TRUE(joiner.isFinished());
  // Cancelling a joiner ends only its own wait and is not passed on to the task it was waiting
  // for.
  EXPECT_FALSE(blocked.isFinished());
  // Lets the blocked task end by itself, which shows that it was still able to run.
  never.resume();
  runReady(context);
  EXPECT_TRUE(blocked.isFinished());
}

TEST(TaskHandleTest, EscapedExceptionsAreLoggedNotFatal) {
  boost::asio::io_context context;
  ::testing::internal::CaptureStderr();
  spawnDetached(
      context.get_executor(),
      []() -> Awaitable<void> {
        // The unreachable co_return makes the lambda a coroutine. Without it the exception would
        // be thrown by the plain call, before there was a coroutine for it to escape from.
        throw std::runtime_error("detached boom");
        co_return;
      },
      "sync");
  auto task = spawnTask(
      context.get_executor(),
      []() -> Awaitable<void> {
        throw std::runtime_error("task boom");
        co_return;
      },
      "upkeep");
  // Cancellation ends a task quietly.
  auto clock = std::make_shared<VirtualClock>(context);
  auto cancelled = spawnTask(context.get_executor(), clock->sleepFor(1h), "sleeper");
  runReady(context);
  cancelled.cancel();
  runReady(context);
  // Taken after the last runReady, so that whatever the cancelled sleeper might write would be
  // part of the text.
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The exception's text may hold a secret: it is logged private.
  EXPECT_NE(log.find("[io.kestro.agent:async] ERROR: task sync ended with an error: <private>\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[io.kestro.agent:async] ERROR: task upkeep ended with an error: <private>\n"),
            std::string::npos)
      << log;
  // Both exception texts contain this word, so one search covers the detached coroutine and the
  // task.
  EXPECT_EQ(log.find("boom"), std::string::npos) << log;
  EXPECT_EQ(log.find("aborted"), std::string::npos) << log;
  EXPECT_TRUE(task.isFinished());
}

// ---- VirtualClock ------------------------------------------------------------------------------

TEST(VirtualClockTest, SleepersWakeInDeadlineOrderAtTheirOwnInstants) {
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  const auto start = clock->now();
  std::vector<std::pair<std::string, Duration>> woke;
  auto sleeper = [&](std::string name, Duration d, int rounds) {
    // name, d and rounds are copied because they are parameters of the outer lambda, which returns
    // while the coroutine still needs them.
    spawnDetached(context.get_executor(), [&, clock, name, d, rounds]() -> Awaitable<void> {
      for (int i = 0; i < rounds; ++i) {
        co_await clock->sleepFor(d);
        // Read at the moment of waking, so it shows whether the clock stood at the sleeper's own
        // deadline or had already jumped to the end of the advance.
        woke.emplace_back(name, clock->now() - start);
      }
    });
  };
  sleeper("late", 3s, 1);
  sleeper("early", 1s, 2); // sleeps again after waking: 1 s, then 2 s
  sleeper("tied", 1s, 1);  // same deadline, started later
  // Every sleeper must be registered before time moves, since a deadline counts from the moment
  // sleepFor runs.
  runReady(context);
  EXPECT_EQ(clock->sleeperCount(), 3u);

  // At 1 s "early" and "tied" wake, in the order they started. "early" must run at once and sleep
  // again, due at 2 s, for this same call to wake it there; so the clock has to run the context
  // between deadlines. "late" is due at 3 s, past the 2.5 s reached.
  clock->advance(2500ms);
  const std::vector<std::pair<std::string, Duration>> expected{
      {"early", 1s}, {"tied", 1s}, {"early", 2s}};
  EXPECT_EQ(woke, expected);
  EXPECT_EQ(clock->now() - start, 2500ms);
  EXPECT_EQ(clock->nextDeadline(), start + 3s);

  // Moves from 2.5 s to 3 s and wakes "late". With no sleeper left the next call returns false and
  // time stays where it is.
  EXPECT_TRUE(clock->advanceToNextDeadline());
  EXPECT_EQ(woke.back(), (std::pair<std::string, Duration>{"late", 3s}));
  EXPECT_FALSE(clock->advanceToNextDeadline());
  // Wall time moves in step with now(): 2.5 s plus 0.5 s.
  EXPECT_EQ(clock->wallNow(), VirtualClock::wallStart() + 3s);
}

TEST(VirtualClockTest, ZeroOrNegativeSleepsWakeWithoutAdvancingAndCancelledSleepsThrow) {
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  int woke = 0;
  // Both deadlines have been reached when the sleep starts, so runReady alone must wake them; the
  // clock is never advanced in this test.
  for (Duration d : {Duration::zero(), Duration(-5s)}) {
    spawnDetached(context.get_executor(), [&, clock, d]() -> Awaitable<void> {
      co_await clock->sleepFor(d);
      ++woke;
    });
  }
  bool aborted = false;
  auto sleeping = spawnTask(context.get_executor(), [&, clock]() -> Awaitable<void> {
    try {
      co_await clock->sleepFor(10s);
    } catch (const boost::system::system_error &error) {
      aborted = isAborted(error);
    }
  });
  runReady(context);
  EXPECT_EQ(woke, 2);
  // Only the 10 s sleep is still on the list.
  EXPECT_EQ(clock->sleeperCount(), 1u);
  sleeping.cancel();
  runReady(context);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST(ClockTest, SecondsDurationClampsNegativeAndNotANumber) {
  EXPECT_EQ(secondsDuration(1.5), 1500ms);
  EXPECT_EQ(secondsDuration(-1), Duration::zero());
  // Any ordering comparison with NaN is false, so a check for negative values alone would let it
  // through.
  EXPECT_EQ(secondsDuration(std::nan("")), Duration::zero());
  // Far more seconds than a 64-bit tick count can hold. The result must stay positive and not wrap
  // round; its exact value is left open.
  EXPECT_GT(secondsDuration(1e300), Duration::zero());
  EXPECT_DOUBLE_EQ(durationSeconds(1500ms), 1.5);
}

TEST(ClockTest, RequiredRefusesAMissingClock) {
  auto clock = std::make_shared<VirtualClock>();
  EXPECT_EQ(Clock::required(clock, "owner"), clock);
  // A null clock is refused right here, before anyone could sleep on it.
  EXPECT_THROW(Clock::required(nullptr, "owner"), std::invalid_argument);
}

TEST(ClockTest, SystemClockSleepsAndCanBeCancelled) {
  boost::asio::io_context context;
  auto clock = Clock::system();
  EXPECT_NO_THROW(runMain(context, clock->sleepFor(1ms)));
  bool aborted = false;
  auto task = spawnTask(context.get_executor(), [&, clock]() -> Awaitable<void> {
    try {
      co_await clock->sleepFor(1h);
    } catch (const boost::system::system_error &error) {
      aborted = isAborted(error);
    }
  });
  // Starts the real timer and returns without waiting for it.
  runReady(context);
  task.cancel();
  context.restart();
  // Returns as soon as the cancelled timer is gone. If the cancellation did not reach the sleep,
  // this would block for the full hour.
  context.run();
  EXPECT_TRUE(aborted);
}

// ---- AsyncQueue ----------------------------------------------------------------------------

Awaitable<std::vector<int>> drain(AsyncQueue<int> queue) {
  std::vector<int> values;
  // An empty optional marks the end of the stream. A buffered 0 does not end the loop, since the
  // test is on the optional and not on the number in it.
  while (auto value = co_await queue.next()) {
    values.push_back(*value);
  }
  co_return values;
}

TEST(AsyncQueueTest, UnboundedQueueDeliversInOrderAndDrainsAfterFinish) {
  boost::asio::io_context context;
  auto queue = AsyncQueue<int>::unbounded();
  int terminations = 0;
  queue.setOnTermination([&] { ++terminations; });
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(queue.push(i));
  }
  // Closes the queue to new values but keeps the buffered ones, so the 4 is refused while 1, 2 and
  // 3 still come out.
  queue.finish();
  EXPECT_FALSE(queue.push(4));
  EXPECT_EQ(runMain(context, drain(queue)), (std::vector<int>{1, 2, 3}));
  // Finishing and draining together count as one termination.
  EXPECT_EQ(terminations, 1);
}

TEST(AsyncQueueTest, BoundedQueueKeepsTheNewestValues) {
  boost::asio::io_context context;
  auto queue = AsyncQueue<int>::keepingNewest(2);
  // With room for two, pushing 3 drops 1, pushing 4 drops 2 and pushing 5 drops 3. That leaves 4
  // and 5 with three values dropped.
  for (int i = 1; i <= 5; ++i) {
    queue.push(i);
  }
  queue.finish();
  EXPECT_EQ(queue.droppedCount(), 3u);
  EXPECT_EQ(runMain(context, drain(queue)), (std::vector<int>{4, 5}));
}

// Odd values may be dropped, even ones never: the oldest odd value goes first, the value just
// pushed included, and even values stay beyond the capacity.
TEST(AsyncQueueTest, BoundedQueueDropsOnlyDroppableValues) {
  boost::asio::io_context context;
  auto queue = AsyncQueue<int>::keepingNewest(3, [](const int &value) { return value % 2 == 1; });
  // Capacity is 3. Pushing 4 drops 1 and pushing 6 drops 3, leaving 2, 4, 6. Pushing 8 finds
  // nothing odd, so four values stay. Pushing 5 goes over again, and 5 is the only odd value, so
  // it is dropped itself: three drops in all.
  for (int value : {1, 2, 3, 4, 6, 8, 5}) {
    queue.push(value);
  }
  queue.finish();
  EXPECT_EQ(queue.droppedCount(), 3u);
  EXPECT_EQ(runMain(context, drain(queue)), (std::vector<int>{2, 4, 6, 8}));
}

TEST(AsyncQueueTest, ProducerOnAnotherThreadWakesTheWaitingConsumer) {
  boost::asio::io_context context;
  auto queue = AsyncQueue<int>::unbounded();
  // Declared out here because the posted handler starts the thread and the test joins it.
  std::thread producer;
  auto produce = [queue] {
    for (int i = 0; i < 100; ++i) {
      queue.push(i);
    }
    queue.finish();
  };
  auto consume = [&]() -> Awaitable<std::vector<int>> {
    // Posted work runs only once this coroutine waits in its first `next()`: the producer starts
    // against a consumer that is already waiting.
    boost::asio::post(context, [&] { producer = std::thread(produce); });
    co_return co_await drain(queue);
  };
  auto values = runMain(context, consume());
  // The stream ends only after the producer has called finish, so the thread has been started by
  // now and can be joined.
  producer.join();
  ASSERT_EQ(values.size(), 100u);
  EXPECT_EQ(values.front(), 0);
  EXPECT_EQ(values.back(), 99);
}

TEST(AsyncQueueTest, ConsumerCancelDropsBufferedValuesAndEndsAWaitingNext) {
  boost::asio::io_context context;
  auto queue = AsyncQueue<int>::unbounded();
  int terminations = 0;
  queue.setOnTermination([&] { ++terminations; });
  queue.push(1);
  // Unlike finish, this throws away the buffered 1. The second call changes nothing, and the
  // handler still runs once.
  queue.cancel();
  queue.cancel();
  EXPECT_FALSE(queue.push(2));
  EXPECT_EQ(runMain(context, drain(queue)), std::vector<int>{});
  EXPECT_EQ(terminations, 1);

  // A consumer waiting in next() gets the end of the stream.
  auto waited = AsyncQueue<int>::unbounded();
  // The outer optional tells whether next() has returned at all, the inner one is what it
  // returned. The end of the stream is a set outer with an empty inner.
  std::optional<std::optional<int>> got;
  spawnDetached(context.get_executor(),
                [&, waited]() -> Awaitable<void> { got = co_await waited.next(); });
  runReady(context);
  waited.cancel();
  runReady(context);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(AsyncQueueTest, CancellingTheConsumerCoroutineTerminatesTheStream) {
  boost::asio::io_context context;
  auto queue = AsyncQueue<int>::unbounded();
  bool terminated = false;
  queue.setOnTermination([&] { terminated = true; });
  bool aborted = false;
  auto consumer = spawnTask(context.get_executor(), [&, queue]() -> Awaitable<void> {
    try {
      co_await queue.next();
    } catch (const boost::system::system_error &error) {
      aborted = isAborted(error);
    }
  });
  runReady(context);
  // Here the coroutine is cancelled and not the queue. Its next() throws operation_aborted where a
  // cancelled queue would give an empty optional, and the stream is closed for producers as well.
  consumer.cancel();
  runReady(context);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(queue.push(1));
}

// ---- Observable --------------------------------------------------------------------------------

TEST(ObservableTest, NotifiesOnlyOnChangeWhileSubscribed) {
  Observable<std::string> status("starting");
  std::vector<std::string> seen;
  // Observing does not report the current value: "starting" never shows up in seen.
  auto subscription = status.observe([&](const std::string &value) { seen.push_back(value); });
  EXPECT_FALSE(status.set("starting"));
  EXPECT_TRUE(status.set("ready"));
  EXPECT_FALSE(status.set("ready"));
  EXPECT_TRUE(status.set("stopped"));
  // Ends the subscription only. The next set still changes the value and returns true, but seen
  // stays as it was.
  subscription.reset();
  EXPECT_TRUE(status.set("starting"));
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "stopped"}));
  EXPECT_EQ(status.get(), "starting");
}

TEST(ObservableTest, AnObserverRemovedDuringANotificationIsNotCalledAfterwards) {
  Observable<int> level(0);
  std::vector<std::string> calls;
  // Declared before the first observer, whose callback resets it, and filled in only once that
  // observer is registered.
  Subscription second;
  auto first = level.observe([&](const int &value) {
    calls.push_back("first " + std::to_string(value));
    second.reset();
  });
  second =
      level.observe([&](const int &value) { calls.push_back("second " + std::to_string(value)); });
  // Both observers are subscribed when this set starts, but the first one removes the second
  // before its turn, so "second 1" must not appear.
  EXPECT_TRUE(level.set(1));
  EXPECT_TRUE(level.set(2));
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first 2"}));
}

TEST(ObservableTest, SetRunsOnTheMainContextOnly) {
  // Makes the death test run in a freshly started copy of the test program and not in a bare fork,
  // which is unreliable once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boost::asio::io_context context;
  Observable<int> level(0);
  // Ties the main-context check to this context for the rest of the test.
  MainContextBinding binding(context);
  // On the main context's thread, inside its run: allowed.
  bool set = false;
  boost::asio::post(context, [&] { set = level.set(1); });
  context.run();
  EXPECT_TRUE(set);
  // Anywhere else while a main context is bound: a debug assertion.
  EXPECT_DEBUG_DEATH(level.set(2), "Observable::set runs on the main context");
}

// Two threads each run a main context of their own at the same time: each is on its own main
// context, and a third thread that bound none is on neither while they are bound.
TEST(MainContextBindingTest, EachThreadHasItsOwnMainContext) {
  // The three latches fix the order: both threads are inside their own run before either checks,
  // and both stay there until the third thread has checked too. Otherwise one binding could be
  // gone before the other began, and the test would prove nothing about overlap.
  std::latch bothBound(2);
  std::latch bothChecked(2);
  std::latch released(1);
  auto runOwn = [&](bool &onMain) {
    boost::asio::io_context context;
    auto body = [&]() -> Awaitable<void> {
      bothBound.arrive_and_wait();
      onMain = isOnMainContext();
      bothChecked.count_down();
      // Blocks the thread on purpose, which keeps its context bound while the test's thread asks.
      released.wait();
      co_return;
    };
    runMain(context, body());
  };
  bool firstOnMain = false;
  bool secondOnMain = false;
  std::thread first([&] { runOwn(firstOnMain); });
  std::thread second([&] { runOwn(secondOnMain); });
  bothChecked.wait();
  // Has to come between the two latches, while both other contexts are still bound.
  const bool thirdOnMain = isOnMainContext();
  released.count_down();
  first.join();
  second.join();
  EXPECT_TRUE(firstOnMain);
  EXPECT_TRUE(secondOnMain);
  EXPECT_FALSE(thirdOnMain);
  // With no context bound anywhere the answer is true, which is why the tests above can call set
  // directly without a binding.
  EXPECT_TRUE(isOnMainContext()) << "no binding is left behind";
}

TEST(ObservableTest, ValueStreamStartsWithTheCurrentValueAndSkipsToTheLatest) {
  boost::asio::io_context context;
  Observable<int> level(1);
  auto values = level.values();
  EXPECT_EQ(runMain(context, values.next()), 1);
  // Nobody reads during these calls, so 2 and 3 are overwritten and the next read gives 4. The
  // stream holds only the latest unread value.
  level.set(2);
  level.set(2);
  level.set(3);
  level.set(4);
  EXPECT_EQ(runMain(context, values.next()), 4);
  values.cancel();
  // The Observable goes on changing without the stream, and the cancelled stream buffers nothing.
  EXPECT_TRUE(level.set(5));
  EXPECT_EQ(values.bufferedCount(), 0u);
}

} // namespace
} // namespace kestro
