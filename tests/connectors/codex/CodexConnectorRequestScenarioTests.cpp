// The Codex connector against a scripted app-server: the approvals and questions of its tasks,
// as the phone sees and answers them, and the requests it refuses.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/dispatch/TaskGuard.hpp"
#include "connectors/codex/CodexConnectorHarness.hpp"

namespace kestro::codex::harness {
namespace {

using Decision = Command::Approve::Decision;
using namespace std::chrono_literals;

// An approval as the dispatcher hands it over: through the task guard.
std::shared_ptr<OperationOutcome> guardedApprove(ConnectorHarness &harness, std::string requestId) {
  // The guard gets the harness's own store, clock and connector, so whatever it does to the
  // ownership of the task can be checked through the harness afterwards.
  auto context = std::make_shared<dispatch::DispatchContext>(harness.context.get_executor());
  context->store = harness.store;
  context->clock = harness.clock;
  context->connectors[ConnectorKind::codex] = harness.connector;
  const ApproveRequest request{"codex:t1", std::move(requestId), Decision::allow, std::nullopt};
  // The request is captured by value because the body runs later, inside the coroutine, and must
  // not refer to locals of this function.
  dispatch::TaskBody body = [request](std::shared_ptr<TaskConnector> connector) {
    return connector->approve(request);
  };
  auto outcome = std::make_shared<OperationOutcome>();
  // A coroutine lambda keeps its captures in the closure and not in its frame. That is why the
  // closure itself is moved into spawnDetached, instead of being called here and left to go out of
  // scope.
  auto run = [context, body, outcome]() -> Awaitable<void> {
    try {
      auto guarded = dispatch::onTask(context, "codex:t1", context->store->task("codex:t1"), body);
      co_await std::move(guarded);
    } catch (...) {
      // Nobody awaits a detached coroutine, so the exception is stored for the test to inspect.
      outcome->error = std::current_exception();
    }
    // Set on success and on failure alike, so callers need to check the error as well as this
    // flag.
    outcome->done = true;
  };
  spawnDetached(harness.context.get_executor(), std::move(run), "guarded approve");
  harness.settle();
  return outcome;
}

TEST(CodexConnectorScenario, ApprovalRequestWaitsForThePhoneAndAllowRunsIt) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emitRequest(JSONValue(5), "item/commandExecution/requestApproval",
                      commandRequestParams());
  auto record = harness.task("codex:t1");
  ASSERT_TRUE(record && record->pendingRequest);
  EXPECT_EQ(record->status, TaskStatus::waitingApproval);
  // The phone sees an id derived from the app-server's key: "#" marks a numeric id and "$", used
  // further down, a string id.
  EXPECT_EQ(record->pendingRequest->id, harness.phoneId("#5"));
  EXPECT_EQ(record->pendingRequest->summary, "执行命令：/bin/bash -lc 'touch done'");
  // The reason comes first and the working directory last. The command is already in the summary
  // and is not repeated.
  EXPECT_EQ(record->pendingRequest->detail, "to mark it\n工作目录：/work/demo");

  auto approved = harness.approve("codex:t1", harness.phoneId("#5"), Decision::allow);
  ASSERT_TRUE(approved->done);
  ASSERT_FALSE(approved->error) << approved->message();
  // The reply goes out under the app-server's own id, the number 5, and the phone's "allow" is
  // translated to "accept".
  EXPECT_EQ(
      harness.answers().back(),
      JSONValue::object({{"id", 5}, {"result", JSONValue::object({{"decision", "accept"}})}}));
  record = harness.task("codex:t1");
  EXPECT_EQ(record->status, TaskStatus::running);
  EXPECT_FALSE(record->pendingRequest);
}

TEST(CodexConnectorScenario, StaleAndForeignRequestsAreRefused) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emitRequest(JSONValue(5), "item/commandExecution/requestApproval",
                      commandRequestParams());
  // The request belongs to t1, not to t2.
  auto foreign = harness.approve("codex:t2", harness.phoneId("#5"), Decision::allow);
  // The request is still open at this point, so the refusal rests on the thread alone. The message
  // names both the request and the task it was wrongly sent to.
  EXPECT_EQ(foreign->message(), "审批请求 " + harness.phoneId("#5") + " 属于另一个 Codex 线程，不是 codex:t2");
  // Codex resolved it meanwhile: the phone's answer comes too late and the task is cleared.
  harness.emit("serverRequest/resolved", JSONValue::object({{"threadId", "t1"}, {"requestId", 5}}));
  EXPECT_FALSE(harness.task("codex:t1")->pendingRequest);
  auto stale = harness.approve("codex:t1", harness.phoneId("#5"), Decision::allow);
  EXPECT_EQ(stale->message(), "审批请求 " + harness.phoneId("#5") + " 已失效：所属轮次已经结束，或者它已经被回答过了");
  // Neither refused attempt may reach the app-server: the first would have let one task approve
  // another's command, the second would answer a request that is already settled.
  EXPECT_TRUE(harness.answers().empty());
}

