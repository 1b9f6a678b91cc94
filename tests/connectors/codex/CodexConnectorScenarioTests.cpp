// The Codex connector against a scripted app-server: the roads of a phone-started task, the
// refusals, the desktop hand-off, a shared desktop app-server and the app-server's exit. Its
// approvals and questions are in CodexConnectorRequestScenarioTests.cpp.

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/codex/CodexConnectorHarness.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::codex::harness {
namespace {

using Decision = Command::Approve::Decision;
using namespace std::chrono_literals;

// Follows one phone-started task from thread/start to turn/completed. The store names the
// connector as owner (TaskOwner::live) while the turn runs. The end of the turn hands the task
// back to the observer, clears the current turn id and takes the live count from 1 to 0.
TEST(CodexConnectorScenario, StartedTaskRunsTurnAndEndsCompletedAndReleased) {
  ConnectorHarness harness;
  harness.startReady();
  EXPECT_EQ(harness.connector->status().text(), "app-server：运行中");
  harness.startRunningTask();

  auto thread = harness.sent("thread/start").at(0);
  EXPECT_EQ(*thread.path("params", "cwd")->stringValue(), harness.project.string());
  auto turn = harness.sent("turn/start").at(0);
  EXPECT_EQ(*turn.path("params", "threadId")->stringValue(), "t1");
  EXPECT_EQ(*(*(*turn.path("params", "input"))[0])["text"]->stringValue(), "Fix the bug");
  EXPECT_EQ(harness.store->owner("codex:t1"), TaskOwner::live);
  EXPECT_EQ(harness.connector->status().text(), "app-server：运行中 · 正在驱动 1 个任务");

  // A delta is visible at once: the last message holds the partial text, trailing space included,
  // before the item it belongs to is complete.
  harness.emit("item/agentMessage/delta",
               JSONValue::object({{"threadId", "t1"}, {"itemId", "m1"}, {"delta", "Fixed "}}));
  EXPECT_EQ(harness.task("codex:t1")->lastMessage, "Fixed ");
  // The completed item carries the full text, which replaces what the deltas of m1 had built up.
  // "Fixed " becomes "Fixed it."; appending would give "Fixed Fixed it." instead.
  harness.emit("item/completed",
               JSONValue::object({{"threadId", "t1"},
                                  {"item", JSONValue::object({{"id", "m1"},
                                                              {"type", "agentMessage"},
                                                              {"text", "Fixed it."},
                                                              {"phase", "final_answer"}})}}));
  harness.emit("turn/completed",
               JSONValue::object(
                   {{"threadId", "t1"},
                    {"turn", JSONValue::object({{"id", "turn-1"}, {"status", "completed"}})}}));
  auto record = harness.task("codex:t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, TaskStatus::completed);
  EXPECT_EQ(record->lastMessage, "Fixed it.");
  EXPECT_EQ(record->title, "Fix the bug");
  EXPECT_EQ(record->origin, TaskOrigin::watch);
  EXPECT_EQ(record->model, "gpt-5");
  EXPECT_EQ(harness.store->owner("codex:t1"), TaskOwner::observer);
  EXPECT_FALSE(harness.connector->currentTurnId("t1"));
  EXPECT_EQ(harness.connector->status().liveTaskCount, 0);
}

// Looks at the list of reported statuses as well as the current one, because a status reported
// twice would still look right through status() alone.
TEST(CodexConnectorScenario, LifecycleReportsEachStatusOnce) {
  ConnectorHarness harness;
  EXPECT_EQ(harness.connector->status().text(), "app-server：未运行");
  harness.connector->start();
  EXPECT_EQ(harness.connector->status().text(), "app-server：正在启动…");
  // A second start while the first is under way must change nothing: there is one launch attempt,
  // and no further entry in statuses, which holds exactly 3 once initialize is answered.
  harness.connector->start();
  harness.settle();
  EXPECT_EQ(harness.launcher->attempts, 1);
  harness.answer("initialize", JSONValue::object({}));
  ASSERT_EQ(harness.statuses.size(), 3u);
  EXPECT_EQ(harness.statuses[1],
            (CodexConnector::Status{CodexConnector::Status::Starting{}, 1, 0, std::nullopt}));
  EXPECT_EQ(harness.statuses[2],
            (CodexConnector::Status{CodexConnector::Status::Ready{}, 1, 0, std::nullopt}));

  // Two owned threads and one observed: stop releases exactly the two owned ones.
  harness.startRunningTask();
  auto second = harness.start("Second");
  harness.answer("thread/start",
                 JSONValue::object({{"thread", JSONValue::object({{"id", "t2"}})}}));
  harness.answer("turn/start", JSONValue::object({}));
  auto third = harness.start("Third");
  harness.answer("thread/start",
                 JSONValue::object({{"thread", JSONValue::object({{"id", "t3"}})}}));
  // The thread t3 was made, but its turn was refused, so the connector keeps tracking it without
  // owning it. Three threads are tracked and two count as live, which leaves stop one thread that
  // it has no ownership to give up.
  harness.fail("turn/start", 1, "no");
  EXPECT_EQ(harness.connector->status().liveTaskCount, 2);
  EXPECT_EQ(harness.store->owner("codex:t3"), TaskOwner::observer);
  auto stopping = harness.connector->stop();
  runMain(harness.context, std::move(stopping));
  EXPECT_EQ(harness.store->owner("codex:t1"), TaskOwner::observer);
  EXPECT_EQ(harness.store->owner("codex:t2"), TaskOwner::observer);
  // Stop forgets the observed t3 too: the list covers tracked threads whether owned or not, so it
  // is empty only if all three were dropped.
  EXPECT_TRUE(harness.connector->liveThreadIds().empty());
  EXPECT_EQ(harness.connector->status(),
            (CodexConnector::Status{CodexConnector::Status::Stopped{}, 1, 0, std::nullopt}));
}

TEST(CodexConnectorScenario, UpdatedAtMovesOnlyWithAVisibleChange) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  const std::string started = harness.task("codex:t1")->updatedAt;
  // The clock has to move before the events. At an unchanged time, a needless update would write
  // the same timestamp again and the equality check below would pass without proving anything.
  harness.clock->advance(std::chrono::seconds(10));
  // Active again and a turn id the phone never sees: nothing visible changed.
  harness.emit(
      "thread/status/changed",
      JSONValue::object({{"threadId", "t1"}, {"status", JSONValue::object({{"type", "active"}})}}));
  harness.emit(
      "turn/started",
      JSONValue::object({{"threadId", "t1"}, {"turn", JSONValue::object({{"id", "turn-2"}})}}));
  EXPECT_EQ(harness.task("codex:t1")->updatedAt, started);
  // The message text is visible on the phone, so this event takes the new time, 10 seconds after
  // the start, while the two before it left the old one in place.
  harness.emit("item/agentMessage/delta",
               JSONValue::object({{"threadId", "t1"}, {"itemId", "m"}, {"delta", "Hi"}}));
  EXPECT_NE(harness.task("codex:t1")->updatedAt, started);
}

// A thread's idle status can arrive ahead of the turn/completed that explains it. As long as the
// turn is open the task stays running, so the phone goes straight from running to completed with
// no idle state flashing up in between.
TEST(CodexConnectorScenario, TheThreadGoingIdleBeforeItsTurnEndsShowsNoIdleTurn) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emit(
      "thread/status/changed",
      JSONValue::object({{"threadId", "t1"}, {"status", JSONValue::object({{"type", "idle"}})}}));
  EXPECT_EQ(harness.task("codex:t1")->status, TaskStatus::running);
  harness.emit("turn/completed",
               JSONValue::object(
                   {{"threadId", "t1"},
                    {"turn", JSONValue::object({{"id", "turn-1"}, {"status", "completed"}})}}));
  EXPECT_EQ(harness.task("codex:t1")->status, TaskStatus::completed);
}

// The two requests of a start can fail separately. Here thread/start has succeeded, so the thread
// exists and stays tracked, but the failed turn/start leaves no turn to drive: both owned and
// phoneTurn are false, and the caller gets the error code and text of the app-server.
TEST(CodexConnectorScenario, FailedTurnStartLeavesThreadTrackedButReleased) {
  ConnectorHarness harness;
  harness.startReady();
  auto started = harness.start("Go");
  harness.answer("thread/start",
                 JSONValue::object({{"thread", JSONValue::object({{"id", "t1"}})}}));
  harness.fail("turn/start", -32600, "nope");
  ASSERT_TRUE(started->done);
  EXPECT_EQ(started->message(), "Codex 返回错误 -32600：nope");
  auto thread = harness.connector->liveThread("t1");
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->owned);
  EXPECT_FALSE(thread->phoneTurn);
}

