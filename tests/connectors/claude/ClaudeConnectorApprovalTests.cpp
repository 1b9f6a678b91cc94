// Requests held for the phone: control requests of the connector's own runs (the fake `claude`),
// permission requests held on hook calls (through the real loopback hook server where the hook
// server's own time limit matters), the phone's answers and the answers that come too late.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeConnectorFixture.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using Decision = Command::Approve::Decision;

const std::string desktopSession = "aaaaaaaa-0000-4000-8000-000000000001";

nlohmann::json permissionPayload(const std::string &session, std::optional<std::string> toolUseId,
                                 nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json payload = {{"hook_event_name", "PermissionRequest"},
                            {"session_id", session},
                            {"cwd", "/work/app"},
                            {"tool_name", "Bash"},
                            {"tool_input", {{"command", "rm -rf build"}}}};
  if (toolUseId) {
    payload["tool_use_id"] = *toolUseId;
  }
  payload.update(extra);
  return payload;
}

std::shared_ptr<LocalHookServer::Hold> heldCall(const LocalHookServer::Reply &reply) {
  auto *hold = std::get_if<std::shared_ptr<LocalHookServer::Hold>>(&reply);
  return hold ? *hold : nullptr;
}

// The response a settled hold gave its caller.
LocalHookServer::Response settled(const std::shared_ptr<LocalHookServer::Hold> &hold) {
  EXPECT_TRUE(hold->isSettled());
  return runCoroutine(
      [hold]() -> Awaitable<LocalHookServer::Response> { co_return co_await hold->value(); });
}

class ClaudeApprovalTest : public ClaudeConnectorTest {
protected:
  std::string task1() const { return std::string("claude:") + sessionOne; }

  // A loopback hook server on the test's clock that hands every call to the connector;
  // `seen`, when given, is shown each reply.
  std::unique_ptr<LocalHookServer>
  hookServer(std::function<void(const LocalHookServer::Reply &)> seen = {}) {
    LocalHookServer::Options options;
    options.supportDirectory = dir / "support";
    options.clock = clock;
    auto target = connector;
    return std::make_unique<LocalHookServer>(
        context.get_executor(), options,
        [target, seen](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
          auto reply = co_await target->handleHook(std::move(request));
          if (seen) {
            seen(reply);
          }
          co_return reply;
        });
  }
};

