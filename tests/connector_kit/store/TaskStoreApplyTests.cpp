/*
 * Feeds task records to the store through upsert and checks three results: which fields the store
 * sets itself, which events come back, and when a notification is among them. The second argument
 * of upsert allows notifications; with false a record is still stored and still gives its update
 * event. Tests that look at deliveries call subscribe() at the point from which they want to
 * count. Time moves through the fixture's advance(), and failure inspections are coroutines, so
 * runReady(context) has to run before they are counted.
 */
#include <gtest/gtest.h>

#include "connector_kit/store/TaskStoreFixture.hpp"

using namespace std::chrono_literals;

namespace kestro::testing {
namespace {

using TaskStoreApply = TaskStoreTest;

TEST_F(TaskStoreApply, RecordWithAnotherSourcesPrefixIsDroppedWithAWarning) {
  open();
  TaskRecord wrong = record("claude:1");
  // The id keeps its "claude:" prefix while the source now expects "codex:", so this mismatch
  // alone decides the outcome.
  wrong.source = TaskSource::codex;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store->upsert(wrong, true).empty());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[io.kestro.agent:taskstore] WARN: 丢弃 id 前缀不匹配的任务：claude:1，应以 "
                     "codex: 开头"),
            std::string::npos)
      << log;
  EXPECT_EQ(store->task("claude:1"), std::nullopt);
  // Colons after the prefix belong to the id and do not make it a mismatch.
  EXPECT_EQ(kinds(store->upsert(record("acp:alpha:session:with:colons"), false)),
            std::vector{Event::Kind::taskUpdated});
}

// Sends wrong values for the fields the store derives itself, and one ordinary field, model, which
// has to come through untouched.
TEST_F(TaskStoreApply, StampingReplacesTheHostSideFields) {
  open();
  store->setAutoApprove(true, repo);
  // Switched on for home as well, so that the last check shows the setting has no effect there.
  store->setAutoApprove(true, home);
  // The path has a trailing slash and lies in a worktree of the repo. The store splits it in two:
  // projectPath becomes the repo, and worktreePath the full path without the slash.
  TaskRecord sent = record("codex:wt", TaskStatus::running, "2024-05-01T09:00:00Z",
                           "/work/repo/.claude/worktrees/wt1/");
  sent.agentId = "someone-else";
  sent.projectName = "wt1";
  sent.outsideProject = true;
  sent.artifacts = std::vector<Artifact>{Artifact{"x", ArtifactKind::file, "f", "t"}};
  sent.diagnosis = FailureDiagnosis::notSignedIn();
  sent.systemPermission = SystemPermissionNotice{"n", "t", "d"};
  sent.model = "gpt";
  store->upsert(sent, false);
  TaskRecord stored = *store->task("codex:wt");
  EXPECT_EQ(stored.agentId, agentId);
  EXPECT_EQ(stored.projectPath, repo);
  EXPECT_EQ(stored.projectName, "repo");
  EXPECT_EQ(stored.worktreePath, "/work/repo/.claude/worktrees/wt1");
  EXPECT_EQ(stored.outsideProject, std::nullopt);
  EXPECT_EQ(stored.autoApprove, true);
  EXPECT_EQ(stored.artifacts, std::nullopt);
  EXPECT_EQ(stored.diagnosis, std::nullopt) << "a running task carries no diagnosis";
  EXPECT_EQ(stored.systemPermission, std::nullopt);
  EXPECT_EQ(stored.model, "gpt") << "other fields stay as sent";
  EXPECT_TRUE(store->autoApproves("codex:wt", std::nullopt));

  store->upsert(record("codex:repo"), false);
  EXPECT_EQ(store->task("codex:repo")->worktreePath, std::nullopt);
  EXPECT_EQ(store->task("codex:repo")->projectName, "repo");

  // The home folder counts as lying outside the projects. The flag is then true, whereas for a
  // path inside a project it is left unset rather than false.
  store->upsert(record("codex:home", TaskStatus::running, "2024-05-01T09:00:00Z", "/home/user/"),
                false);
  EXPECT_EQ(store->task("codex:home")->outsideProject, true);
  EXPECT_EQ(store->task("codex:home")->autoApprove, std::nullopt)
      << "never auto-approved outside every project";
}