// Fixes the order of a start: thread/start is answered, the task is written to the phone task
// file, taskMade is called, and only then does turn/start go out. A restart can therefore find
// each task that was reported, and a failed write stops the start before any prompt is sent.
TEST(CodexConnectorScenario, AStartIsReportedOnceARestartFindsItsTaskAndAFullDiskStartsNoTurn) {
  ConnectorHarness harness;
  harness.startReady();
  const std::filesystem::path phoneTasks = harness.phoneTasksFile();
  std::vector<bool> storedWhenReported;
  StartRequest request{harness.project.string(), "Go"};
  // The callback reads the file from disk at the moment it is called, so a report made before the
  // write would record false. It refers to locals of this test, which therefore have to outlive
  // both starts.
  request.taskMade = TaskMadeReport([&](std::string taskId) -> Awaitable<void> {
    storedWhenReported.push_back(PhoneTaskArchive::load(phoneTasks).contains(taskId));
    co_return;
  });
  auto target = harness.connector;
  auto thread = [](const std::string &id) {
    return JSONValue::object({{"thread", JSONValue::object({{"id", id}})}});
  };

  // The failure must be in force before thread/start is answered, since the write follows that
  // answer. It is set on the folder of the file, and is lifted again before the second attempt so
  // that the same request can succeed.
  System::simulateWriteFailure(phoneTasks.parent_path(), ENOSPC);
  auto full = harness.call([target, request] { return target->start(request); });
  harness.answer("thread/start", thread("t1"));
  System::endSimulatedWriteFailure();
  ASSERT_TRUE(full->done);
  EXPECT_EQ(describeForUser(full->error), "磁盘已满，没能写入");
  EXPECT_TRUE(storedWhenReported.empty()) << "nothing is on record as started";
  EXPECT_TRUE(harness.sent("turn/start").empty()) << "no prompt went to Codex";
  // The thread was already made when the write failed, so it is still tracked, but the connector
  // gives up ownership because no turn will follow.
  EXPECT_FALSE(harness.connector->liveThread("t1")->owned);

  auto started = harness.call([target, request] { return target->start(request); });
  harness.answer("thread/start", thread("t2"));
  // One element means one report, and true means the task was already in the file. The check
  // stands before turn/start is answered, so the report does not wait for the turn to be accepted.
  EXPECT_EQ(storedWhenReported, std::vector<bool>{true});
  harness.answer("turn/start", JSONValue::object({}));
  ASSERT_TRUE(started->done);
  EXPECT_FALSE(started->error) << started->message();
}