TEST_F(ClaudeApprovalTest, ControlRequestsAreHeldAnsweredAndRefused) {
  script({"ask=r0 init read request=r1,toolu_1 other=r2 read hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  // Before the init line the request is refused; a subtype not handled gets an error line.
  waitForStdinLines(0, 3);
  auto lines = stdinLines(0);
  EXPECT_EQ(lines[1]["response"]["request_id"], "r0");
  EXPECT_EQ(lines[1]["response"]["response"],
            nlohmann::json::parse(R"({"behavior":"deny","message":"Kestro 还没认出这个会话"})"));
  EXPECT_EQ(lines[2]["response"],
            nlohmann::json::parse(
                R"({"subtype":"error","request_id":"r2","error":"Kestro 不处理 interrupt"})"));

  waitForStatus(sessionOne, TaskStatus::waitingApproval);
  auto pending = task(task1())->pendingRequest;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id, "toolu_1");
  EXPECT_EQ(pending->kind, PendingRequest::Kind::permission);
  EXPECT_EQ(pending->summary, "Bash");
  EXPECT_EQ(pending->detail, "ls");
  EXPECT_EQ(connector->holdCount(), 1u);

  run(connector->approve({task1(), "toolu_1", Decision::allow}));
  waitForStdinLines(0, 4);
  EXPECT_EQ(stdinLines(0)[3]["response"],
            nlohmann::json::parse(R"({"subtype":"success","request_id":"r1",
                "response":{"behavior":"allow","updatedInput":{"command":"ls"}}})"));
  EXPECT_EQ(statusOf(sessionOne), TaskStatus::running);
  EXPECT_FALSE(task(task1())->pendingRequest);
  EXPECT_EQ(connector->holdCount(), 0u);
  // A second answer finds nothing to answer.
  EXPECT_EQ(errorText(begin(connector->approve({task1(), "toolu_1", Decision::allow}))),
            "这条审批已经处理过了");
}

TEST_F(ClaudeApprovalTest, ADeniedControlRequestLeavesTheRunRunning) {
  script({"init read ask=r1 hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  waitForStatus(sessionOne, TaskStatus::waitingApproval);
  EXPECT_EQ(task(task1())->pendingRequest->id, "r1");
  run(connector->approve({task1(), "r1", Decision::deny}));
  waitForStdinLines(0, 2);
  EXPECT_EQ(stdinLines(0)[1]["response"]["response"]["message"], "用户在手机上拒绝了");
  EXPECT_EQ(statusOf(sessionOne), TaskStatus::running);
}

TEST_F(ClaudeApprovalTest, AQuestionNeedsAChoiceAndTakesTheAnswersOrATypedFollowUp) {
  script({"init read question=q1,toolu_q question=q2,toolu_r hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  waitForStatus(sessionOne, TaskStatus::waitingInput);
  auto pending = task(task1())->pendingRequest;
  ASSERT_TRUE(pending && pending->questions);
  EXPECT_EQ(pending->kind, PendingRequest::Kind::input);
  EXPECT_EQ((*pending->questions)[0].question, "Which?");

  EXPECT_EQ(errorText(begin(
                connector->approve({task1(), "toolu_q", Decision::allow, ApprovalAnswers{}}))),
            "没有收到选项，请先选好再提交");
  EXPECT_TRUE(connector->holds("toolu_q"));
  run(connector->approve({task1(), "toolu_q", Decision::allow, ApprovalAnswers{{"0", {"B"}}}}));
  waitForStdinLines(0, 2);
  EXPECT_EQ(stdinLines(0)[1]["response"]["response"]["updatedInput"]["answers"],
            nlohmann::json::parse(R"({"Which?":"B"})"));

  // The next question is answered by a typed follow-up, which starts no run; with an image it
  // is refused.
  pumpUntil([&] { return connector->holds("toolu_r"); });
  auto image = dir.write("a.png", "x");
  EXPECT_EQ(errorText(begin(connector->followUp({task1(), "A", {image}}))),
            "Claude 正在等你回答问题，先回答再发图");
  auto outcome = run(connector->followUp({task1(), "  A  ", {}}));
  EXPECT_EQ(outcome, (ConnectorOutcome{sessionOne, true, true}));
  waitForStdinLines(0, 3);
  EXPECT_EQ(stdinLines(0)[2]["response"]["response"]["updatedInput"]["answers"],
            nlohmann::json::parse(R"({"Which?":"A"})"));
  EXPECT_EQ(logged("argv").size(), 1u);
  EXPECT_EQ(statusOf(sessionOne), TaskStatus::running);
}

TEST_F(ClaudeApprovalTest, AWithdrawnOrReplacedControlRequestLetsItsCallerGo) {
  script({"init read request=r1,tu request=r2,tu read cancel=r2 hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  // The second request under the same key replaces the first, which is refused.
  waitForStdinLines(0, 2);
  EXPECT_EQ(stdinLines(0)[1]["response"]["request_id"], "r1");
  EXPECT_EQ(stdinLines(0)[1]["response"]["response"]["message"], "这一轮已经结束");
  // The withdrawal of the second ends the hold, and the task runs again.
  pumpUntil(
      [&] { return connector->holdCount() == 0 && statusOf(sessionOne) == TaskStatus::running; });
  EXPECT_FALSE(task(task1())->pendingRequest);
}

TEST_F(ClaudeApprovalTest, RequestsAskedAtOnceAreShownInTurnAndEndWithTheTurn) {
  // Two sub-agents of a phone-started run ask at once: the older request comes back once the
  // newer is answered, instead of waiting unseen until its time-out denies it.
  script({"init read request=r1,toolu_1 request=r2,toolu_2 read read hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  pumpUntil([&] {
    auto shown = task(task1()) ? task(task1())->pendingRequest : std::nullopt;
    return connector->holdCount() == 2 && shown && shown->id == "toolu_2";
  });
  run(connector->approve({task1(), "toolu_2", Decision::allow}));
  EXPECT_EQ(statusOf(sessionOne), TaskStatus::waitingApproval);
  ASSERT_TRUE(task(task1())->pendingRequest);
  EXPECT_EQ(task(task1())->pendingRequest->id, "toolu_1");
  EXPECT_EQ(task(task1())->pendingRequest->detail, "ls");
  run(connector->approve({task1(), "toolu_1", Decision::deny}));
  waitForStdinLines(0, 3);
  EXPECT_EQ(stdinLines(0)[1]["response"]["request_id"], "r2");
  EXPECT_EQ(stdinLines(0)[1]["response"]["response"]["behavior"], "allow");
  EXPECT_EQ(stdinLines(0)[2]["response"]["request_id"], "r1");
  EXPECT_EQ(stdinLines(0)[2]["response"]["response"]["message"], "用户在手机上拒绝了");
  EXPECT_EQ(statusOf(sessionOne), TaskStatus::running);
  EXPECT_FALSE(task(task1())->pendingRequest);

  // On a desktop session, the oldest of the requests still open comes next, and the end of the
  // session lets every one of their hook calls go.
  std::vector<std::shared_ptr<LocalHookServer::Hold>> calls;
  for (const char *id : {"toolu_a", "toolu_b", "toolu_c"}) {
    calls.push_back(heldCall(hook(permissionPayload(desktopSession, id))));
  }
  const std::string desktopTask = "claude:" + desktopSession;
  EXPECT_EQ(task(desktopTask)->pendingRequest->id, "toolu_c");
  run(connector->approve({desktopTask, "toolu_c", Decision::deny}));
  EXPECT_EQ(settled(calls[2]).status, 200);
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::waitingApproval);
  ASSERT_TRUE(task(desktopTask)->pendingRequest);
  EXPECT_EQ(task(desktopTask)->pendingRequest->id, "toolu_a");
  hook({{"hook_event_name", "SessionEnd"}, {"session_id", desktopSession}});
  EXPECT_EQ(settled(calls[0]).status, 204);
  EXPECT_EQ(settled(calls[1]).status, 204);
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::interrupted);
  EXPECT_FALSE(task(desktopTask)->pendingRequest);
  EXPECT_EQ(connector->holdCount(), 0u);
}

TEST_F(ClaudeApprovalTest, AnUnansweredControlRequestIsRefusedAtItsTimeOutAndMayBeAnsweredLate) {
  script({"init read ask=r1,toolu_1 say=stopped result eof", "init read result eof"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  waitForStatus(sessionOne, TaskStatus::waitingApproval);
  clock->advance(1799s);
  runReady(context);
  EXPECT_TRUE(connector->holds("toolu_1"));
  clock->advance(1s);
  waitForStdinLines(0, 2);
  EXPECT_EQ(stdinLines(0)[1]["response"]["response"]["message"],
            "手机上一直没有回应，这次没有执行");
  EXPECT_TRUE(connector->remembersLate("toolu_1"));
  waitForStatus(sessionOne, TaskStatus::completed);

  // The late approval resumes the session with a prompt that says what was approved.
  run(connector->approve({task1(), "toolu_1", Decision::allow}));
  waitForStdinLines(1, 1);
  EXPECT_EQ(stdinLines(1)[0]["message"]["content"][0]["text"], "已批准：Bash · ls，请继续。");
  EXPECT_EQ(errorText(begin(connector->approve({task1(), "toolu_1", Decision::allow}))),
            "这条审批已经处理过了");
}

TEST_F(ClaudeApprovalTest, ADesktopPermissionIsHeldOnItsHookCallUntilThePhoneAnswers) {
  connect();
  auto hold = heldCall(hook(permissionPayload(desktopSession, "toolu_d")));
  ASSERT_TRUE(hold);
  const std::string task = "claude:" + desktopSession;
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::waitingApproval);
  EXPECT_EQ(this->task(task)->origin, TaskOrigin::desktop);
  EXPECT_EQ(this->task(task)->pendingRequest->detail, "rm -rf build");

  run(connector->approve({task, "toolu_d", Decision::allow}));
  auto response = settled(hold);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(nlohmann::json::parse(response.body),
            nlohmann::json::parse(R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},
                "hookEventName":"PermissionRequest"}})"));
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::running);

  // Denied on the hook, the session ends interrupted.
  auto second = heldCall(hook(permissionPayload(desktopSession, "toolu_e")));
  run(connector->approve({task, "toolu_e", Decision::deny}));
  EXPECT_EQ(
      nlohmann::json::parse(settled(second).body)["hookSpecificOutput"]["decision"]["message"],
      "用户在手机上拒绝了");
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::interrupted);
}

TEST_F(ClaudeApprovalTest, HookPermissionsWithoutIdsNamesOrShortDetails) {
  connect();
  auto hold = heldCall(hook(permissionPayload(
      desktopSession, std::nullopt,
      {{"tool_name", nullptr}, {"tool_input", {{"command", std::string(3000, 'x')}}}})));
  ASSERT_TRUE(hold);
  auto pending = task("claude:" + desktopSession)->pendingRequest;
  EXPECT_EQ(pending->id.size(), 36u);
  EXPECT_EQ(pending->summary, "请求权限");
  EXPECT_EQ(pending->detail->size(), 2000u);
  EXPECT_TRUE(connector->holds(pending->id));
}

TEST_F(ClaudeApprovalTest, AReplacedHookHoldIsAnsweredAndSessionEndLetsTheCallGo) {
  connect();
  auto first = heldCall(hook(permissionPayload(desktopSession, "toolu_1")));
  auto second = heldCall(hook(permissionPayload(desktopSession, "toolu_1")));
  // The first call gets 204 at once, so Claude Code asks on the desktop.
  EXPECT_EQ(settled(first).status, 204);
  EXPECT_FALSE(second->isSettled());

  auto reply = hook({{"hook_event_name", "SessionEnd"}, {"session_id", desktopSession}});
  EXPECT_EQ(answeredNow(reply)->status, 204);
  EXPECT_EQ(settled(second).status, 204);
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::interrupted);
  EXPECT_EQ(connector->holdCount(), 0u);
}

TEST_F(ClaudeApprovalTest, AQuestionOnAHookCallIsAnsweredWithTheChosenOptions) {
  connect();
  nlohmann::json question = {
      {"tool_name", "AskUserQuestion"},
      {"tool_input",
       {{"questions",
         {{{"question", "Which?"}, {"options", {{{"label", "A"}}, {{"label", "B"}}}}}}}}}};
  auto hold = heldCall(hook(permissionPayload(desktopSession, "toolu_q", question)));
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::waitingInput);
  run(connector->approve(
      {"claude:" + desktopSession, "toolu_q", Decision::allow, ApprovalAnswers{{"0", {"A"}}}}));
  auto decision = nlohmann::json::parse(settled(hold).body)["hookSpecificOutput"]["decision"];
  EXPECT_EQ(decision["updatedInput"]["answers"], nlohmann::json::parse(R"({"Which?":"A"})"));
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::running);
}