TEST_F(TaskStoreApply, SameRecordTwiceChangesNothingAndCountsOneTurnEnd) {
  open();
  subscribe();
  // A task whose first record is already completed counts as one ended turn and notifies, with no
  // running record before it.
  EXPECT_EQ(kinds(store->upsert(record("codex:a", TaskStatus::completed), true)),
            (std::vector{Event::Kind::taskUpdated, Event::Kind::notify}));
  EXPECT_EQ(store->turnEndCount("codex:a"), 1) << "first seen already ended";
  EXPECT_TRUE(store->upsert(record("codex:a", TaskStatus::completed), true).empty());
  EXPECT_EQ(store->turnEndCount("codex:a"), 1);
  // Both deliveries come from the first upsert; the repeated record added none.
  EXPECT_EQ(delivered().size(), 2u);
}

// Entering the failed state sets off the notification, the inspection and the turn end. Further
// records in that state give just the update.
TEST_F(TaskStoreApply, FailingTaskNotifiesAndIsInspectedOncePerFailure) {
  int inspections = 0;
  // The store is opened with this configuration, so the inspector goes in before open(). It holds
  // a reference to the local counter, which must outlive the runs of the context.
  configuration.systemPermissionInspector =
      [&inspections]() -> Awaitable<std::optional<SystemPermissionNotice>> {
    ++inspections;
    co_return std::nullopt;
  };
  open();
  TaskRecord task = record("codex:a");
  store->upsert(task, true);
  task.status = TaskStatus::failed;
  task.lastMessage = "boom";
  auto failed = store->upsert(task, true);
  ASSERT_EQ(kinds(failed), (std::vector{Event::Kind::taskUpdated, Event::Kind::notify}));
  EXPECT_EQ(failed[1].notify->category, Notify::Category::taskFailed);
  EXPECT_EQ(failed[1].notify->title, "Codex 任务失败");
  EXPECT_EQ(failed[1].notify->body, "boom");
  // The inspection does not finish inside upsert; the context has to run before the counter can be
  // read.
  runReady(context);
  EXPECT_EQ(inspections, 1);
  EXPECT_EQ(store->turnEndCount("codex:a"), 1);

  // Only the message differs and the status stays failed, so the record is stored but sets nothing
  // else off.
  task.lastMessage = "boom again";
  EXPECT_EQ(kinds(store->upsert(task, true)), std::vector{Event::Kind::taskUpdated});
  runReady(context);
  EXPECT_EQ(inspections, 1) << "still the same failure";
  EXPECT_EQ(store->turnEndCount("codex:a"), 1);
}

TEST_F(TaskStoreApply, ConnectorDiagnosisLivesOnlyOnFailedRecords) {
  open();
  TaskRecord task = record("codex:a", TaskStatus::failed);
  task.diagnosis = FailureDiagnosis::usageLimit("2024-05-02T00:00:00Z");
  store->upsert(task, false);
  EXPECT_EQ(store->task("codex:a")->diagnosis, task.diagnosis);
  // The next record is still failed but brings no diagnosis. The store then keeps the one it has
  // instead of clearing it.
  task.diagnosis.reset();
  task.lastMessage = "later";
  store->upsert(task, false);
  EXPECT_EQ(store->task("codex:a")->diagnosis, FailureDiagnosis::usageLimit("2024-05-02T00:00:00Z"))
      << "a later failed record without one keeps the classification";

  // The status outranks the field: a diagnosis sent with a completed record is dropped. The same
  // record also wipes the stored usage limit, so the failed record after it starts without one.
  task.status = TaskStatus::completed;
  task.diagnosis = FailureDiagnosis::notSignedIn();
  store->upsert(task, false);
  EXPECT_EQ(store->task("codex:a")->diagnosis, std::nullopt);
  task.status = TaskStatus::failed;
  task.diagnosis.reset();
  store->upsert(task, false);
  EXPECT_EQ(store->task("codex:a")->diagnosis, std::nullopt) << "cleared by the completed record";
}