// During a hand-off the refusal comes before any look at the task: codex:t1 was never started
// here, yet each refused call gives the hand-off message and not one about an unknown task.
// Discard is the exception and ends without error.
TEST(CodexConnectorScenario, HandoffRefusesEveryOperationButDiscard) {
  ConnectorHarness harness;
  harness.startReady();
  ASSERT_TRUE(harness.connector->prepareForDesktopHandoff());
  // Counts what has been written to the app-server so far. The same count after all the calls
  // shows that neither the refusals nor the discard sent anything.
  const auto before = harness.process().written().size();
  const std::string refusal = "Codex 桌面正在连接，请稍后重试";
  EXPECT_EQ(harness.start("Go")->message(), refusal);
  EXPECT_EQ(harness.followUp("codex:t1", "more")->message(), refusal);
  EXPECT_EQ(harness.approve("codex:t1", harness.phoneId("#1"), Decision::allow)->message(), refusal);
  auto target = harness.connector;
  EXPECT_EQ(harness.call([target] { return target->interrupt("codex:t1"); })->message(), refusal);
  EXPECT_EQ(harness.call([target] { return target->deleteTask("codex:t1"); })->message(), refusal);
  auto discarded = harness.call([target] { return target->discard("codex:t1"); });
  EXPECT_TRUE(discarded->done);
  EXPECT_FALSE(discarded->error);
  EXPECT_EQ(harness.process().written().size(), before);

  // A move to a new Codex home speaks of the move, not of the desktop app.
  harness.connector->cancelDesktopHandoff();
  ASSERT_TRUE(harness.connector->prepareForDesktopHandoff(CodexConnector::Handoff::homeMove));
  EXPECT_EQ(harness.start("Go")->message(), "Codex 正在换到新的配置目录（CODEX_HOME），请稍后重试");

  // The hand-off has to be cancelled first, or the start inside startRunningTask would be refused
  // as well.
  harness.connector->cancelDesktopHandoff();
  harness.startRunningTask();
  // A live task keeps the desktop from taking over.
  EXPECT_FALSE(harness.connector->prepareForDesktopHandoff());
}

