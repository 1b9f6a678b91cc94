// What the activity tracker counts from successive task lists.

#include <gtest/gtest.h>

#include "agent_core/host/TaskActivityTracker.hpp"

namespace kestro {
namespace {

using Changes = TaskActivityTracker::Changes;
using std::chrono::seconds;

// Feeds short task lists with hand-set times to the tracker and checks two results: the changes
// each look returns against the look before, and the running, approval and input counts it holds
// afterwards. This helper fills in just an id, a status and, on request, an empty pending request,
// which turns a wait for input into a question. Each observe alters what the next one is compared
// with, so the order of looks matters.
TaskRecord task(std::string id, TaskStatus status, bool question = false) {
  TaskRecord record;
  record.id = std::move(id);
  record.status = status;
  if (question) {
    record.pendingRequest = PendingRequest{};
  }
  return record;
}

const SteadyTime start{};

TEST(TaskActivityTracker, TheFirstLookCountsNoChangesButSetsTheCounts) {
  TaskActivityTracker tracker;
  // Tasks a and b are already finished but have no earlier state to differ from, so neither is a
  // change. Both e and f wait for input, yet only e carries a request, which gives an input count
  // of 1.
  const Changes first = tracker.observe(
      {task("a", TaskStatus::completed), task("b", TaskStatus::failed),
       task("c", TaskStatus::running), task("d", TaskStatus::waitingApproval),
       task("e", TaskStatus::waitingInput, true), task("f", TaskStatus::waitingInput)},
      start);
  EXPECT_EQ(first, Changes{});
  EXPECT_EQ(tracker.runningCount(), 1);
  EXPECT_EQ(tracker.approvalCount(), 1);
  // A wait for input without a question is not counted.
  EXPECT_EQ(tracker.inputCount(), 1);
}

TEST(TaskActivityTracker, TransitionsBetweenTwoLooks) {
  struct Case {
    std::string name;
    TaskRecord before;
    TaskRecord after;
    Changes expected;
  };
  // The state before decides: a run or an open question that completes gives {1, 0}, an idle wait
  // gives nothing. Failed and interrupted are both ended already, so moving between them adds
  // nothing.
  const std::vector<Case> cases{
      {"running to completed",
       task("t", TaskStatus::running),
       task("t", TaskStatus::completed),
       {1, 0}},
      {"idle wait to completed",
       task("t", TaskStatus::waitingInput),
       task("t", TaskStatus::completed),
       {0, 0}},
      {"question to completed",
       task("t", TaskStatus::waitingInput, true),
       task("t", TaskStatus::completed),
       {1, 0}},
      {"running to interrupted",
       task("t", TaskStatus::running),
       task("t", TaskStatus::interrupted),
       {0, 1}},
      {"failed to interrupted",
       task("t", TaskStatus::failed),
       task("t", TaskStatus::interrupted),
       {0, 0}},
      {"interrupted to failed",
       task("t", TaskStatus::interrupted),
       task("t", TaskStatus::failed),
       {0, 0}},
      {"completed stays completed",
       task("t", TaskStatus::completed),
       task("t", TaskStatus::completed),
       {0, 0}},
      {"first seen already completed",
       task("other", TaskStatus::running),
       task("t", TaskStatus::completed),
       {0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker for each case, because the rows reuse id t at the same times and a
    // completion counted in one would suppress the next.
    TaskActivityTracker tracker;
    tracker.observe({c.before}, start);
    EXPECT_EQ(tracker.observe({c.after}, start + seconds(1)), c.expected);
  }
}

// The completion at 1 s counts, the one at 30 s is only 29 s later and does not, and the one at 31
// s does. The uncounted completion does not restart the window, or the last would come 1 s into
// it.
TEST(TaskActivityTracker, ACompletionWithinThirtySecondsIsNotCountedAgain) {
  TaskActivityTracker tracker;
  tracker.observe({task("t", TaskStatus::running)}, start);
  EXPECT_EQ(tracker.observe({task("t", TaskStatus::completed)}, start + seconds(1)).completed, 1);
  tracker.observe({task("t", TaskStatus::running)}, start + seconds(10));
  EXPECT_EQ(tracker.observe({task("t", TaskStatus::completed)}, start + seconds(30)).completed, 0);
  tracker.observe({task("t", TaskStatus::running)}, start + seconds(31));
  // 30 s after the counted completion the window is over.
  EXPECT_EQ(tracker.observe({task("t", TaskStatus::completed)}, start + seconds(31)).completed, 1);
}

TEST(TaskActivityTracker, TheFirstRecordOfAnIdDecidesWhileEveryRecordCounts) {
  TaskActivityTracker tracker;
  tracker.observe({task("t", TaskStatus::running)}, start);
  // Listed twice, t is judged by its first record, still running, so the completed duplicate is no
  // transition.
  const Changes changes = tracker.observe(
      {task("t", TaskStatus::running), task("t", TaskStatus::completed)}, start + seconds(1));
  EXPECT_EQ(changes, Changes{});
  EXPECT_EQ(tracker.runningCount(), 1);
  // A task that disappears is forgotten: it is not counted when it comes back finished.
  tracker.observe({}, start + seconds(2));
  // The empty list dropped t, so here it is first seen already completed.
  EXPECT_EQ(tracker.observe({task("t", TaskStatus::completed)}, start + seconds(3)), Changes{});
}

} // namespace
} // namespace kestro
