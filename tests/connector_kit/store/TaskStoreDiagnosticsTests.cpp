/*
 * Exercises what the store does after a task fails, on a clock moved by hand: a permission dialog
 * found by an injected inspector is put on the task and notified, and a folder probe can supply a
 * missing diagnosis. Tests fill `configuration` before open(), which builds the store from it.
 * They store a running record before calling fail(), because an inspection starts on the change
 * into failure. delivered() empties what it returns, so it also discards earlier events before the
 * step under test.
 */
#include <gtest/gtest.h>

#include "async/OneShot.hpp"
#include "connector_kit/store/TaskStoreFixture.hpp"

using namespace std::chrono_literals;

namespace kestro::testing {
namespace {

SystemPermissionNotice dialog(std::string id, bool screenshot = false) {
  SystemPermissionNotice notice{std::move(id), "2024-05-01T09:30:00Z", "允许访问文件？"};
  if (screenshot) {
    notice.screenshot = Artifact{"shot", ArtifactKind::image, "s", "2024-05-01T09:30:00Z"};
  }
  return notice;
}

class TaskStoreDiagnostics : public TaskStoreTest {
protected:
  // An inspector that finds `answer` after 5 s of virtual time.
  void inspectorFinding(std::optional<SystemPermissionNotice> answer) {
    auto c = clock;
    auto *calls = &inspections;
    // The captures live in the closure, not in the coroutine frame, so the function object has to
    // outlive the 5 s sleep. The count rises before that sleep and so counts starts, including
    // inspections cancelled later.
    configuration.systemPermissionInspector =
        [c, calls, answer]() -> Awaitable<std::optional<SystemPermissionNotice>> {
      ++*calls;
      co_await c->sleepFor(5s);
      co_return answer;
    };
  }

  void fail(const std::string &id, std::optional<FailureDiagnosis> diagnosis = std::nullopt,
            std::string folder = repo) {
    TaskRecord task = record(id, TaskStatus::failed, "2024-05-01T09:00:00Z", std::move(folder));
    task.diagnosis = std::move(diagnosis);
    store->upsert(task, true);
  }

  int inspections = 0;
};

TEST_F(TaskStoreDiagnostics, DialogAfterAFailureIsShownOnTheTaskAndNotifiedOnce) {
  inspectorFinding(dialog("d1", true));
  open();
  store->upsert(record("codex:a"), true);
  fail("codex:a");
  // Subscribing after both upserts keeps their events out of `received`; what arrives next comes
  // from the inspection.
  subscribe();
  runReady(context);
  EXPECT_EQ(inspections, 1);
  advance(5s);
  auto events = delivered();
  ASSERT_EQ(kinds(events), (std::vector{Event::Kind::taskUpdated, Event::Kind::notify}));
  EXPECT_EQ(events[0].task->systemPermission, dialog("d1", true));
  EXPECT_EQ(
      *events[1].notify,
      (Notify{"codex:a", Notify::Category::taskFailed, "电脑需要系统授权",
              "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。 可在 App 中查看截图。",
              "d1", std::nullopt}));

  // The same dialog seen again within 600 s is not notified again, from any road.
  store->upsert(record("codex:b"), true);
  // codex:b fails at 5 s and its inspection finds d1 at 10 s, only 5 s after the first
  // notification: the task is still marked, but no notify follows.
  fail("codex:b");
  delivered();
  advance(5s);
  EXPECT_EQ(kinds(delivered()), std::vector{Event::Kind::taskUpdated});
  store->notifySystemPermission(dialog("d1"), "codex:b", agentId);
  EXPECT_TRUE(delivered().empty());
  // The clock now stands at 610 s, which is 605 s after the notification and 600 s after the last
  // sighting, so d1 is notified again.
  advance(600s);
  store->notifySystemPermission(dialog("d1"), std::nullopt, agentId);
  auto again = notifications(delivered());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].taskId, "");
  EXPECT_EQ(again[0].body, "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。");

  // Both ids are new, so the silence comes from the agent id and not from the repeat rule.
  store->notifySystemPermission(dialog("d2"), "codex:b", "agent-2");
  store->notifySystemPermission(dialog("d3"), "codex:b", "");
  EXPECT_TRUE(delivered().empty()) << "another computer's, or nobody's";
}

TEST_F(TaskStoreDiagnostics, InspectionStartsOnlyOnEnteringFailureAndIsDroppedWhenItLeaves) {
  inspectorFinding(dialog("d1"));
  open();
  store->upsert(record("codex:a"), true);
  fail("codex:a");
  TaskRecord again = record("codex:a", TaskStatus::failed);
  // The new message makes this a changed record, so the store has a real update to handle while
  // the status stays failed.
  again.lastMessage = "still failing";
  store->upsert(again, true);
  runReady(context);
  EXPECT_EQ(inspections, 1) << "failed to failed starts none";

  store->upsert(record("codex:a", TaskStatus::running), true); // cancels it
  subscribe();
  // Twice the inspector's 5 s, so an inspection still alive would have answered by now.
  advance(10s);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(store->task("codex:a")->systemPermission, std::nullopt);

  // A dialog found while the task's connector was switched off is dropped.
  fail("codex:a");
  delivered();
  EXPECT_EQ(inspections, 2);
  // The switch is off just while the answer arrives and on again before the checks, so the missing
  // mark is due to the dropped answer and not to a hidden task.
  registry->setEnabled(false, ConnectorKind::codex);
  advance(5s);
  registry->setEnabled(true, ConnectorKind::codex);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(store->task("codex:a")->systemPermission, std::nullopt);
}