// A path that does not exist and a path to a plain file are treated alike, with the same message
// and the projectMissing diagnosis. The start is done without any scripted answer, which shows
// that the check is made locally.
TEST(CodexConnectorScenario, AStartInAFolderThatIsNotThereIsRefusedBeforeCodexIsAsked) {
  ConnectorHarness harness;
  harness.startReady();
  const std::string file = (harness.dir / "notes.txt").string();
  harness.dir.write("notes.txt", "not a folder");
  for (const std::string &folder : {(harness.dir / "gone").string(), file}) {
    auto started = harness.start("Fix the bug", {}, folder);
    ASSERT_TRUE(started->done);
    EXPECT_EQ(started->message(), "项目目录不存在：" + folder);
    ASSERT_TRUE(diagnosisOf(started->error));
    EXPECT_EQ(*diagnosisOf(started->error), FailureDiagnosis::projectMissing());
  }
  EXPECT_TRUE(harness.sent("thread/start").empty());
}

// Both while the thread is loaded and once its app-server has gone (the thread known from the
// store alone), a turn is not started in a folder that was removed.
TEST(CodexConnectorScenario, AFollowUpInAFolderThatWentAwayIsRefusedBeforeCodexIsAsked) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after an app-server restart" : "loaded");
    ConnectorHarness harness;
    harness.startReady();
    harness.startRunningTask();
    // The turn has to end first: with a turn still running, the follow-up would not be a request
    // to start a new one.
    harness.emit("turn/completed",
                 JSONValue::object(
                     {{"threadId", "t1"},
                      {"turn", JSONValue::object({{"id", "turn-1"}, {"status", "completed"}})}}));
    if (restarted) {
      harness.process().exit(1);
      harness.settle();
      // Three seconds is the restart delay that the connector announces after an exit. The first
      // settle lets it notice the exit and set its timer, the second lets the due restart happen,
      // and the new process must then be initialized before it can take requests.
      harness.clock->advance(3s);
      harness.settle();
      harness.answer("initialize", JSONValue::object({}));
    }
    std::filesystem::remove_all(harness.project);
    // Taken after the restart, so that its initialize is already counted. An unchanged count then
    // also rules out a thread/resume, which a thread that is not loaded would otherwise need
    // before its turn.
    const auto before = harness.sentMethods().size();
    auto followed = harness.followUp("codex:t1", "again");
    ASSERT_TRUE(followed->done);
    EXPECT_EQ(followed->message(), "项目目录不存在：" + harness.project.string());
    ASSERT_TRUE(diagnosisOf(followed->error));
    EXPECT_EQ(*diagnosisOf(followed->error), FailureDiagnosis::projectMissing());
    EXPECT_EQ(harness.sentMethods().size(), before);
  }
}