TEST_F(ClaudeApprovalTest, ATypedReplyAnswersOnlyTheQuestionThePhoneShows) {
  script({"init read result eof"});
  connect();
  const nlohmann::json question = {
      {"cwd", project().string()},
      {"tool_name", "AskUserQuestion"},
      {"tool_input",
       {{"questions",
         {{{"question", "Which?"}, {"options", {{{"label", "A"}}, {{"label", "B"}}}}}}}}}};
  const nlohmann::json inProject = {{"cwd", project().string()}};
  const std::string desktopTask = "claude:" + desktopSession;
  // Shown once the permission asked after it is answered, the question takes the reply.
  auto first = heldCall(hook(permissionPayload(desktopSession, "toolu_q1", question)));
  heldCall(hook(permissionPayload(desktopSession, "toolu_p1", inProject)));
  run(connector->approve({desktopTask, "toolu_p1", Decision::allow}));
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::waitingInput);
  run(connector->followUp({desktopTask, "A", {}}));
  auto decision = nlohmann::json::parse(settled(first).body)["hookSpecificOutput"]["decision"];
  EXPECT_EQ(decision["updatedInput"]["answers"], nlohmann::json::parse(R"({"Which?":"A"})"));

  // Held behind a newer permission, it is not what the user replies to: the reply is a turn.
  auto hidden = heldCall(hook(permissionPayload(desktopSession, "toolu_q2", question)));
  heldCall(hook(permissionPayload(desktopSession, "toolu_p2", inProject)));
  EXPECT_EQ(task(desktopTask)->pendingRequest->id, "toolu_p2");
  run(connector->followUp({desktopTask, "B", {}}));
  waitForStdinLines(0, 1);
  EXPECT_EQ(stdinLines(0)[0]["message"]["content"][0]["text"], "B");
  EXPECT_FALSE(hidden->isSettled());
  EXPECT_TRUE(connector->holds("toolu_q2"));
}

