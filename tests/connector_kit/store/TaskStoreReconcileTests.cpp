/*
 * Checks how the task store merges two streams for one task: live records pushed through upsert
 * under a claim, and whole lists from observers passed to reconcile. A claim shields the stored
 * record from the lists, and a release leaves it shielded for a while longer, so the order of
 * claim, upsert, release and reconcile decides each outcome. The tests call open() before touching
 * the store and move time with advance(), which lets them check the limits to the second. They
 * compare the events a call returns as well as the task left in the store, because an empty event
 * list is itself part of what is promised.
 */
#include <gtest/gtest.h>

#include "connector_kit/store/TaskStoreFixture.hpp"

using namespace std::chrono_literals;

namespace kestro::testing {
namespace {

using TaskStoreReconcile = TaskStoreTest;

// A claim carries an optional run token. A release succeeds if its token equals the owner's or if
// the owner has none. Each sequence uses its own id, so no claim leaks into the next one.
TEST_F(TaskStoreReconcile, OwnerTokensDecideWhichRunReleasesAClaim) {
  open();
  const UUID a = UUID::random(), b = UUID::random();

  store->claimLive("codex:1", a);
  store->releaseLive("codex:1", b);
  store->releaseLive("codex:1", std::nullopt);
  EXPECT_EQ(store->owner("codex:1"), TaskOwner::live) << "another run's release does nothing";
  store->releaseLive("codex:1", a);
  EXPECT_EQ(store->owner("codex:1"), TaskOwner::observer);

  store->claimLive("codex:2", std::nullopt);
  // Claims are not counted: after two tokenless claims a single release hands the task back to the
  // observers.
  store->claimLive("codex:2", std::nullopt);
  store->releaseLive("codex:2", b);
  EXPECT_EQ(store->owner("codex:2"), TaskOwner::observer) << "a tokenless owner goes on any call";

  store->claimLive("codex:3", std::nullopt);
  store->claimLive("codex:3", a); // a token replaces a tokenless owner
  store->releaseLive("codex:3", std::nullopt);
  EXPECT_EQ(store->owner("codex:3"), TaskOwner::live);
  store->claimLive("codex:3", std::nullopt); // and a tokenless claim keeps the token owner
  // Had the tokenless claim just before replaced the owner's token, this release would succeed and
  // the task would fall to the observers while run a still worked on it.
  store->releaseLive("codex:3", std::nullopt);
  EXPECT_EQ(store->owner("codex:3"), TaskOwner::live);
  store->releaseLive("codex:3", a);
  EXPECT_EQ(store->owner("codex:3"), TaskOwner::observer);
}

TEST_F(TaskStoreReconcile, LiveTaskIsKeptThenHasThirtySecondsOfGrace) {
  open();
  store->reconcile(TaskSource::codex, {record("codex:a")}, {});
  const UUID run = UUID::random();
  store->claimLive("codex:a", run);

  // The status differs from the stored one, so an empty result shows that the claim held the
  // record back, not that there was nothing to change.
  TaskRecord observed = record("codex:a", TaskStatus::completed, "2024-05-01T09:05:00Z");
  EXPECT_TRUE(store->reconcile(TaskSource::codex, {observed}, {}).empty())
      << "an observer's record does not overwrite a live one";
  EXPECT_TRUE(store->reconcile(TaskSource::codex, {}, {}).empty()) << "nor remove it";
  EXPECT_EQ(store->task("codex:a")->status, TaskStatus::running);

  TaskRecord live = record("codex:a", TaskStatus::waitingInput, "2024-05-01T09:06:00Z");
  EXPECT_EQ(kinds(store->upsert(live, true)),
            (std::vector{Event::Kind::taskUpdated, Event::Kind::notify}));
  store->releaseLive("codex:a", run);
  // No time passes between the release and this step. At 29 s a list without the task still leaves
  // it alone; at 30 s exactly the same list removes it, so the thirtieth second no longer belongs
  // to the grace.
  advance(29s);
  EXPECT_TRUE(store->reconcile(TaskSource::codex, {}, {}).empty()) << "still in its grace";
  advance(1s);
  auto events = store->reconcile(TaskSource::codex, {}, {});
  ASSERT_EQ(events, std::vector<Event>{Event::makeTaskRemoved("codex:a")});
  EXPECT_EQ(store->task("codex:a"), std::nullopt);
}

TEST_F(TaskStoreReconcile, GraceNeedsAStoredRecordAndEndsWhenObserversCatchUp) {
  open();
  // Uses up the source's first reconciliation, so the ones checked below are ordinary later ones.
  store->reconcile(TaskSource::codex, {}, {});
  // Released before its record arrived: no grace.
  store->claimLive("codex:early", std::nullopt);
  store->releaseLive("codex:early", std::nullopt);
  store->upsert(record("codex:early"), false);
  // The record came after the release, so it is a plain observer task: the next list without it
  // removes it although the clock has not moved.
  EXPECT_EQ(store->reconcile(TaskSource::codex, {}, {}),
            std::vector<Event>{Event::makeTaskRemoved("codex:early")});

  // Listed by the observers during its grace: the grace is over, a later absence removes it.
  store->upsert(record("codex:b"), false);
  store->claimLive("codex:b", std::nullopt);
  store->releaseLive("codex:b", std::nullopt);
  store->reconcile(TaskSource::codex, {record("codex:b")}, {});
  // Ten seconds is well within the thirty, so the removal below can only follow from the listing
  // above having ended the grace early.
  advance(10s);
  EXPECT_EQ(store->reconcile(TaskSource::codex, {}, {}),
            std::vector<Event>{Event::makeTaskRemoved("codex:b")});
}

TEST_F(TaskStoreReconcile, InItsGraceATaskIsNotSetBackByAnOlderObservedRecord) {
  // The observers' history lags behind a live run: read while the run went on, it still shows
  // the turn the run has finished.
  open();
  const TaskRecord before = record("codex:t", TaskStatus::completed, "2024-05-01T08:00:00Z");
  store->reconcile(TaskSource::codex, {before}, {});
  store->claimLive("codex:t", std::nullopt);
  store->upsert(record("codex:t", TaskStatus::running, "2024-05-01T09:00:00.250Z"), true);
  store->upsert(record("codex:t", TaskStatus::completed, "2024-05-01T09:00:05.500Z"), true);
  store->releaseLive("codex:t", std::nullopt);
  const std::int64_t ends = store->turnEndCount("codex:t");
  // Subscribing after the live run keeps its own events out of delivered(), which must stay empty
  // through the loop below.
  subscribe();

  const TaskRecord lagging = record("codex:t", TaskStatus::running, "2024-05-01T09:00:00Z");
  // The record from 08:00:00 has the same status as the stored one, so its overwrite would not
  // show in the status; the empty event list catches it. The one from 09:00:00 would also reopen
  // the turn that ended at 09:00:05.500.
  for (const auto &stale : {before, lagging}) {
    EXPECT_TRUE(store->reconcile(TaskSource::codex, {stale}, {}).empty()) << stale.updatedAt;
    EXPECT_EQ(store->task("codex:t")->status, TaskStatus::completed);
  }
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(store->turnEndCount("codex:t"), ends);

  // Caught up (whole seconds, the same moment): applied, and the grace is over.
  const TaskRecord caughtUp = record("codex:t", TaskStatus::completed, "2024-05-01T09:00:05Z");
  // 09:00:05 is half a second before the stored 09:00:05.500, so comparing the full times would
  // call it older. Observers may give whole seconds, so equal seconds must count as caught up;
  // otherwise the record would be refused until the grace ran out.
  EXPECT_EQ(kinds(store->reconcile(TaskSource::codex, {caughtUp}, {})),
            std::vector{Event::Kind::taskUpdated});
  // The clock has not moved since the release, so this removal proves that the applied record
  // ended the grace.
  EXPECT_EQ(store->reconcile(TaskSource::codex, {}, {}),
            std::vector<Event>{Event::makeTaskRemoved("codex:t")});

  // Past the grace an observer's record stands whatever its time.
  store->upsert(record("codex:u", TaskStatus::completed, "2024-05-01T09:00:05Z"), false);
  store->claimLive("codex:u", std::nullopt);
  store->releaseLive("codex:u", std::nullopt);
  advance(30s);
  store->reconcile(TaskSource::codex, {record("codex:u", TaskStatus::running)}, {});
  EXPECT_EQ(store->task("codex:u")->status, TaskStatus::running);
}

TEST_F(TaskStoreReconcile, HiddenTaskCannotBeClaimedNorComeBack) {
  open();
  subscribe();
  EXPECT_EQ(store->hide("codex:h"), std::vector<Event>{Event::makeTaskRemoved("codex:h")})
      << "an unknown task is hidden all the same";
  EXPECT_EQ(kinds(delivered()), std::vector{Event::Kind::taskRemoved});
  EXPECT_TRUE(store->isHidden("codex:h"));
  // The claim is dropped without an error, so a caller that needs to know must ask owner() or
  // isHidden().
  store->claimLive("codex:h", std::nullopt);
  EXPECT_EQ(store->owner("codex:h"), TaskOwner::observer);
  EXPECT_TRUE(store->upsert(record("codex:h"), true).empty());
  store->reconcile(TaskSource::codex, {record("codex:h")}, {});
  // This list has another status and is no longer the source's first, so neither the initial fill
  // nor a later change brings the task back.
  store->reconcile(TaskSource::codex, {record("codex:h", TaskStatus::completed)}, {});
  EXPECT_EQ(store->task("codex:h"), std::nullopt);

  store->upsert(record("codex:k"), false);
  EXPECT_EQ(store->hide("codex:k"), std::vector<Event>{Event::makeTaskRemoved("codex:k")});
  EXPECT_EQ(store->task("codex:k"), std::nullopt);
}

TEST_F(TaskStoreReconcile, FirstReconciliationFillsWithoutNotifyingLaterOnesNotify) {
  open();
  // Both statuses are ones that call for attention, yet the first list of a source yields updates
  // alone; otherwise a fresh start would notify about old history.
  auto first = store->reconcile(
      TaskSource::codex,
      {record("codex:a", TaskStatus::completed), record("codex:b", TaskStatus::waitingInput)}, {});
  EXPECT_EQ(kinds(first), (std::vector{Event::Kind::taskUpdated, Event::Kind::taskUpdated}));
  auto second = store->reconcile(TaskSource::codex,
                                 {record("codex:a", TaskStatus::completed),
                                  record("codex:b", TaskStatus::waitingInput),
                                  record("codex:c", TaskStatus::failed)},
                                 {});
  // codex:a and codex:b are repeated unchanged and yield nothing, so both events belong to the new
  // codex:c.
  EXPECT_EQ(kinds(second), (std::vector{Event::Kind::taskUpdated, Event::Kind::notify}));
  EXPECT_EQ(second[1].notify->taskId, "codex:c");
  // Another source is synced on its own.
  EXPECT_TRUE(notifications(store->reconcile(TaskSource::claude,
                                             {record("claude:x", TaskStatus::completed)}, {}))
                  .empty());
}

TEST_F(TaskStoreReconcile, ATaskListedTwiceInOneListIsTakenOnceAtItsNewest) {
  // Two session files of one session (a copy beside the original, say), newest first: the
  // older copy must not overwrite the newer state on every poll.
  open();
  const TaskRecord newer = record("pi:s", TaskStatus::completed, "2024-05-01T09:10:00Z");
  const TaskRecord older = record("pi:s", TaskStatus::running, "2024-05-01T09:00:00Z");
  store->reconcile(TaskSource::pi, {newer, older}, {});
  EXPECT_EQ(store->task("pi:s")->status, TaskStatus::completed);
  // Applying the older running copy and then the newer completed one would count another turn end
  // on each poll, even if the final status looked right.
  const std::int64_t ends = store->turnEndCount("pi:s");

  for (int poll = 0; poll < 3; ++poll) {
    // Without this wait a wrongly repeated notification could be suppressed and go unnoticed.
    advance(31s); // past the repeat suppression of notifications
    EXPECT_TRUE(store->reconcile(TaskSource::pi, {newer, older}, {}).empty())
        << "an unchanged list changes nothing";
    EXPECT_TRUE(store->reconcile(TaskSource::pi, {older, newer}, {}).empty())
        << "nor does the order of the copies";
  }
  EXPECT_EQ(store->task("pi:s")->status, TaskStatus::completed);
  EXPECT_EQ(store->turnEndCount("pi:s"), ends);
}

TEST_F(TaskStoreReconcile, AcpAgentsNotifyOnlyAfterTheyWereBaselined) {
  open();
  auto done = [](std::string id) { return record(std::move(id), TaskStatus::completed); };
  auto first = store->reconcileAcp({record("acp:alpha:1"), record("acp:zeta:1")}, {}, {"alpha"});
  EXPECT_EQ(kinds(first), std::vector{Event::Kind::taskUpdated}) << "zeta is not an ACP entry";

  auto second =
      store->reconcileAcp({done("acp:alpha:1"), done("acp:beta:1")}, {}, {"alpha", "beta"});
  // alpha:1 went from running to completed under an agent already known, so it notifies. beta:1 is
  // just as new in its end, but this call is the first to name beta, so it merely sets the
  // baseline.
  ASSERT_EQ(notifications(second).size(), 1u) << "beta was not baselined before this call";
  EXPECT_EQ(notifications(second)[0].taskId, "acp:alpha:1");

  auto third = store->reconcileAcp({done("acp:alpha:1"), done("acp:beta:1"), done("acp:beta:2")},
                                   {}, {"alpha", "beta"});
  // beta has its baseline now, and alpha:1 and beta:1 are unchanged, which leaves beta:2 as the
  // one task to notify about.
  ASSERT_EQ(notifications(third).size(), 1u);
  EXPECT_EQ(notifications(third)[0].taskId, "acp:beta:2");
  EXPECT_EQ(notifications(third)[0].title, "Beta 任务完成");
}

TEST_F(TaskStoreReconcile, DisabledSourceKeepsOnlyLiveAndGraceTasksAndLosesItsProjects) {
  open();
  // Three tasks of one source that will differ in ownership alone: one claimed, one released and
  // in its grace, one never claimed.
  store->reconcile(TaskSource::codex,
                   {record("codex:live"), record("codex:grace"), record("codex:plain")},
                   {project(repo, "2024-05-01T09:00:00Z")});
  store->claimLive("codex:live", std::nullopt);
  store->claimLive("codex:grace", std::nullopt);
  store->releaseLive("codex:grace", std::nullopt);

  registry->setEnabled(false, ConnectorKind::codex);
  EXPECT_TRUE(store->upsert(record("codex:new"), true).empty()) << "ignored while off";
  // codex:plain is in the list and is removed all the same: for a disabled source the list does
  // not keep a task.
  auto events = store->reconcile(TaskSource::codex, {record("codex:plain")},
                                 {project(repo, "2024-05-01T09:00:00Z")});
  EXPECT_EQ(events, std::vector<Event>{Event::makeTaskRemoved("codex:plain")})
      << "the kind's projects left the merged list when it was switched off";
  EXPECT_TRUE(store->task("codex:live") && store->task("codex:grace"));

  // Switched on again: its projects were cleared, and the next reconciliation is a first one.
  registry->setEnabled(true, ConnectorKind::codex);
  EXPECT_TRUE(store->snapshot().projects.empty());
  auto again =
      store->reconcile(TaskSource::codex, {record("codex:plain", TaskStatus::completed)}, {});
  // codex:live and codex:grace are absent from this list but cause no removal, one being claimed
  // and the other still in its grace. The completed codex:plain comes without a notification, as
  // in any first list.
  EXPECT_EQ(kinds(again), std::vector{Event::Kind::taskUpdated});
}

TEST_F(TaskStoreReconcile, WorktreeLookupsFollowWorkingFolders) {
  open();
  const std::string wt1 = "/work/repo/.claude/worktrees/wt1";
  const std::string wt2 = "/work/repo/.claude/worktrees/wt2";
  for (const auto &[id, folder] : std::vector<std::pair<std::string, std::string>>{
           {"codex:1", wt2},
           {"codex:2", wt1},
           {"codex:3", wt1 + "/"},
           {"codex:4", repo},
           {"claude:5", "/work/repo/.claude/worktrees/wt3"}}) {
    store->upsert(record(id, TaskStatus::running, "2024-05-01T09:00:00Z", folder), false);
  }
  registry->setEnabled(false, ConnectorKind::claude);
  // wt1 is stored with and without a trailing slash and must come out once, and the result is
  // sorted although wt2 was stored first. The repository's own folder is not a worktree, and wt3
  // belongs to the disabled kind. The slash on the queried path makes no difference either.
  EXPECT_EQ(store->worktreeDirectories("/work/repo/"), (std::vector<std::string>{wt1, wt2}));
  EXPECT_TRUE(store->worktreeDirectories("/work/other").empty());

  ManagedWorktree worktree{"/work/tree", repo, "task", "main", "abc"};
  store->upsert(record("codex:in", TaskStatus::running, "2024-05-01T09:00:00Z", "/work/tree/sub/"),
                false);
  store->upsert(record("codex:at", TaskStatus::running, "2024-05-01T09:00:00Z", "/work/tree"),
                false);
  // A sibling that shares its leading characters with /work/tree: matching must stop at a path
  // separator, or a plain prefix test would take this task in.
  store->upsert(record("codex:next", TaskStatus::running, "2024-05-01T09:00:00Z", "/work/tree2"),
                false);
  std::vector<std::string> ids;
  for (const auto &task : store->tasks(worktree)) {
    ids.push_back(task.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"codex:at", "codex:in"}));
}

TEST_F(TaskStoreReconcile, HiddenListKeepsTheTwoThousandMostRecent) {
  open();
  // The loop hides 2001 ids, one more than the list holds, so exactly codex:0 drops out and
  // codex:1 becomes the oldest kept.
  for (int n = 0; n <= 2000; ++n) {
    store->hide("codex:" + std::to_string(n));
    // Gives each entry its own time, so which one is oldest is never a tie.
    advance(1s);
  }
  EXPECT_FALSE(store->isHidden("codex:0"));
  EXPECT_TRUE(store->isHidden("codex:1"));
  EXPECT_TRUE(store->isHidden("codex:2000"));
}

} // namespace
} // namespace kestro::testing
