#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "agent_core/workspace/files/WorkspaceBlockingExecutor.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Code = WorkspaceFailure::Code;

// Blocking work held until the test opens the gate (on another thread).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;

  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

Awaitable<void> blockOn(std::shared_ptr<WorkspaceBlockingExecutor> executor,
                        std::shared_ptr<Gate> gate) {
  auto job = [gate] { gate->wait(); };
  co_await executor->run(std::move(job));
}

Awaitable<void> answer(std::shared_ptr<WorkspaceBlockingExecutor> executor) {
  auto job = [] { return 42; };
  const int value = co_await executor->run(std::move(job));
  EXPECT_EQ(value, 42);
}

std::optional<WorkspaceFailure> workspaceFailure(const std::exception_ptr &error) {
  try {
    if (error) {
      std::rethrow_exception(error);
    }
  } catch (const WorkspaceFailure &failure) {
    return failure;
  } catch (...) {
  }
  return std::nullopt;
}

TEST(WorkspaceBlockingExecutor, ANinthCallIsRefusedAtOnceWhileEightRun) {
  testing::VirtualTimeLoop loop;
  auto executor = std::make_shared<WorkspaceBlockingExecutor>(loop.clock);
  auto gate = std::make_shared<Gate>();
  std::vector<std::shared_ptr<std::optional<std::exception_ptr>>> running;
  for (int n = 0; n < 8; ++n) {
    running.push_back(loop.start(blockOn(executor, gate)));
  }
  ASSERT_TRUE(loop.runUntil([&] { return executor->running() == 8; }));
  auto ninth = loop.start(answer(executor));
  ASSERT_TRUE(loop.runUntil([&] { return ninth->has_value(); }));
  EXPECT_EQ(workspaceFailure(**ninth), WorkspaceFailure(Code::timeout, "busy"));

  gate->release();
  ASSERT_TRUE(loop.runUntil([&] {
    return std::all_of(running.begin(), running.end(),
                       [](auto &each) { return each->has_value(); });
  }));
  for (const auto &each : running) {
    EXPECT_EQ(**each, nullptr);
  }
  auto after = loop.start(answer(executor));
  ASSERT_TRUE(loop.runUntil([&] { return after->has_value(); }));
  EXPECT_EQ(**after, nullptr);
}

TEST(WorkspaceBlockingExecutor, ATimedOutCallerIsAnsweredWhileItsWorkKeepsTheSlot) {
  testing::VirtualTimeLoop loop;
  auto executor = std::make_shared<WorkspaceBlockingExecutor>(loop.clock, 20s, 1);
  auto gate = std::make_shared<Gate>();
  auto outcome = loop.start(blockOn(executor, gate));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(20s));
  loop.clock->advance(20s);
  ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
  EXPECT_EQ(workspaceFailure(**outcome), WorkspaceFailure(Code::timeout));
  EXPECT_EQ(executor->running(), 1);
  auto refused = loop.start(answer(executor));
  ASSERT_TRUE(loop.runUntil([&] { return refused->has_value(); }));
  EXPECT_EQ(workspaceFailure(**refused), WorkspaceFailure(Code::timeout, "busy"));

  gate->release();
  ASSERT_TRUE(loop.runUntil([&] { return executor->running() == 0; }));
  // A failure of the work reaches the caller unchanged.
  auto failing = [executor]() -> Awaitable<void> {
    auto job = []() -> int { throw WorkspaceFailure(Code::denied, "in use"); };
    co_await executor->run(std::move(job));
  };
  auto thrown = loop.start(failing());
  ASSERT_TRUE(loop.runUntil([&] { return thrown->has_value(); }));
  EXPECT_EQ(workspaceFailure(**thrown), WorkspaceFailure(Code::denied, "in use"));
}

} // namespace
} // namespace kestro