TEST_F(ClaudeApprovalTest, APermissionHookOfTheConnectorsOwnRunIsLeftToTheRun) {
  script({"init read hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  auto reply = hook(permissionPayload(sessionOne, "toolu_own"));
  EXPECT_EQ(answeredNow(reply)->status, 204);
  EXPECT_EQ(statusOf(sessionOne), TaskStatus::running);
  EXPECT_EQ(connector->holdCount(), 0u);
}

// A client of the hook route over a real loopback socket: posts the body and reads the whole
// response.
Awaitable<std::string> postHook(std::uint16_t port, std::string body) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  std::string request = "POST /hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string response;
  char buffer[4096];
  for (;;) {
    boost::system::error_code error;
    std::size_t got = co_await socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    response.append(buffer, got);
    if (error) {
      break;
    }
  }
  co_return response;
}

TEST_F(ClaudeApprovalTest, TheHookServerEndsAHoldAfter1800SecondsAndALateAnswerResumesTheSession) {
  script({"init read result eof"});
  connect();
  auto server = hookServer();
  const std::uint16_t port = server->start();
  auto payload = permissionPayload(desktopSession, "toolu_9", {{"cwd", project().string()}});
  auto call = begin(postHook(port, payload.dump()));
  pumpUntil([&] { return connector->holds("toolu_9"); });
  clock->advance(1800s);
  auto response = finish(call);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 204")) << response;
  // The entry stays a second longer; the card stays on the phone.
  EXPECT_TRUE(connector->holds("toolu_9"));
  clock->advance(1s);
  runReady(context);
  EXPECT_FALSE(connector->holds("toolu_9"));
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::waitingApproval);

  // The phone's answer now resumes the session with a prompt.
  auto late = begin(connector->approve({"claude:" + desktopSession, "toolu_9", Decision::allow}));
  ASSERT_EQ(errorText(late), "no error");
  waitForStdinLines(0, 1);
  EXPECT_EQ(argv(0)[1], "--resume=" + desktopSession);
  EXPECT_EQ(stdinLines(0)[0]["message"]["content"][0]["text"],
            "已批准：Bash · rm -rf build，请继续。");
  server->stop();
}

