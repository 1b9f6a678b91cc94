/*
 * Tests SessionObserver, which polls a snapshot source, passes the tasks to the store and reports
 * a status text. A scripted fake source supplies tasks or failures in order, and a hand-driven
 * clock controls the pause between polls, so timing is exact. Reads finish on a pool, so tests
 * must run the context until the expected statuses arrive. The last test covers the text and
 * project helpers of SessionFormatting separately.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/SessionObserver.hpp"
#include "connector_kit/store/TaskStoreFixture.hpp"
#include "support/fakes/FakeSessionSnapshotSource.hpp"

using namespace std::chrono_literals;

namespace kestro::testing {
namespace {

using Source = FakeSessionSnapshotSource;

// A snapshot of `count` Hermes tasks.
Source::Step tasks(int count) {
  SessionSnapshot snapshot;
  for (int n = 0; n < count; ++n) {
    // Numbered ids keep the tasks distinct, so tasks(12) stands for twelve separate records.
    snapshot.tasks.push_back(record("hermes:" + std::to_string(n)));
  }
  return snapshot;
}

class SessionObserverTest : public TaskStoreTest {
protected:
  // open() comes first because the observer is given the store. The status callback captures this,
  // so the observer must be shut down before the fixture goes away.
  SessionObserverTest() {
    open();
    observer = SessionObserver::make(
        context.get_executor(), TaskSource::hermes, store, [s = source] { return s; }, {},
        [this](const std::string &text) { statuses.push_back(text); }, clock);
  }
  ~SessionObserverTest() override {
    // A source still on hold would keep its read from finishing, so it is released before shutdown
    // is awaited.
    source->release();
    runMain(context, observer->shutdown());
  }

  // Runs the context until `count` statuses were reported (reads finish on the pool).
  void waitForStatuses(std::size_t count) {
    // An io_context that ran out of work stays stopped, and run_one() would return at once without
    // this restart.
    context.restart();
    // The limit turns a missing status into a failed check rather than an endless loop. Extra
    // statuses fail as well, since the count must match exactly.
    for (int i = 0; i < 100000 && statuses.size() < count; ++i) {
      context.run_one();
    }
    ASSERT_EQ(statuses.size(), count);
  }

  std::shared_ptr<Source> source = std::make_shared<Source>();
  std::shared_ptr<SessionObserver> observer;
  std::vector<std::string> statuses;
};

TEST_F(SessionObserverTest, NewObserverNamesItsSourceWithoutReporting) {
  EXPECT_EQ(observer->statusText(), "尚未读取 Hermes");
  // Built without a source or callbacks, which is enough because it is never polled here.
  auto dsh =
      SessionObserver::make(context.get_executor(), TaskSource::dsh, store, {}, {}, {}, clock);
  EXPECT_EQ(dsh->statusText(), "尚未读取 DeepSeek Harness");
  EXPECT_TRUE(statuses.empty());
  EXPECT_FALSE(observer->isRunning());
}

TEST_F(SessionObserverTest, OnlyTheThirdFailureInARowShowsAndUnavailableResetsTheCount) {
  using F = Source::Fail;
  using U = Source::Unavailable;
  // Traced by failure count: 12 tasks, 1, 2, 3 (shown), 0 tasks, 1, unavailable (shown, back to
  // 0), 1, 2.
  source->script({tasks(12), F{"disk error"}, F{"disk error"}, F{"locked"}, tasks(0), F{"x"},
                  U{"未安装 Hermes"}, F{"y"}, F{"z"}});
  subscribe();
  ::testing::internal::CaptureStderr();
  runMain(context, observer->pollOnce());
  EXPECT_EQ(statuses, std::vector<std::string>{"Hermes：12 个任务（7 天内）"});
  EXPECT_EQ(delivered().size(), 12u) << "handed to the store";

  runMain(context, observer->pollOnce());
  runMain(context, observer->pollOnce());
  EXPECT_EQ(statuses.size(), 1u) << "two failures are not shown";
  EXPECT_EQ(observer->statusText(), "Hermes：12 个任务（7 天内）");
  runMain(context, observer->pollOnce());
  EXPECT_EQ(statuses.back(), "读取 Hermes 失败：locked");
  EXPECT_TRUE(delivered().empty()) << "failed reads leave the store alone";
  // Each failure is logged with its running count, including the two that never reach the status
  // text.
  std::string log = ::testing::internal::GetCapturedStderr();
  for (int count : {1, 2, 3}) {
    EXPECT_NE(log.find("[io.kestro.agent:sessionobserver] ERROR: Hermes poll failed (" +
                       std::to_string(count) + "): "),
              std::string::npos)
        << log;
  }

  runMain(context, observer->pollOnce());
  EXPECT_EQ(statuses.back(), "Hermes：0 个任务（7 天内）");
  ::testing::internal::CaptureStderr();
  runMain(context, observer->pollOnce()); // failure 1
  runMain(context, observer->pollOnce()); // unavailable: shown at once, count back to 0
  EXPECT_EQ(statuses.back(), "未安装 Hermes");
  runMain(context, observer->pollOnce()); // failure 1 again
  runMain(context, observer->pollOnce()); // failure 2
  EXPECT_EQ(statuses.back(), "未安装 Hermes");
  log = ::testing::internal::GetCapturedStderr();
  // Had the unavailable source not reset the count, the failures x, y and z would have added up to
  // 3 and been shown.
  EXPECT_EQ(log.find("poll failed (3)"), std::string::npos) << log;
  // The four are 12 tasks, the "locked" failure, 0 tasks and the unavailable text.
  EXPECT_EQ(statuses.size(), 4u);
}

TEST_F(SessionObserverTest, LoopPollsAfterEachPauseAndStartsOnce) {
  source->script({tasks(1), tasks(2), tasks(3)});
  observer->start();
  // The second start must not add a loop, which would show as a second sleeper below.
  observer->start();
  EXPECT_TRUE(observer->isRunning());
  waitForStatuses(1);
  runReady(context);
  EXPECT_EQ(clock->sleeperCount(), 1u) << "one loop, pausing";
  // The pause is 3 s: after 2900 ms there is still one read, and the last 100 ms bring the second.
  clock->advance(2900ms);
  EXPECT_EQ(source->reads(), 1);
  clock->advance(100ms);
  waitForStatuses(2);
  observer->stop();
  EXPECT_FALSE(observer->isRunning());
  // Lets the stopped loop leave its pause, so that no sleeper remains to be woken by the 10 s
  // step.
  runReady(context);
  EXPECT_EQ(clock->sleeperCount(), 0u);
  clock->advance(10s);
  EXPECT_EQ(source->reads(), 2);

  // The clock is not moved again: a new loop polls first and pauses afterwards.
  observer->start(); // a new loop
  waitForStatuses(3);
  EXPECT_EQ(statuses.back(), "Hermes：3 个任务（7 天内）");
}

TEST_F(SessionObserverTest, PollsNeverOverlapAndStopLetsAPollUnderWayFinish) {
  source->script({tasks(1), tasks(2)});
  // Holds the loop's read open so that a second poll can be requested while it is under way.
  source->hold();
  observer->start();
  runReady(context);
  bool ownPollDone = false;
  // A coroutine lambda's captures live in the closure, not in the coroutine frame, so the closure
  // itself is handed to spawnTask instead of the awaitable it returns.
  auto own = [this, &ownPollDone]() -> Awaitable<void> {
    co_await observer->pollOnce();
    ownPollDone = true;
  };
  TaskHandle ownPoll = spawnTask(context.get_executor(), std::move(own), "own poll");
  runReady(context);
  observer->stop(); // the loop's poll is under way: it still finishes
  source->release();
  waitForStatuses(2);
  runReady(context);
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"Hermes：1 个任务（7 天内）", "Hermes：2 个任务（7 天内）"}));
  EXPECT_TRUE(ownPollDone);
  // The second poll waited for the first, so both ran in order although they were requested
  // together.
  EXPECT_EQ(source->maxRunning(), 1);
  EXPECT_EQ(clock->sleeperCount(), 0u) << "the stopped loop pauses no more";
}

TEST_F(SessionObserverTest, LoopEndsWhenNobodyHoldsTheObserver) {
  source->script({tasks(1)});
  observer->start();
  waitForStatuses(1);
  std::weak_ptr<SessionObserver> weak = observer;
  // Drops the fixture's reference while the loop is pausing; a loop holding a strong one would
  // keep the observer alive.
  observer.reset();
  runReady(context);
  EXPECT_TRUE(weak.expired()) << "the pausing loop holds it weakly";
  clock->advance(3s);
  EXPECT_EQ(source->reads(), 1);
  // The fixture's destructor calls shutdown() on observer, so it must not be left null.
  observer =
      SessionObserver::make(context.get_executor(), TaskSource::hermes, store, {}, {}, {}, clock);
}

TEST(SessionFormatting, TruncateProjectNameAndProjects) {
  // Trimming comes before cutting: cut first, the two leading spaces would use up part of the 80
  // and leave 78 letters.
  EXPECT_EQ(SessionFormatting::truncate("  " + std::string(100, 'a') + "\n", 80),
            std::string(80, 'a'));
  EXPECT_EQ(SessionFormatting::truncate(" \n\t ", 80), "");
  EXPECT_EQ(SessionFormatting::projectName("/work/app/"), "app");
  // One trailing slash is dropped, so the second still ends the path and the name after it is
  // empty.
  EXPECT_EQ(SessionFormatting::projectName("/work/app//"), "");
  EXPECT_EQ(SessionFormatting::projectName("/work/app"), "app");

  // The two tasks in /a merge into one project with the later time, 09:00. The last task has no
  // folder and yields no project, although it is the newest.
  std::vector<TaskRecord> tasks{record("pi:1", TaskStatus::idle, "2024-05-01T08:00:00Z", "/a"),
                                record("pi:2", TaskStatus::idle, "2024-05-01T09:00:00Z", "/a"),
                                record("pi:3", TaskStatus::idle, "2024-05-01T08:30:00Z", "/b/"),
                                record("pi:4", TaskStatus::idle, "2024-05-01T10:00:00Z", "")};
  auto projects = SessionFormatting::projects(tasks, "agent-7");
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0],
            (Project{"agent-7", "/a", "a", "2024-05-01T09:00:00Z", false, std::nullopt}));
  // The path keeps its trailing slash as given; the name loses it.
  EXPECT_EQ(projects[1],
            (Project{"agent-7", "/b/", "b", "2024-05-01T08:30:00Z", false, std::nullopt}));
}

} // namespace
} // namespace kestro::testing