// Every app-server numbers its requests from 0: after a restart the agent's new request carries
// the key of the one that was cut, and a late answer the phone sent for the cut one must not
// settle it, whichever way it went.
TEST(CodexConnectorScenario, ALateAnswerToARequestOfAnEndedAppServerNeverLandsOnItsNamesake) {
  // Both directions need a run of their own with a fresh harness, since a late denial could settle
  // the wrong request just as a late approval could.
  for (const Decision late : {Decision::allow, Decision::deny}) {
    SCOPED_TRACE(late == Decision::allow ? "allow" : "deny");
    ConnectorHarness harness;
    harness.startReady();
    harness.startRunningTask();
    harness.emitRequest(JSONValue(0), "item/commandExecution/requestApproval",
                        commandRequestParams());
    // Copied out as a string because the task's pending request is replaced after the restart,
    // while this id is still needed for the late answer.
    const std::string cut = harness.task("codex:t1")->pendingRequest->id;
    ASSERT_EQ(harness.notified.size(), 1u);
    EXPECT_EQ(harness.notified.back().requestId, cut);

    harness.process().exit(137);
    harness.settle();
    // The restart waits on the clock, so time has to move before the new app-server starts and its
    // "initialize" can be answered.
    harness.clock->advance(3s);
    harness.settle();
    harness.answer("initialize", JSONValue::object({}));
    // The client resumes the thread it drove, and so does the phone's follow-up.
    auto followed = harness.followUp("codex:t1", "go on");
    for (int resumes = 0; resumes < 2; ++resumes) {
      // The follow-up's turn can start only once its thread is resumed, so both resumes are
      // answered before "turn/start".
      harness.answer("thread/resume",
                     JSONValue::object({{"thread", JSONValue::object({{"id", "t1"}})}}));
    }
    harness.answer("turn/start", JSONValue::object({}));
    ASSERT_FALSE(followed->error) << followed->message();
    harness.emit("turn/started", JSONValue::object({{"threadId", "t1"},
                                                    {"turn", JSONValue::object({{"id", "turn-2"}})}}));
    harness.emitRequest(JSONValue(0), "item/commandExecution/requestApproval",
                        commandRequestParams());
    auto asked = harness.task("codex:t1");
    ASSERT_TRUE(asked && asked->pendingRequest);
    const std::string fresh = asked->pendingRequest->id;
    // Both requests have id 0 on the wire. The phone ids must still differ, so they have to carry
    // something besides that number; otherwise the late answer below would match the new request.
    EXPECT_NE(fresh, cut);
    // The new request is pushed as one of its own, within the interval that drops repeats.
    ASSERT_EQ(harness.notified.size(), 2u);
    EXPECT_EQ(harness.notified.back().requestId, fresh);

    auto stale = harness.approve("codex:t1", cut, late);
    EXPECT_EQ(stale->message(),
              "审批请求 " + cut + " 已失效：所属轮次已经结束，或者它已经被回答过了");
    // No answer at all may have been sent to the new process, neither an acceptance nor a refusal.
    EXPECT_TRUE(harness.answers().empty());
    auto waiting = harness.task("codex:t1");
    EXPECT_EQ(waiting->status, TaskStatus::waitingApproval);
    ASSERT_TRUE(waiting->pendingRequest);
    EXPECT_EQ(waiting->pendingRequest->id, fresh);

    // Denying the new request by its own id shows that the stale attempt did not use it up. The
    // reply again carries the bare wire id 0.
    auto answered = harness.approve("codex:t1", fresh, Decision::deny);
    ASSERT_FALSE(answered->error) << answered->message();
    EXPECT_EQ(
        harness.answers().back(),
        JSONValue::object({{"id", 0}, {"result", JSONValue::object({{"decision", "decline"}})}}));
  }
}

