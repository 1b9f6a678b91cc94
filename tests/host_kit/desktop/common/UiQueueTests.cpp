/*
 * Checks in which order queued blocks and background completions run, and when the wake-up is
 * called. A block given to async waits until drain runs it; background does its work on another
 * thread and then queues the completion in the same way. The threaded tests wait for the wake-up
 * before they drain, so their completions run on the test's own thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host_kit/desktop/common/UiQueue.hpp"

namespace kestro {
namespace {

TEST(UiQueue, BlockQueuedDuringADrainRunsInTheNextOne) {
  auto queue = std::make_shared<UiQueue>();
  int wakes = 0;
  queue->setWake([&] { ++wakes; });
  std::vector<std::string> ran;
  queue->async([&] {
    ran.push_back("outer");
    queue->async([&] { ran.push_back("inner"); });
  });
  queue->async([&] { ran.push_back("second"); });
  queue->drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "second"}));
  EXPECT_EQ(wakes, 3); // one wake-up per queued block, the inner one included
  queue->drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "second", "inner"}));
}

TEST(UiQueue, BlocksQueuedBeforeTheWakeUpIsSetWaitForTheNextQueueing) {
  auto queue = std::make_shared<UiQueue>();
  std::vector<int> ran;
  queue->async([&] { ran.push_back(1); });
  int wakes = 0;
  queue->setWake([&] {
    ++wakes;
    queue->drain(); // a wake-up that drains at once must not deadlock
  });
  // Setting the wake-up does not make up for the block that is already waiting.
  EXPECT_TRUE(ran.empty());
  queue->async([&] { ran.push_back(2); });
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// Real worker threads: job A is started first but finishes only after B's completion is queued.
TEST(UiQueue, CompletionsRunInTheOrderTheirWorkFinished) {
  auto queue = std::make_shared<UiQueue>();
  std::mutex mutex;
  std::condition_variable changed;
  int queued = 0;
  // The workers call this from their own threads, so the counter is changed under the mutex.
  queue->setWake([&] {
    const std::lock_guard lock(mutex);
    ++queued;
    changed.notify_all();
  });
  std::vector<std::string> ran;
  queue->background(
      [&] {
        // Holds A back until one wake-up is counted, which can only be the one for B's completion.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queued >= 1; });
        return std::string("A");
      },
      [&](std::string name) { ran.push_back(name); });
  queue->background([] { return std::string("B"); },
                    [&](std::string name) { ran.push_back(name); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return queued == 2; });
  }
  queue->drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"B", "A"}));
}

TEST(UiQueue, BackgroundWithoutAResultRunsItsCompletion) {
  auto queue = std::make_shared<UiQueue>();
  std::mutex mutex;
  std::condition_variable changed;
  bool queued = false;
  queue->setWake([&] {
    const std::lock_guard lock(mutex);
    queued = true;
    changed.notify_all();
  });
  bool worked = false;
  bool finished = false;
  // The completion copies the flag, so it ends up true only if the work ran first.
  queue->background([&] { worked = true; }, [&] { finished = worked; });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return queued; });
  lock.unlock();
  queue->drain();
  EXPECT_TRUE(finished);
}

} // namespace
} // namespace kestro
