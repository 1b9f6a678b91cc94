#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"

using namespace std::chrono_literals;

namespace kestro {
namespace {

using detail::TaskSlots;

// Handles of coroutines that never run (the context is not run), told apart by cancelling.
std::vector<TaskHandle> idleHandles(boost::asio::io_context &context, std::size_t count) {
  std::vector<TaskHandle> out;
  for (std::size_t n = 0; n < count; ++n) {
    out.push_back(spawnTask(context.get_executor(), []() -> Awaitable<void> { co_return; }));
  }
  return out;
}

void cancelAll(const TaskSlots &slots) {
  for (const auto &handle : slots.handles()) {
    handle.cancel();
  }
}

// The key of a coroutine that ended must not reach whoever took its slot after it: neither a
// late fill (a coroutine that ended before its spawn returned) nor a second removal. Checked
// both for a slot reused from the free list and for one made again after the table shrank.
TEST(TaskSlotsTest, AStaleKeyNeverReachesTheSlotsNextOccupant) {
  boost::asio::io_context context;
  for (const std::size_t before : {std::size_t{1}, std::size_t{1000}}) {
    SCOPED_TRACE(before);
    TaskSlots slots;
    std::vector<TaskSlots::Key> first;
    for (std::size_t n = 0; n < before; ++n) {
      first.push_back(slots.reserve());
    }
    for (auto key = first.rbegin(); key != first.rend(); ++key) {
      slots.remove(*key);
    }
    const TaskSlots::Key stale = first.front();
    const TaskSlots::Key current = slots.reserve();
    ASSERT_EQ(current.index, stale.index) << "the freed slot is reused";

    std::vector<TaskHandle> handles = idleHandles(context, 2);
    slots.fill(current, handles[1]);
    slots.fill(stale, handles[0]);
    slots.remove(stale);
    EXPECT_EQ(slots.count(), 1u);
    cancelAll(slots);
    EXPECT_TRUE(handles[1].isCancelRequested()) << "the occupant's handle is still held";
    EXPECT_FALSE(handles[0].isCancelRequested());

    slots.remove(current);
    EXPECT_EQ(slots.count(), 0u);
    EXPECT_TRUE(slots.handles().empty());
  }
}

// A table that once held many handles gives the memory back once they have gone, and keeps
// what it must for the ones still held, whatever order they end in.
TEST(TaskSlotsTest, ShrinksOnceMostSlotsAreFree) {
  boost::asio::io_context context;
  TaskSlots slots;
  std::vector<TaskSlots::Key> keys;
  for (int n = 0; n < 100'000; ++n) {
    keys.push_back(slots.reserve());
  }
  EXPECT_GE(slots.capacity(), 100'000u);
  const std::vector<TaskHandle> kept = idleHandles(context, 1);
  slots.fill(keys[5], kept[0]);
  // 7919 is prime to 100,000, so this visits every index once, out of order.
  for (std::size_t n = 0; n < keys.size(); ++n) {
    const std::size_t index = (n * 7919) % keys.size();
    if (index != 5) {
      slots.remove(keys[index]);
    }
  }
  EXPECT_EQ(slots.count(), 1u);
  EXPECT_LE(slots.capacity(), 256u);
  cancelAll(slots);
  EXPECT_TRUE(kept[0].isCancelRequested());

  const TaskSlots::Key next = slots.reserve();
  ASSERT_EQ(next.index, keys[0].index) << "the lowest free slot is reused first";
  slots.remove(keys[0]);
  EXPECT_EQ(slots.count(), 2u) << "a key from before the shrink frees nothing";
  slots.remove(next);
  slots.remove(keys[5]);
  EXPECT_EQ(slots.count(), 0u);
}

// Spawns from two threads while quick tasks end on the pool's threads and free their slots
// for reuse; then cancels everything while the quick ones are still ending. Every long task
// must have been asked to stop, and shutdown returns only once all have ended.
TEST(TaskScopeTest, CancelAllReachesEveryTaskWhileOthersEndAndSlotsAreReused) {
  boost::asio::thread_pool pool(4);
  TaskScope scope;
  std::atomic<int> quickRan = 0;
  std::atomic<int> longEnded = 0;
  auto quick = [&quickRan]() -> Awaitable<void> {
    ++quickRan;
    co_return;
  };
  auto sleeper = [&longEnded]() -> Awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (...) {
      ++longEnded;
      throw;
    }
  };
  constexpr int quickCount = 20'000;
  constexpr int longCount = 2'000;
  std::vector<TaskHandle> sleepers;
  std::thread quickSpawner([&] {
    for (int n = 0; n < quickCount; ++n) {
      scope.spawn(pool.get_executor(), quick, "quick");
    }
  });
  std::thread longSpawner([&] {
    for (int n = 0; n < longCount; ++n) {
      sleepers.push_back(scope.spawn(pool.get_executor(), sleeper, "sleeper"));
    }
  });
  quickSpawner.join();
  longSpawner.join();

  scope.cancel();
  std::size_t missed = 0;
  for (const auto &handle : sleepers) {
    missed += handle.isCancelRequested() ? 0 : 1;
  }
  EXPECT_EQ(missed, 0u) << "every long task was asked to stop";
  for (const auto &handle : sleepers) {
    handle.cancel(); // ends the ones the scope lost, so that a failure does not hang
  }

  std::promise<void> joined;
  spawnDetached(pool.get_executor(), [&]() -> Awaitable<void> {
    co_await scope.shutdown();
    joined.set_value();
  });
  joined.get_future().wait();
  EXPECT_EQ(scope.runningCount(), 0u);
  EXPECT_EQ(longEnded.load(), longCount);
  EXPECT_EQ(quickRan.load(), quickCount);
  pool.join();
}

// A function object that copies, but throws when moved: the start of its task fails after the
// scope reserved the slot.
struct ThrowsWhenMoved {
  ThrowsWhenMoved() = default;
  ThrowsWhenMoved(const ThrowsWhenMoved &) = default;
  ThrowsWhenMoved(ThrowsWhenMoved &&) { throw std::runtime_error("cannot move"); }
  Awaitable<void> operator()() const { co_return; }
};

// A start that throws leaves the scope as it was: the reserved slot is freed, and the next spawn
// runs and leaves in its turn.
TEST(TaskScopeTest, AStartThatThrowsFreesTheSlotItReserved) {
  boost::asio::io_context context;
  TaskScope scope;
  const ThrowsWhenMoved failing;
  EXPECT_THROW(scope.spawn(context.get_executor(), failing, "failing"), std::runtime_error);
  EXPECT_EQ(scope.runningCount(), 0u);

  bool ran = false;
  scope.spawn(context.get_executor(), [&ran]() -> Awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_EQ(scope.runningCount(), 1u);
  runReady(context);
  EXPECT_TRUE(ran);
  EXPECT_EQ(scope.runningCount(), 0u);
}

} // namespace
} // namespace kestro