TEST(CodexConnectorScenario, ARepeatedApprovalLeavesTheNextOneWaitingForThePhone) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emitRequest(JSONValue(3), "item/commandExecution/requestApproval",
                      commandRequestParams());
  // These approvals go through the guard instead of straight to the connector, because the case
  // depends on what happens to the task's ownership when an operation fails.
  auto first = guardedApprove(harness, harness.phoneId("#3"));
  ASSERT_TRUE(first->done && !first->error);
  harness.emitRequest(JSONValue(4), "item/commandExecution/requestApproval",
                      commandRequestParams());

  // The phone answers #3 once more: refused, and the turn is still the connector's.
  auto again = guardedApprove(harness, harness.phoneId("#3"));
  ASSERT_TRUE(again->done);
  EXPECT_EQ(describeForUser(again->error),
            "审批请求 " + harness.phoneId("#3") + " 已失效：所属轮次已经结束，或者它已经被回答过了");
  // A refused operation must not hand the task back to the observer: if it did, the reconcile
  // below could overwrite request #4 while it still waits.
  EXPECT_EQ(harness.store->owner("codex:t1"), TaskOwner::live);
  // The history reader, past the hand-off grace, does not replace the waiting request.
  harness.clock->advance(40s);
  // Starts from the current record and changes the three fields a reader of the history would get
  // wrong: it sees a running task, knows of no request and cannot control it.
  TaskRecord read = *harness.task("codex:t1");
  read.status = TaskStatus::running;
  read.pendingRequest.reset();
  read.controllable = false;
  // Offers the stale reading to the store. The checks after it show that the live owner's status,
  // request and controllable flag all win.
  harness.store->reconcile(TaskSource::codex, {read}, {});
  auto waiting = harness.task("codex:t1");
  ASSERT_TRUE(waiting && waiting->pendingRequest);
  EXPECT_EQ(waiting->status, TaskStatus::waitingApproval);
  EXPECT_EQ(waiting->pendingRequest->id, harness.phoneId("#4"));
  EXPECT_TRUE(waiting->controllable);

  auto next = guardedApprove(harness, harness.phoneId("#4"));
  ASSERT_TRUE(next->done && !next->error);
  EXPECT_EQ(
      harness.answers().back(),
      JSONValue::object({{"id", 4}, {"result", JSONValue::object({{"decision", "accept"}})}}));
  harness.emit("turn/completed",
               JSONValue::object(
                   {{"threadId", "t1"},
                    {"turn", JSONValue::object({{"id", "turn-1"}, {"status", "completed"}})}}));
  EXPECT_EQ(harness.task("codex:t1")->status, TaskStatus::completed);
  // Ownership goes back to the observer when the turn completes, and not before, so from here on
  // history readings may update the task again.
  EXPECT_EQ(harness.store->owner("codex:t1"), TaskOwner::observer);
}