// A hook call over a real loopback socket that the test can hang up, as Claude Code ends the
// hook script once the user answers the prompt on the computer.
Awaitable<std::shared_ptr<boost::asio::ip::tcp::socket>> openHookCall(std::uint16_t port,
                                                                      std::string body) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  co_await socket->async_connect(endpoint, asio::use_awaitable);
  std::string request = "POST /hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
  co_return socket;
}

TEST_F(ClaudeApprovalTest, ARequestWhoseHookCallEndedLeavesThePhoneAndItsAnswerIsRefused) {
  script({"init read result eof"});
  connect();
  std::vector<std::shared_ptr<LocalHookServer::Hold>> calls;
  auto server = hookServer([&calls](const LocalHookServer::Reply &reply) {
    if (auto hold = heldCall(reply)) {
      calls.push_back(hold);
    }
  });
  const std::uint16_t port = server->start();
  // The transcript shows the tool call waiting, and no turn ending.
  auto transcript =
      dir.write("t.jsonl", R"({"type":"assistant","message":{"role":"assistant","content":[)"
                           R"({"type":"tool_use","id":"toolu_a","name":"Bash","input":{}}]}})"
                           "\n");
  const std::string other = "aaaaaaaa-0000-4000-8000-000000000002";
  auto open = [&](const std::string &session, const std::string &toolUseId) {
    auto payload =
        permissionPayload(session, toolUseId,
                          {{"cwd", project().string()}, {"transcript_path", transcript.string()}});
    auto socket = run(openHookCall(port, payload.dump()));
    pumpUntil([&] { return connector->holds(toolUseId); });
    return socket;
  };
  auto first = open(desktopSession, "toolu_a");
  auto second = open(other, "toolu_b");
  ASSERT_EQ(calls.size(), 2u);

  // Answered on the computer: the hook call ends, and the next turn-end check takes the
  // request off the phone while the session goes on.
  first->close();
  pumpUntil([&] { return calls[0]->isSettled(); });
  clock->advance(connector->turnEndCheckInterval());
  pumpUntil([&] { return !task("claude:" + desktopSession)->pendingRequest; });
  EXPECT_EQ(statusOf(desktopSession), TaskStatus::running);
  EXPECT_EQ(errorText(begin(
                connector->approve({"claude:" + desktopSession, "toolu_a", Decision::allow}))),
            "这条审批已经处理过了");

  // An answer that arrives before any check finds the ended call too.
  second->close();
  pumpUntil([&] { return calls[1]->isSettled(); });
  EXPECT_EQ(errorText(begin(connector->approve({"claude:" + other, "toolu_b", Decision::allow}))),
            "这条审批已经处理过了");
  EXPECT_FALSE(task("claude:" + other)->pendingRequest);
  EXPECT_EQ(statusOf(other), TaskStatus::running);
  // Neither answer became a follow-up turn.
  runReady(context);
  EXPECT_TRUE(logged("argv").empty());
  EXPECT_EQ(connector->holdCount(), 0u);
  server->stop();
}