TEST_F(TaskStoreApply, TaskOfARemovedProjectIsSilentUntilItMovesOn) {
  int inspections = 0;
  configuration.systemPermissionInspector =
      [&inspections]() -> Awaitable<std::optional<SystemPermissionNotice>> {
    ++inspections;
    co_return std::nullopt;
  };
  open();
  TaskRecord task = record("codex:a");
  store->upsert(task, true);
  // Removal comes before subscribe(), so its own events stay out of the deliveries compared at the
  // end.
  store->removeProject(repo);
  subscribe();

  // updatedAt stays as it was. A changed status alone does not count as new activity, so upsert
  // returns no events although the record has changed.
  task.status = TaskStatus::failed; // same activity: still dismissed
  EXPECT_TRUE(store->upsert(task, true).empty());
  runReady(context);
  EXPECT_EQ(inspections, 1) << "failure inspections start all the same";

  // The later time brings the task back, and a snapshot follows the update so that subscribers see
  // the project's task again. There is no notify event, and the status was failed in the record
  // before too.
  task.updatedAt = "2024-05-01T09:20:00Z"; // new activity re-opens the project
  auto events = store->upsert(task, true);
  ASSERT_EQ(kinds(events), (std::vector{Event::Kind::taskUpdated, Event::Kind::snapshot}));
  EXPECT_EQ(events[1].snapshot->tasks.size(), 1u);
  // Equal lists also prove that the silent upsert above delivered nothing after subscribe().
  EXPECT_EQ(delivered(), events);
}

// ---- notifications ---------------------------------------------------------------------------

TaskRecord waiting(std::string id, TaskStatus status, std::optional<std::string> request,
                   std::optional<std::string> question = std::nullopt) {
  TaskRecord task = record(std::move(id), status);
  // Without a request id the task waits with no pending request, and a question passed along is
  // ignored. The summary is built from the id, so "r1" gives "summary r1" and a notification body
  // shows which request it came from.
  if (request) {
    task.pendingRequest = PendingRequest{*request, PendingRequest::Kind::command,
                                         "summary " + *request, std::nullopt, std::move(question)};
  }
  return task;
}

// Approval notifications are told apart by request id: r1 sent twice notifies once, while r2
// notifies although the status has not changed.
TEST_F(TaskStoreApply, ApprovalNotifiesOncePerRequest) {
  open();
  auto first =
      notifications(store->upsert(waiting("codex:a", TaskStatus::waitingApproval, "r1"), true));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], Notify::approval("codex:a", "r1", "Codex 等待审批", "summary r1"));
  EXPECT_TRUE(store->upsert(waiting("codex:a", TaskStatus::waitingApproval, "r1"), true).empty());
  auto second =
      notifications(store->upsert(waiting("codex:a", TaskStatus::waitingApproval, "r2"), true));
  ASSERT_EQ(second.size(), 1u) << "a new request notifies at once";
  EXPECT_EQ(second[0].requestId, "r2");

  EXPECT_TRUE(
      notifications(
          store->upsert(waiting("codex:b", TaskStatus::waitingApproval, std::nullopt), true))
          .empty())
      << "nothing to approve yet";
  // The earlier record without a request did not use up the notification; it comes as soon as
  // there is something to approve.
  EXPECT_EQ(
      notifications(store->upsert(waiting("codex:b", TaskStatus::waitingApproval, "r3"), true))
          .size(),
      1u);
}