// On a shared app-server, events arrive for threads that other clients started. The first event of
// an unknown thread makes the connector read it with thread/read and build a task from the answer,
// with the desktop as its origin.
TEST(CodexConnectorScenario, SharedDesktopAdoptsThreadsItNeverStarted) {
  ConnectorHarness harness(true);
  harness.startReady();
  EXPECT_FALSE(harness.connector->runsUnderKestro());
  // This delta comes before anything is known about d1. Its text must survive the wait for
  // thread/read: the record built from that answer still shows "Hello" as the last message.
  harness.emit("item/agentMessage/delta",
               JSONValue::object({{"threadId", "d1"}, {"itemId", "m"}, {"delta", "Hello"}}));
  harness.answer("thread/read",
                 JSONValue::object({{"thread", JSONValue::object({{"id", "d1"},
                                                                  {"cwd", "/src/app"},
                                                                  {"preview", "Tidy\n  the   code"},
                                                                  {"model", "gpt-5"}})}}));
  auto record = harness.task("codex:d1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->origin, TaskOrigin::desktop);
  // Runs of spaces and line breaks in the preview become single spaces, so "Tidy\n  the   code"
  // fits on one line as a title.
  EXPECT_EQ(record->title, "Tidy the code");
  EXPECT_EQ(record->projectPath, "/src/app");
  EXPECT_EQ(record->lastMessage, "Hello");
  EXPECT_EQ(record->model, "gpt-5");
  EXPECT_TRUE(harness.connector->isLoaded("d1"));

  // Unsupported requests stay for the desktop app; a follow-up steers the running turn.
  harness.emitRequest(JSONValue(1), "item/tool/call", JSONValue::object({{"threadId", "d1"}}));
  EXPECT_TRUE(harness.answers().empty());
  harness.emit("turn/started", JSONValue::object({{"threadId", "d1"},
                                                  {"turn", JSONValue::object({{"id", "u1"}})}}));
  // The start of a turn makes the connector read the thread once more. The answer here has no
  // fields, and the follow-up below still finds the thread and its turn.
  harness.answer("thread/read", JSONValue::object({{"thread", JSONValue::object({})}}));
  auto steered = harness.followUp("codex:d1", "also this");
  harness.answer("turn/steer", JSONValue::object({}));
  ASSERT_FALSE(steered->error) << steered->message();
  auto steer = harness.sent("turn/steer").at(0);
  // The turn id comes from the turn/started event. Naming it ties the added text to turn u1, the
  // one the connector believes is running.
  EXPECT_EQ(*steer.path("params", "expectedTurnId")->stringValue(), "u1");
  EXPECT_TRUE(harness.sent("turn/start").empty());
}

// A thread loaded in one app-server process is unknown to the next. After a restart, a follow-up
// therefore first sends thread/resume and waits for its answer, and only then turn/start.
TEST(CodexConnectorScenario, PrivateFollowUpResumesAThreadOfAnEarlierProcess) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emit("turn/completed",
               JSONValue::object(
                   {{"threadId", "t1"},
                    {"turn", JSONValue::object({{"id", "turn-1"}, {"status", "completed"}})}}));
  // The app-server ends; the thread stays tracked but is no longer loaded.
  harness.process().exit(1, "boom");
  harness.settle();
  EXPECT_EQ(harness.connector->status().text(), "app-server：已退出，3 秒后重启（boom）");
  harness.clock->advance(std::chrono::seconds(3));
  harness.settle();
  harness.answer("initialize", JSONValue::object({}));
  auto followed = harness.followUp("codex:t1", "again");
  harness.answer("thread/resume",
                 JSONValue::object({{"thread", JSONValue::object({{"id", "t1"}})}}));
  harness.answer("turn/start", JSONValue::object({}));
  ASSERT_FALSE(followed->error) << followed->message();
  EXPECT_EQ(harness.sentMethods().back(), "turn/start");
  // One resume is enough for the new process, and with turn/start as the last method sent, the
  // order of the two is settled as well.
  EXPECT_EQ(harness.sent("thread/resume").size(), 1u);
  EXPECT_EQ(harness.task("codex:t1")->status, TaskStatus::running);
}