// Codex asks for several approvals at once when it runs tool calls side by side, and each waits
// for its own answer: the phone shows the newest, then the oldest one still open, one by one.
TEST(CodexConnectorScenario, RequestsOpenAtOnceAreShownOneAfterAnotherUntilNoneIsLeft) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emitRequest(JSONValue(5), "item/commandExecution/requestApproval",
                      commandRequestParams());
  harness.emitRequest(
      JSONValue("q-1"), "item/tool/requestUserInput",
      JSONValue::object({{"threadId", "t1"},
                         {"turnId", "turn-1"},
                         {"questions", JSONValue::array({JSONValue::object(
                                           {{"id", "a"}, {"question", "Which?"}})})}}));
  harness.emitRequest(JSONValue(7), "item/commandExecution/requestApproval",
                      commandRequestParams());
  // Three requests are open now and the latest arrival is the one shown.
  ASSERT_EQ(harness.task("codex:t1")->pendingRequest->id, harness.phoneId("#7"));

  // Answering an older request the phone showed before leaves the shown one waiting.
  auto older = harness.approve("codex:t1", harness.phoneId("#5"), Decision::deny);
  ASSERT_FALSE(older->error) << older->message();
  auto record = harness.task("codex:t1");
  ASSERT_TRUE(record->pendingRequest);
  EXPECT_EQ(record->pendingRequest->id, harness.phoneId("#7"));
  EXPECT_EQ(record->status, TaskStatus::waitingApproval);

  // The shown one answered, the oldest one left comes next: the question.
  harness.emitRequest(JSONValue(8), "item/commandExecution/requestApproval",
                      commandRequestParams());
  // With #5 answered, the open ones were the question and #7 before #8 arrived and took the
  // screen. Once #8 is settled, the choice goes by age, so the question comes before #7.
  auto shown = harness.approve("codex:t1", harness.phoneId("#8"), Decision::allow);
  ASSERT_FALSE(shown->error) << shown->message();
  record = harness.task("codex:t1");
  ASSERT_TRUE(record->pendingRequest);
  EXPECT_EQ(record->pendingRequest->id, harness.phoneId("$q-1"));
  // The status follows the kind of request being shown, so it moves from waiting for approval to
  // waiting for input while approval #7 is still open.
  EXPECT_EQ(record->status, TaskStatus::waitingInput);
  // A follow-up answers the question without a turn, and the last approval is shown.
  auto answered = harness.followUp("codex:t1", "the first");
  ASSERT_FALSE(answered->error) << answered->message();
  record = harness.task("codex:t1");
  ASSERT_TRUE(record->pendingRequest);
  EXPECT_EQ(record->pendingRequest->id, harness.phoneId("#7"));
  EXPECT_EQ(record->status, TaskStatus::waitingApproval);
  // The single turn is the one that started the task; the follow-up text was used up as an answer
  // and began no second turn.
  EXPECT_EQ(harness.sent("turn/start").size(), 1u);
  // Codex settles that one itself, and nothing is left to show.
  harness.emit("serverRequest/resolved", JSONValue::object({{"threadId", "t1"}, {"requestId", 7}}));
  record = harness.task("codex:t1");
  EXPECT_FALSE(record->pendingRequest);
  EXPECT_EQ(record->status, TaskStatus::running);
  // Three replies for four requests: #5, #8 and the question were answered from here, while #7 was
  // resolved by Codex and must not get a reply.
  EXPECT_EQ(harness.answers().size(), 3u);
}

// A sub-agent runs in a thread of its own, named by the tool call that spawned it, and asks in
// that thread's name: the phone answers it on the task that spawned it.
TEST(CodexConnectorScenario, ASubAgentsRequestsWaitOnTheTaskThatSpawnedIt) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  // The link between threads comes from the sender and receiver ids of the completed spawn call.
  // Both ids are parameters so that chains of more than one step can be built.
  auto spawn = [&](const std::string &sender, const std::string &child) {
    harness.emit("item/completed",
                 JSONValue::object(
                     {{"threadId", sender},
                      {"turnId", "turn-1"},
                      {"item", JSONValue::object({{"id", "call_" + child},
                                                  {"type", "collabAgentToolCall"},
                                                  {"tool", "spawnAgent"},
                                                  {"senderThreadId", sender},
                                                  {"receiverThreadIds", JSONValue::array({child})},
                                                  {"status", "completed"}})}}));
  };
  spawn("t1", "sub-1");
  spawn("sub-1", "sub-2"); // a sub-agent of the sub-agent
  // The asking thread is two steps away from the task: sub-2 was spawned by sub-1, and sub-1 by
  // t1. Looking at the direct parent alone would not find the task.
  harness.emitRequest(JSONValue(5), "item/commandExecution/requestApproval",
                      commandRequestParams("sub-2"));
  // An empty list means the request was not refused on arrival as one without an owner.
  EXPECT_TRUE(harness.answers().empty());
  auto record = harness.task("codex:t1");
  ASSERT_TRUE(record && record->pendingRequest);
  EXPECT_EQ(record->pendingRequest->id, harness.phoneId("#5"));
  EXPECT_EQ(record->status, TaskStatus::waitingApproval);
  // The sub-agent's thread does not become a task of its own, so the phone has one place to
  // answer.
  EXPECT_FALSE(harness.task("codex:sub-2"));

  auto approved = harness.approve("codex:t1", harness.phoneId("#5"), Decision::allow);
  ASSERT_FALSE(approved->error) << approved->message();
  EXPECT_EQ(
      harness.answers().back(),
      JSONValue::object({{"id", 5}, {"result", JSONValue::object({{"decision", "accept"}})}}));
  EXPECT_FALSE(harness.task("codex:t1")->pendingRequest);

  // Codex withdrawing a sub-agent's request takes it off the task.
  harness.emitRequest(JSONValue(6), "item/commandExecution/requestApproval",
                      commandRequestParams("sub-1"));
  ASSERT_EQ(harness.task("codex:t1")->pendingRequest->id, harness.phoneId("#6"));
  // The notification names the sub-agent's thread and not t1, so clearing the request needs the
  // same walk up to the owning task as showing it did.
  harness.emit("serverRequest/resolved",
               JSONValue::object({{"threadId", "sub-1"}, {"requestId", 6}}));
  EXPECT_FALSE(harness.task("codex:t1")->pendingRequest);
  EXPECT_EQ(harness.task("codex:t1")->status, TaskStatus::running);

  // The request of a thread no task spawned is still refused at once.
  harness.emitRequest(JSONValue(7), "item/commandExecution/requestApproval",
                      commandRequestParams("stranger"));
  // The known sub-agents do not loosen the rule for others: an unrelated thread gets "decline" and
  // nothing shows up on t1.
  EXPECT_EQ(*harness.answers().back().path("result", "decision"), JSONValue("decline"));
  EXPECT_FALSE(harness.task("codex:t1")->pendingRequest);
}