TEST_F(TaskStoreApply, DoneAndFailedNotificationsUseTheLastMessageElseTheTitle) {
  open();
  TaskRecord a = record("codex:a", TaskStatus::completed);
  a.lastMessage = "all done";
  auto done = notifications(store->upsert(a, true));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], Notify::done("codex:a", "Codex 任务完成", "all done"));
  // No last message is set here, so the body falls back to the record's title.
  auto untitled = notifications(store->upsert(record("claude:b", TaskStatus::failed), true));
  ASSERT_EQ(untitled.size(), 1u);
  EXPECT_EQ(untitled[0], Notify::failed("claude:b", "Claude 任务失败", "title of claude:b"));
  auto acp = notifications(store->upsert(record("acp:alpha:s", TaskStatus::completed), true));
  ASSERT_EQ(acp.size(), 1u);
  // For an acp task the title carries the agent's display name, while the separate agentName field
  // stays empty.
  EXPECT_EQ(acp[0].title, "Alpha Agent 任务完成");
  EXPECT_EQ(acp[0].agentName, std::nullopt);
}

TEST_F(TaskStoreApply, RepeatOfTheSameStateWithinThirtySecondsIsSuppressed) {
  open();
  // Returns the notify events alone, so an empty result means no notification, not that the record
  // was refused.
  auto at = [&](TaskStatus status) {
    return notifications(store->upsert(record("codex:a", status), true));
  };
  EXPECT_EQ(at(TaskStatus::completed).size(), 1u);
  advance(5s);
  EXPECT_TRUE(at(TaskStatus::running).empty());
  advance(5s);
  EXPECT_TRUE(at(TaskStatus::completed).empty()) << "t + 10 s";
  advance(15s);
  EXPECT_TRUE(at(TaskStatus::running).empty());
  // The time since the first notification is 5 + 5 + 15 + 6 = 31 s. The window runs from the
  // notification that was sent: had the suppressed one at 10 s restarted it, only 21 s would have
  // passed.
  advance(6s);
  EXPECT_EQ(at(TaskStatus::completed).size(), 1u) << "t + 31 s";

  // Records applied without notifications leave the memory of the last one alone.
  EXPECT_TRUE(
      notifications(store->upsert(record("codex:b", TaskStatus::completed), false)).empty());
  store->upsert(record("codex:b", TaskStatus::running), true);
  EXPECT_EQ(notifications(store->upsert(record("codex:b", TaskStatus::completed), true)).size(),
            1u);
}

// The body is the question if there is one, else the request's summary, else the task's title.
TEST_F(TaskStoreApply, InputNotificationBodyAndRemoteControlTrigger) {
  open();
  struct Case {
    std::optional<std::string> request;
    std::optional<std::string> question;
    std::string body;
  };
  const std::vector<Case> cases{
      {"q1", "Which file?", "Which file?"},
      {"q2", std::nullopt, "summary q2"},
      {std::nullopt, std::nullopt, "title of codex:3"},
  };
  // Each case gets a fresh id, so an earlier case cannot suppress a later one. The third becomes
  // codex:3, which is where its expected title comes from.
  int n = 0;
  for (const auto &c : cases) {
    std::string id = "codex:" + std::to_string(++n);
    auto got = notifications(
        store->upsert(waiting(id, TaskStatus::waitingInput, c.request, c.question), true));
    ASSERT_EQ(got.size(), 1u) << c.body;
    EXPECT_EQ(got[0], Notify::input(id, "Codex 在等你回答", c.body));
  }

  std::vector<std::string> triggered;
  // With the probe answering true and a trigger set, this question gives way to a fixed text and
  // the trigger receives the task id.
  store->setRemoteControlProbe([] { return true; });
  store->setRemoteControlTrigger([&triggered](const std::string &id) { triggered.push_back(id); });
  auto got =
      notifications(store->upsert(waiting("codex:pw", TaskStatus::waitingInput, "q", "pw?"), true));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "电脑上有个密码框在等着填，可以直接在手机上操作电脑");
  EXPECT_EQ(triggered, std::vector<std::string>{"codex:pw"});
}

} // namespace
} // namespace kestro::testing