// The error message of a failed turn becomes the last message of the task, cut to 500 characters:
// of the 600 sent here, the first 500 stay. The codexErrorInfo value selects the diagnosis.
TEST(CodexConnectorScenario, FailedTurnShowsItsErrorAndDiagnosis) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emit(
      "turn/completed",
      JSONValue::object(
          {{"threadId", "t1"},
           {"turn",
            JSONValue::object(
                {{"id", "turn-1"},
                 {"status", "failed"},
                 {"error", JSONValue::object({{"message", std::string(600, 'e')},
                                              {"codexErrorInfo", "usageLimitExceeded"}})}})}}));
  auto record = harness.task("codex:t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, TaskStatus::failed);
  EXPECT_EQ(record->lastMessage, std::string(500, 'e'));
  EXPECT_EQ(record->diagnosis, FailureDiagnosis::usageLimit(std::nullopt));
  // The next turn clears the diagnosis.
  harness.emit(
      "turn/started",
      JSONValue::object({{"threadId", "t1"}, {"turn", JSONValue::object({{"id", "turn-2"}})}}));
  EXPECT_FALSE(harness.connector->liveThread("t1")->diagnosis);
}

// Whatever depends on the process goes with it: ownership, the open approval, the current turn and
// the mark of being loaded. The thread itself stays tracked, so a later follow-up can resume it.
TEST(CodexConnectorScenario, AppServerExitReleasesOwnedTasks) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  // An approval is left open on purpose. Nobody can answer it once the process is gone, so it must
  // vanish from both the connector's thread and the stored task, or the phone would go on offering
  // it.
  harness.emitRequest(JSONValue(5), "item/commandExecution/requestApproval",
                      commandRequestParams());
  harness.process().exit(137);
  harness.settle();
  auto thread = harness.connector->liveThread("t1");
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->owned);
  EXPECT_FALSE(thread->pendingRequest);
  EXPECT_FALSE(thread->currentTurnId);
  EXPECT_FALSE(thread->loadedGeneration);
  EXPECT_EQ(harness.store->owner("codex:t1"), TaskOwner::observer);
  EXPECT_FALSE(harness.task("codex:t1")->pendingRequest);
  EXPECT_EQ(harness.connector->status().text(), "app-server：已退出，3 秒后重启（退出码 137）");
}

// Takes one task through its end in the order the rules demand. Interrupt needs a turn driven from
// here, delete needs a task that is not running, and the first calls show each being refused when
// that is not so.
TEST(CodexConnectorScenario, InterruptDeleteAndDiscard) {
  ConnectorHarness harness;
  harness.startReady();
  auto target = harness.connector;
  EXPECT_EQ(harness.call([target] { return target->interrupt("codex:t1"); })->message(),
            "Codex 线程 t1 上没有本机在驱动的轮次，无法中断");
  harness.startRunningTask();
  EXPECT_EQ(harness.call([target] { return target->deleteTask("codex:t1"); })->message(),
            "会话还在进行中，等它停下来再删除");
  // The answer to turn/interrupt only confirms the request. The status changes to interrupted when
  // turn/completed arrives with that status, and this is also what makes the delete below
  // possible.
  auto interrupted = harness.call([target] { return target->interrupt("codex:t1"); });
  harness.answer("turn/interrupt", JSONValue::object({}));
  ASSERT_FALSE(interrupted->error);
  EXPECT_EQ(*harness.sent("turn/interrupt").at(0).path("params", "turnId")->stringValue(),
            "turn-1");
  harness.emit("turn/completed",
               JSONValue::object(
                   {{"threadId", "t1"},
                    {"turn", JSONValue::object({{"id", "turn-1"}, {"status", "interrupted"}})}}));
  EXPECT_EQ(harness.task("codex:t1")->status, TaskStatus::interrupted);
  auto deleted = harness.call([target] { return target->deleteTask("codex:t1"); });
  harness.answer("thread/delete", JSONValue::object({}));
  ASSERT_FALSE(deleted->error);
  EXPECT_FALSE(harness.connector->liveThread("t1"));
  // This id does not have the codex: prefix. Discard still ends quietly, and no thread/archive
  // goes out for it.
  auto discarded = harness.call([target] { return target->discard("acp:x:y"); });
  EXPECT_TRUE(discarded->done);
  EXPECT_TRUE(harness.sent("thread/archive").empty());
  // A deleted-thread notice hides the task even for a thread never tracked.
  harness.emit("thread/deleted", JSONValue::object({{"threadId", "t1"}}));
  EXPECT_FALSE(harness.task("codex:t1"));
  EXPECT_TRUE(harness.store->isHidden("codex:t1"));
}