TEST_F(ClaudeApprovalTest, ALateDenialClearsTheCardAndSendsNothing) {
  connect();
  auto hold = heldCall(hook(permissionPayload(desktopSession, "toolu_x")));
  hold->timedOut();
  run(connector->approve({"claude:" + desktopSession, "toolu_x", Decision::deny}));
  EXPECT_FALSE(task("claude:" + desktopSession)->pendingRequest);
  EXPECT_TRUE(logged("argv").empty());
}

TEST_F(ClaudeApprovalTest, ALateApprovalOfARequestTheDesktopAlreadyRanIsRefused) {
  connect();
  auto transcript = dir.write(
      "t.jsonl",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_t"}]}})"
      "\n");
  auto hold = heldCall(hook(
      permissionPayload(desktopSession, "toolu_t", {{"transcript_path", transcript.string()}})));
  hold->timedOut();
  EXPECT_EQ(errorText(begin(
                connector->approve({"claude:" + desktopSession, "toolu_t", Decision::allow}))),
            "这条请求已经在电脑上处理过了");
  EXPECT_FALSE(task("claude:" + desktopSession)->pendingRequest);
}

// A run the stop ends gets no answer to what it asked: one would reach it before the signal and
// let it go on to the model. It is ended (past SIGTERM, which this one holds off) with its input
// still open; the desk's hook call is let go for Claude Code to ask there.
TEST_F(ClaudeApprovalTest, StopEndsItsRunsUnansweredAndLetsTheDesksHoldsGo) {
  script({"holdterm init read ask=r1 hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  waitForStatus(sessionOne, TaskStatus::waitingApproval);
  auto hold = heldCall(hook(permissionPayload(desktopSession, "toolu_s")));
  const int pid = runPid(0);
  connector->stop();
  EXPECT_EQ(settled(hold).status, 204);
  EXPECT_EQ(connector->holdCount(), 0u);
  EXPECT_EQ(connector->controlCount(), 0u);
  EXPECT_EQ(connector->ownProcessCount(), 0u);
  EXPECT_FALSE(connector->hasPresenceSweep());
  EXPECT_FALSE(connector->hasTurnEndCheck());
  EXPECT_EQ(connector->sessions().size(), 2u);
  // The grace between SIGTERM and SIGKILL passes on the connector's clock.
  pumpUntil([&] {
    clock->advance(std::chrono::milliseconds(20));
    return processGone(pid);
  });
  EXPECT_EQ(stdinLines(0).size(), 1u) << "only the prompt reached the run";
}

TEST(ClaudeLateRequest, BuildsThePromptOfALateAnswer) {
  PendingRequest request;
  request.id = "r";
  request.summary = "Bash";
  auto prompt = [&](std::optional<std::string> detail) {
    request.detail = std::move(detail);
    return ClaudeLateRequest{"s", request, std::nullopt, {}}.followUp(Decision::allow, {});
  };
  EXPECT_EQ(prompt("npm test\nnpm run build"), "已批准：Bash · npm test…，请继续。");
  EXPECT_EQ(prompt(std::string(200, 'a')),
            "已批准：Bash · " + std::string(200, 'a') + "，请继续。");
  EXPECT_EQ(prompt(std::string(201, 'a')),
            "已批准：Bash · " + std::string(200, 'a') + "…，请继续。");
  EXPECT_EQ(prompt(" \n \r\n"), "已批准：Bash，请继续。");
  EXPECT_EQ(ClaudeLateRequest({"s", request, std::nullopt, {}}).followUp(Decision::deny, {}),
            std::nullopt);

  auto questions = [](std::vector<std::string> texts) {
    std::vector<PendingQuestion> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      out.push_back(PendingQuestion::make(std::to_string(i), texts[i], {}, false, {}));
    }
    return out;
  };
  EXPECT_EQ(ClaudeLateRequest::answers(questions({"Which?"}), {{"0", {" a ", "", "b"}}}), "a, b");
  EXPECT_EQ(ClaudeLateRequest::answers(questions({"哪个？", "Name"}), {{"0", {"x"}}, {"1", {"y"}}}),
            "哪个？x\nName：y");
  EXPECT_EQ(ClaudeLateRequest::answers(questions({"a?", "b:", "c"}), {{"1", {"z"}}}), "b: z");
  EXPECT_EQ(ClaudeLateRequest::answers(questions({"a", "b"}), {{"9", {"z"}}}), std::nullopt);
  request.questions = questions({"a", "b"});
  EXPECT_THROW(ClaudeLateRequest({"s", request, std::nullopt, {}})
                   .followUp(Decision::allow, ApprovalAnswers{{"9", {"z"}}}),
               ConnectorError);
}

} // namespace
} // namespace kestro::testing