TEST_F(TaskStoreDiagnostics, NewInspectorOrAgentIdForgetsEveryNotice) {
  inspectorFinding(dialog("d1"));
  open();
  for (const std::string id : {"codex:a", "claude:b"}) {
    store->upsert(record(id), true);
    fail(id);
  }
  advance(5s);
  ASSERT_TRUE(store->task("codex:a")->systemPermission &&
              store->task("claude:b")->systemPermission);
  registry->setEnabled(false, ConnectorKind::claude);
  subscribe();
  store->setSystemPermissionInspector({});
  auto events = delivered();
  ASSERT_EQ(kinds(events), std::vector{Event::Kind::taskUpdated}) << "the enabled task only";
  EXPECT_EQ(events[0].task->systemPermission, std::nullopt);
  // The switched-off task is cleared as well; only its update is withheld from the stream.
  EXPECT_EQ(store->task("claude:b")->systemPermission, std::nullopt);

  registry->setEnabled(true, ConnectorKind::claude);
  store->setSystemPermissionInspector(configuration.systemPermissionInspector);
  store->upsert(record("codex:c"), true);
  fail("codex:c");
  advance(5s);
  // Discards the events of the failure and the dialog, so the next check sees only what setAgentId
  // publishes.
  delivered();
  ASSERT_TRUE(store->task("codex:c")->systemPermission);
  store->setAgentId("agent-2");
  EXPECT_TRUE(delivered().empty()) << "forgotten without publishing";
  EXPECT_EQ(store->task("codex:c")->systemPermission, std::nullopt);
}

TEST_F(TaskStoreDiagnostics, TwoHundredRememberedNoticesMakeRoomByTheOldest) {
  open();
  subscribe();
  // n0 is notified at 0 s and n199 at 199 s, all well inside 600 s, so a notice can be forgotten
  // here only for lack of room.
  for (int n = 0; n < 200; ++n) {
    store->notifySystemPermission(dialog("n" + std::to_string(n)), std::nullopt, agentId);
    advance(1s);
  }
  EXPECT_EQ(notifications(delivered()).size(), 200u);
  store->notifySystemPermission(dialog("fresh"), std::nullopt, agentId);
  // n1 has to be tried before n0: n0 coming back takes a place again, and n1 is by then the
  // oldest.
  store->notifySystemPermission(dialog("n1"), std::nullopt, agentId);
  store->notifySystemPermission(dialog("n0"), std::nullopt, agentId);
  auto got = notifications(delivered());
  ASSERT_EQ(got.size(), 2u) << "n0 made room for the fresh one; n1 is still remembered";
  EXPECT_EQ(got[1].requestId, "n0");
}

TEST_F(TaskStoreDiagnostics, FailedPhoneTurnGetsItsFolderCheckedUnlessTheConnectorSaidWhy) {
  configuration.directoryProbe = probe({{"/work/missing", DirectoryProbe::Access::missing},
                                        {"/work/late", DirectoryProbe::Access::missing}});
  open();
  auto turn = [&](const std::string &id, const std::string &folder,
                  std::optional<FailureDiagnosis> diagnosis) {
    store->upsert(record(id, TaskStatus::running, "2024-05-01T09:00:00Z", folder), true);
    // The count is read while the turn is still running, so the mark applies to the failure that
    // follows.
    store->markKestroTurn(id, store->turnEndCount(id));
    fail(id, diagnosis, folder);
  };
  turn("codex:own", "/work/missing", FailureDiagnosis::notSignedIn());
  EXPECT_EQ(clock->sleeperCount(), 0u) << "no folder check";
  EXPECT_EQ(store->task("codex:own")->diagnosis, FailureDiagnosis::notSignedIn());

  turn("codex:gone", "/work/missing", std::nullopt);
  settleProbes();
  EXPECT_EQ(store->task("codex:gone")->diagnosis, FailureDiagnosis::projectMissing());

  // The probe answers readable for a path it has no entry for, so this failure keeps an empty
  // diagnosis.
  turn("codex:fine", repo, std::nullopt);
  settleProbes();
  EXPECT_EQ(store->task("codex:fine")->diagnosis, std::nullopt);

  // The connector classifies the failure while the folder check runs: its answer wins.
  turn("codex:late", "/work/late", std::nullopt);
  TaskRecord classified =
      record("codex:late", TaskStatus::failed, "2024-05-01T09:00:00Z", "/work/late");
  classified.diagnosis = FailureDiagnosis::usageLimit(std::nullopt);
  classified.lastMessage = "limit";
  // The context has not run since the failure, so this record is stored before the probe's result;
  // otherwise projectMissing could already be in place.
  store->upsert(classified, true);
  settleProbes();
  EXPECT_EQ(store->task("codex:late")->diagnosis, FailureDiagnosis::usageLimit(std::nullopt));
}

} // namespace
} // namespace kestro::testing