// The choice of model and effort is checked against the list fetched at start. A hidden model is
// refused as if it did not exist, and messages use the display name, "GPT-5", where the model is
// known.
TEST(CodexConnectorScenario, ModelListFeedsValidation) {
  ConnectorHarness harness;
  auto models = JSONValue::object(
      {{"data", JSONValue::array(
                    {JSONValue::object(
                         {{"id", "gpt-5"},
                          {"displayName", "GPT-5"},
                          {"supportedReasoningEfforts",
                           JSONValue::array({JSONValue::object({{"reasoningEffort", "low"}}),
                                             JSONValue::object({{"reasoningEffort", "high"}})})}}),
                     JSONValue::object({{"id", "secret"}, {"hidden", true}})})}});
  // Before any list, every choice passes.
  EXPECT_NO_THROW(harness.connector->validate({"anything", "max"}, std::nullopt));
  harness.startReady(models);
  EXPECT_EQ(*harness.sent("model/list").at(0).path("params", "limit")->intValue(), 50);
  struct Case {
    ModelSelection selection;
    std::string error;
  };
  // With no model chosen, the effort is still checked, here against GPT-5, the one visible model:
  // low passes, while max fails with the same message as when gpt-5 is named.
  const std::vector<Case> cases{
      {{"gpt-5", "high"}, ""},
      {{"gpt-5", std::nullopt}, ""},
      {{std::nullopt, "low"}, ""},
      {{"secret", std::nullopt}, "Codex 没有「secret」这个模型"},
      {{"gpt-5", "max"}, "GPT-5 不支持「max」这档思考强度"},
      {{std::nullopt, "max"}, "GPT-5 不支持「max」这档思考强度"},
  };
  for (const auto &test : cases) {
    std::string error;
    try {
      harness.connector->validate(test.selection, std::nullopt);
    } catch (const ConnectorError &failure) {
      error = failure.message();
    }
    EXPECT_EQ(error, test.error) << test.selection.model.value_or("-") << " "
                                 << test.selection.effort.value_or("-");
  }
}

TEST(CodexConnectorScenario, EvictionSparesOwnedThreadsAndTheNewOne) {
  ConnectorHarness harness(true);
  harness.startReady();
  // The first thread is owned (a turn runs), the rest only observed.
  for (int index = 0; index <= 256; ++index) {
    const std::string id = "d" + std::to_string(index);
    harness.emit("thread/started",
                 JSONValue::object({{"thread", JSONValue::object({{"id", id}, {"cwd", "/p"}})}}));
    // A running turn makes d0 owned. This has to happen before the limit is reached, or d0 would
    // be the thread that is dropped.
    if (index == 0) {
      harness.emit("turn/started", JSONValue::object({{"threadId", id},
                                                      {"turn", JSONValue::object({{"id", "u"}})}}));
      harness.answer("thread/read", JSONValue::object({}));
    }
  }
  auto ids = harness.connector->liveThreadIds();
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), "d0");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "d1"), 0);
  EXPECT_EQ(ids.back(), "d256");
}

} // namespace
} // namespace kestro::codex::harness