TEST(CodexConnectorScenario, QuestionIsAnsweredByFollowUpWithoutATurn) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emitRequest(
      JSONValue("q-1"), "item/tool/requestUserInput",
      JSONValue::object(
          {{"threadId", "t1"},
           {"turnId", "turn-1"},
           {"questions",
            JSONValue::array({JSONValue::object({{"id", "a"}, {"question", "Which one?"}}),
                              JSONValue::object({{"id", "b"}, {"question", "Why?"}})})}}));
  auto record = harness.task("codex:t1");
  EXPECT_EQ(record->status, TaskStatus::waitingInput);
  EXPECT_EQ(record->pendingRequest->summary, "Which one?");
  // Two questions arrived and the first is in the summary, so the detail counts one more.
  EXPECT_EQ(record->pendingRequest->detail, "还有 1 个问题");

  // An answer to a question can hold text only, so a follow-up with images is rejected. The
  // question stays open, as the next follow-up shows by answering it.
  EXPECT_EQ(harness.followUp("codex:t1", "x", {"/tmp/a.png"})->message(),
            "Agent 正在等你回答问题，先回答再发图");
  // One follow-up is a single text, yet two questions are open. The trimmed text is given to both,
  // so neither "a" nor "b" is left without an answer.
  auto answered = harness.followUp("codex:t1", " the first ");
  ASSERT_TRUE(answered->done);
  ASSERT_FALSE(answered->error) << answered->message();
  auto one = JSONValue::object({{"answers", JSONValue::array({"the first"})}});
  EXPECT_EQ(harness.answers().back(),
            JSONValue::object(
                {{"id", "q-1"},
                 {"result",
                  JSONValue::object({{"answers", JSONValue::object({{"a", one}, {"b", one}})}})}}));
  // Still just the turn from the setup: answering lets the running turn continue instead of
  // starting a new one.
  EXPECT_EQ(harness.sent("turn/start").size(), 1u);
  EXPECT_EQ(harness.task("codex:t1")->status, TaskStatus::running);
}

TEST(CodexConnectorScenario, BlankOrUnmatchedAnswersSkipTheQuestionAndTheTurnGoesOn) {
  // For each of these inputs no usable answer is left, by three routes: whitespace alone, an id
  // that was not asked, and no entries at all.
  const std::vector<std::pair<std::string, ApprovalAnswers>> cases{
      {"blank", ApprovalAnswers{{"a", {"  ", "\n"}}}},
      {"no such question", ApprovalAnswers{{"zzz", {"yes"}}}},
      {"none given", ApprovalAnswers{}},
  };
  for (const auto &[name, given] : cases) {
    SCOPED_TRACE(name);
    ConnectorHarness harness;
    harness.startReady();
    harness.startRunningTask();
    harness.emitRequest(
        JSONValue(9), "item/tool/requestUserInput",
        JSONValue::object({{"threadId", "t1"},
                           {"questions", JSONValue::array({JSONValue::object(
                                             {{"id", "a"}, {"question", "Which?"}})})}}));
    ASSERT_EQ(harness.task("codex:t1")->status, TaskStatus::waitingInput);

    // An allow without a usable answer is not an error for the phone. The question is skipped,
    // because leaving it open would keep the turn waiting.
    auto skipped = harness.approve("codex:t1", harness.phoneId("#9"), Decision::allow, given);
    ASSERT_FALSE(skipped->error) << skipped->message();
    ASSERT_EQ(harness.answers().size(), 1u);
    // The reply must hold an empty answers object, the same shape approvalResult gives for a
    // question, and not a null or a missing field.
    EXPECT_EQ(harness.answers().back(),
              JSONValue::object(
                  {{"id", 9},
                   {"result", JSONValue::object({{"answers", JSONValue(JSONValue::Object{})}})}}));
    auto record = harness.task("codex:t1");
    EXPECT_EQ(record->status, TaskStatus::running);
    EXPECT_FALSE(record->pendingRequest);
  }
}

