/*
 * Exercises inspectSystemPermission, which runs an inspector coroutine against a time-out and
 * gives back its notice or nothing. The fixture's start() runs such a call as a task on the test's
 * io_context and records the result in a Call. Time comes from a VirtualClock, so a test moves it
 * by hand and then reads the answer; work made ready by a cancel or a resume needs runReady()
 * first.
 */
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/system/SystemPermissionInspection.hpp"
#include "support/VirtualClock.hpp"

using namespace std::chrono_literals;

namespace kestro {
namespace {

using Answer = std::optional<SystemPermissionNotice>;

SystemPermissionNotice notice() {
  return SystemPermissionNotice{"n1", "2024-05-01T09:30:00Z", "允许访问？", std::nullopt};
}

class SystemPermissionInspectionTest : public ::testing::Test {
protected:
  struct Call {
    // Two levels of optional: the outer one is empty until the call returns, the inner one is
    // empty when it returned without a notice.
    std::optional<Answer> answer;
  };

  std::shared_ptr<Call> start(SystemPermissionInspector inspector, Duration timeout) {
    // Shared with the coroutine, which can still be waiting when start() returns and writes its
    // answer later.
    auto call = std::make_shared<Call>();
    auto clockCopy = clock;
    // Kept in the fixture so that a test can cancel the call; it refers to the latest start()
    // only.
    caller = spawnTask(
        context.get_executor(), [call, inspector, timeout, clockCopy]() -> Awaitable<void> {
          Answer answer = co_await inspectSystemPermission(inspector, timeout, clockCopy);
          call->answer = std::move(answer);
        });
    // Runs the task up to its first real wait, so an inspector that answers without waiting has
    // settled the call before start() returns.
    runReady(context);
    return call;
  }

  boost::asio::io_context context;
  // Must follow context, which its initialiser uses: members are initialised in the order they are
  // declared.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  TaskHandle caller;
};

TEST_F(SystemPermissionInspectionTest, AnswerWithinTheTimeOutIsReturnedAtOnce) {
  auto found = start([]() -> Awaitable<Answer> { co_return notice(); }, 10s);
  EXPECT_EQ(found->answer, std::optional<Answer>(notice()));
  auto nothing = start([]() -> Awaitable<Answer> { co_return std::nullopt; }, 10s);
  ASSERT_TRUE(nothing->answer.has_value()) << "no waiting for the time-out";
  EXPECT_EQ(*nothing->answer, std::nullopt);
  EXPECT_EQ(clock->sleeperCount(), 0u) << "the timer is cancelled";

  // An inspector that throws counts as one that found nothing. Had the exception reached the
  // caller, the outer optional would have stayed empty.
  auto failing =
      start([]() -> Awaitable<Answer> { throw std::runtime_error("capture failed"); }, 10s);
  EXPECT_EQ(failing->answer, std::optional<Answer>(Answer()));
}

TEST_F(SystemPermissionInspectionTest, SlowInspectorIsCancelledAndItsLateAnswerDropped) {
  auto c = clock;
  bool inspectorStopped = false;
  auto reacting = start(
      [c, &inspectorStopped]() -> Awaitable<Answer> {
        try {
          co_await c->sleepFor(20s);
        } catch (const boost::system::system_error &) {
          // The cancelled sleep ends with a system_error; it is noted and passed on, so the notice
          // below is never returned.
          inspectorStopped = true;
          throw;
        }
        co_return notice();
      },
      10s);
  // One second short of the 10 s limit nothing is settled. The next second reaches it, while the
  // inspector would sleep until 20 s.
  clock->advance(9s);
  EXPECT_FALSE(reacting->answer.has_value());
  clock->advance(1s);
  ASSERT_TRUE(reacting->answer.has_value());
  EXPECT_EQ(*reacting->answer, std::nullopt);
  EXPECT_TRUE(inspectorStopped);

  // An inspector parked on a box is let go by the request to stop; a later release changes
  // nothing.
  OneShot<void> release;
  auto ignoring = start(
      [release]() -> Awaitable<Answer> {
        co_await release.value();
        co_return notice();
      },
      1s);
  clock->advance(1s);
  EXPECT_EQ(ignoring->answer, std::optional<Answer>(Answer()));
  release.resume();
  runReady(context);
  EXPECT_EQ(ignoring->answer, std::optional<Answer>(Answer()));
}

TEST_F(SystemPermissionInspectionTest, ZeroOrNegativeTimeOutNeedsNoTimeToPass) {
  for (Duration timeout : {Duration::zero(), Duration(-3s)}) {
    auto call = start([]() -> Awaitable<Answer> { co_return notice(); }, timeout);
    EXPECT_TRUE(call->answer.has_value()) << "settled by the first delivery, inspector or timer";
  }
  auto viaSeconds = std::make_shared<Call>();
  spawnDetached(context.get_executor(), [viaSeconds, c = clock]() -> Awaitable<void> {
    // This inspector finds nothing, so whichever side settles first gives the same value and only
    // completion is checked.
    SystemPermissionInspector nothing = []() -> Awaitable<Answer> { co_return std::nullopt; };
    viaSeconds->answer = co_await inspectSystemPermission(nothing, secondsDuration(-1.0), c);
  });
  runReady(context);
  EXPECT_TRUE(viaSeconds->answer.has_value());
}

TEST_F(SystemPermissionInspectionTest, CallerCancelledWhileWaitingGetsNothingPromptly) {
  auto c = clock;
  bool inspectorStopped = false;
  auto call = start(
      [c, &inspectorStopped]() -> Awaitable<Answer> {
        try {
          co_await c->sleepFor(1h);
        } catch (const boost::system::system_error &) {
          inspectorStopped = true;
          throw;
        }
        co_return notice();
      },
      1h);
  // The inspector's sleep and the time-out, both of 1 h, so neither can end the call before the
  // cancel does.
  EXPECT_EQ(clock->sleeperCount(), 2u);
  caller.cancel();
  runReady(context);
  ASSERT_TRUE(call->answer.has_value());
  EXPECT_EQ(*call->answer, std::nullopt);
  EXPECT_TRUE(inspectorStopped);
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(SystemPermissionInspectionTest, CallerCancelledBeforeTheCallNeverStartsTheInspector) {
  OneShot<void> proceed;
  bool invoked = false;
  std::optional<Answer> answer;
  auto task = spawnTask(context.get_executor(), [&, proceed]() -> Awaitable<void> {
    // Without this, the next co_await after the cancel would throw, and the coroutine would end
    // before it reached inspectSystemPermission.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    try {
      co_await proceed.value(); // cancelled while parked here: the wait ends at once
    } catch (const boost::system::system_error &) {
    }
    SystemPermissionInspector inspector = [&]() -> Awaitable<Answer> {
      invoked = true;
      co_return notice();
    };
    answer = co_await inspectSystemPermission(inspector, 10s, clock);
  });
  runReady(context);
  task.cancel();
  runReady(context);
  // The task has already left this wait, so the release must not start the inspector either.
  proceed.resume();
  runReady(context);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_FALSE(invoked);
}

} // namespace
} // namespace kestro