TEST(CodexConnectorScenario, AnswersKeepOnlyTheNamedQuestionsWithText) {
  ConnectorHarness harness;
  harness.startReady();
  harness.startRunningTask();
  harness.emitRequest(
      JSONValue(9), "item/tool/requestUserInput",
      JSONValue::object({{"threadId", "t1"},
                         {"questions", JSONValue::array({JSONValue::object(
                                           {{"id", "a"}, {"question", "Which?"}})})}}));
  // Traced through: "zzz" was not asked and is dropped, the blank first answer to "a" is dropped,
  // and " B " is trimmed, which leaves "B" as the single answer.
  auto accepted = harness.approve("codex:t1", harness.phoneId("#9"), Decision::allow,
                                  ApprovalAnswers{{"zzz", {"no"}}, {"a", {" ", " B "}}});
  ASSERT_FALSE(accepted->error) << accepted->message();
  EXPECT_EQ(*harness.answers().back().path("result", "answers"),
            JSONValue::object({{"a", JSONValue::object({{"answers", JSONValue::array({"B"})}})}}));
}

TEST(CodexConnectorScenario, AutoApprovedProjectAnswersAtOnce) {
  ConnectorHarness harness;
  std::filesystem::create_directories(harness.project);
  harness.startReady();
  harness.startRunningTask();
  // The setting is switched on after the task has started, so it has to be looked up when a
  // request arrives and not remembered from the start of the task.
  harness.store->setAutoApprove(true, harness.project.string());
  harness.emitRequest(JSONValue(6), "item/commandExecution/requestApproval",
                      commandRequestParams());
  // The reply exists although no approve call was made, and there is exactly one, so the request
  // is not answered a second time.
  ASSERT_EQ(harness.answers().size(), 1u);
  EXPECT_EQ(*harness.answers().back().path("result", "decision")->stringValue(), "accept");
  EXPECT_EQ(harness.task("codex:t1")->status, TaskStatus::running);
  // Nothing may remain for the phone: a request left here would invite an answer to something
  // already settled.
  EXPECT_FALSE(harness.task("codex:t1")->pendingRequest);
}

TEST(CodexConnectorScenario, RequestsNoLiveTaskOwnsAreRefused) {
  ConnectorHarness harness;
  harness.startReady();
  // No task is started in this case, so thread "t9" has no owner. The next request goes further
  // and names no thread at all.
  harness.emitRequest(JSONValue(1), "item/tool/call", JSONValue::object({{"threadId", "t9"}}));
  harness.emitRequest(JSONValue(2), "mcpServer/elicitation/request", JSONValue::object({}));
  harness.emitRequest(JSONValue(3), "item/fileChange/requestApproval",
                      JSONValue::object({{"threadId", "t9"}}));
  auto answers = harness.answers();
  ASSERT_EQ(answers.size(), 3u);
  // A method without a refusal shape gets a JSON-RPC error, where -32601 is the standard code for
  // an unknown method. The reply still carries the id, so the app-server is not left waiting.
  EXPECT_EQ(answers[0],
            JSONValue::object(
                {{"id", 1},
                 {"error", JSONValue::object(
                               {{"code", -32601}, {"message", "Kestro 不实现 item/tool/call"}})}}));
  // The other two have a refusal of their own kind and get a normal result, "action" for the
  // elicitation and "decision" for the file change.
  EXPECT_EQ(*answers[1].path("result", "action")->stringValue(), "decline");
  EXPECT_EQ(*answers[2].path("result", "decision")->stringValue(), "decline");
  // Refusing a request must not create a task record for the thread that sent it.
  EXPECT_FALSE(harness.task("codex:t9"));
}

} // namespace
} // namespace kestro::codex::harness
