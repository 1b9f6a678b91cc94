// What the connectors that run their agent once per turn share (TurnProcessRunner), run over the
// Hermes and the Pi connector with a scripted launcher: the wait for a run's session id, a run that
// ends before its registration, one turn per session at a time, interrupts (also of a follow-up
// still waiting for its session id), and launches that cannot be made.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "connectors/hermes/HermesConnectorFixture.hpp"
#include "connectors/pi/PiConnectorFixture.hpp"
#include "support/fakes/FakeTurnProcessLauncher.hpp"

namespace kestro {
namespace {

using ::kestro::testing::FakeTurnProcessLauncher;
using Launch = FakeTurnProcessLauncher::Launch;
using namespace std::chrono_literals;

// The Hermes connector and what its runs print.
class HermesTurns : public hermes::harness::HermesConnectorTest {
protected:
  static constexpr std::string_view program = "hermes";
  static constexpr std::string_view prefix = "hermes:";
  static constexpr std::string_view busyText = "这个会话还在跑，等这一轮结束再续聊";
  static constexpr TaskSource source = TaskSource::hermes;

  static std::string sessionLine(const std::string &id) {
    return R"({"type":"system","subtype":"init","session_id":")" + id + "\"}\n";
  }
  static std::string answerLine(const std::string &text) {
    return R"({"type":"result","text":")" + text + "\"}\n";
  }
  static std::string endedWithoutSessionId(int status) {
    return "hermes 退出了，没有拿到 session id：hermes 没有正常结束（退出码 " +
           std::to_string(status) + "）";
  }
  // The task id a start answers with: the bare session id.
  static std::string startedTaskId(const std::string &sessionId) { return sessionId; }
  // A follow-up of the session finds its folder in the connector's own entry.
  void continuable(const std::string &) {}
};

// The Pi connector and what its runs print.
class PiTurns : public pi::harness::PiConnectorTest {
protected:
  static constexpr std::string_view program = "pi";
  static constexpr std::string_view prefix = "pi:";
  static constexpr std::string_view busyText = "这个会话正在运行，等它这一轮结束再续聊";
  static constexpr TaskSource source = TaskSource::pi;

  static std::string sessionLine(const std::string &id) {
    return R"({"type":"session","version":3,"id":")" + id + R"(","cwd":"/x"})" + std::string("\n");
  }
  static std::string answerLine(const std::string &text) {
    return R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":")" +
           text + R"("}],"stopReason":"stop"}})" + std::string("\n");
  }
  static std::string endedWithoutSessionId(int status) {
    return "pi 退出了，没有拿到会话 id（退出码 " + std::to_string(status) + "）";
  }
  // The task id a start answers with: the phone task id.
  static std::string startedTaskId(const std::string &sessionId) { return "pi:" + sessionId; }
  // A follow-up of the session needs its session file.
  void continuable(const std::string &sessionId) {
    pi.write("--work-app--", sessionId,
             {pi::harness::headerLine(sessionId, project, "2026-01-02T03:04:05Z")},
             std::chrono::system_clock::now());
  }
};

template <typename Connector> class TurnProcessConnector : public Connector {
protected:
  TurnProcessConnector() { this->make(this->launcher); }

  std::string taskId(const std::string &sessionId) const {
    return std::string(Connector::prefix) + sessionId;
  }

  // Starts a session whose run reports `sessionId` and keeps running.
  std::shared_ptr<Launch> running(const std::string &sessionId) {
    return this->runningAfter(Connector::sessionLine(sessionId));
  }
};

using Connectors = ::testing::Types<HermesTurns, PiTurns>;
TYPED_TEST_SUITE(TurnProcessConnector, Connectors);

TYPED_TEST(TurnProcessConnector, ATurnRunsFromItsSessionIdToItsEnd) {
  const std::string program(TypeParam::program);
  this->tools = this->toolsConfiguration();
  this->environment["KESTRO_TASK_TOKEN"] = "stale";
  this->environment["KESTRO_TOOLS_URL"] = "http://127.0.0.1:1";
  auto pending = this->command(this->connector->start({this->project, "first prompt"}));
  auto launch = this->launched(1);
  // The task tools' variables come from this run's own injection, never from this program.
  const auto &env = launch->request.environment;
  const std::string token = env.at("KESTRO_TASK_TOKEN");
  EXPECT_NE(token, "stale");
  EXPECT_EQ(env.at("KESTRO_TOOLS_URL"), "http://127.0.0.1:9");
  EXPECT_TRUE(env.at("PATH").starts_with("/opt/" + program + "/bin:"));

  launch->output(TypeParam::sessionLine("s1"));
  ASSERT_TRUE(this->loop.runUntil([&] { return pending->done; }));
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{TypeParam::startedTaskId("s1"), true, true}));
  auto record = this->task("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, TaskStatus::running);
  EXPECT_EQ(record->origin, TaskOrigin::watch);
  EXPECT_EQ(record->projectName, "app");
  EXPECT_EQ(this->store->owner(this->taskId("s1")), TaskOwner::live);
  EXPECT_EQ(this->tokens->taskId(token), this->taskId("s1"));

  launch->output(TypeParam::answerLine("all done"));
  launch->exit(0);
  ASSERT_TRUE(this->loop.runUntil([&] { return this->runsFinished == 1; }));
  record = this->task("s1");
  EXPECT_EQ(record->status, TaskStatus::completed);
  EXPECT_EQ(record->lastMessage, "all done");
  EXPECT_EQ(this->store->owner(this->taskId("s1")), TaskOwner::observer);
}

TYPED_TEST(TurnProcessConnector, ARunWithoutASessionIdFailsTheCommandAndIsForgotten) {
  auto early = this->command(this->connector->start({this->project, "hi"}));
  this->launched(1)->exit(1);
  ASSERT_TRUE(this->loop.runUntil([&] { return early->done; }));
  EXPECT_EQ(early->errorText(), TypeParam::endedWithoutSessionId(1));

  auto silent = this->command(this->connector->start({this->project, "hi"}));
  auto launch = this->launched(2);
  ASSERT_TRUE(this->loop.awaitOnlyDeadlineIn(TurnProcessRunner::sessionIdWait));
  this->loop.clock->advance(TurnProcessRunner::sessionIdWait - 1s);
  this->settle();
  EXPECT_FALSE(silent->done);
  this->loop.clock->advance(1s);
  ASSERT_TRUE(this->loop.runUntil([&] { return silent->done; }));
  EXPECT_EQ(silent->errorText(), "等 " + std::string(TypeParam::program) + " 回应超时");
  EXPECT_EQ(launch->process->terminates, 1);

  // Its later end is ignored: no record, nothing finished.
  launch->output(TypeParam::sessionLine("late") + TypeParam::answerLine("x"));
  launch->exit(143);
  this->settle();
  EXPECT_FALSE(this->task("late"));
  EXPECT_EQ(this->runsFinished, 0);
}

TYPED_TEST(TurnProcessConnector, ALaunchThatCannotBeMadeLeavesNothingBehind) {
  const std::string program(TypeParam::program);
  this->binary.reset();
  auto noProgram = this->finished(this->connector->start({this->project, "hi"}));
  EXPECT_EQ(noProgram->errorText(), "本机没找到 " + program + " 可执行文件");

  this->binary = "/opt/" + program + "/bin/" + program;
  this->launcher->failure = "No such file or directory（2）";
  auto refused = this->finished(this->connector->start({this->project, "hi"}));
  EXPECT_EQ(refused->errorText(), "起不了 " + program + "：No such file or directory（2）");
  EXPECT_TRUE(this->launcher->launches.empty());
  EXPECT_TRUE(this->store->snapshot().tasks.empty());
}

TYPED_TEST(TurnProcessConnector, ARunThatEndsBeforeItIsRegisteredKeepsNoLiveClaim) {
  this->launcher->script = [](Launch &launch) {
    launch.output(TypeParam::sessionLine("quick") + TypeParam::answerLine("done already"));
    launch.exit(0);
  };
  auto pending = this->finished(this->connector->start({this->project, "hi"}));
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{TypeParam::startedTaskId("quick"), false, true}));
  EXPECT_EQ(this->task("quick")->status, TaskStatus::completed);
  EXPECT_EQ(this->task("quick")->lastMessage, "done already");
  EXPECT_EQ(this->runsFinished, 1);
  // Neither at once nor a second later: the command's caller owns the release.
  this->loop.clock->advance(2s);
  this->settle();
  EXPECT_EQ(this->store->owner(this->taskId("quick")), TaskOwner::live);
}

TYPED_TEST(TurnProcessConnector, OneTurnPerSessionAtATime) {
  auto first = this->running("s1");
  auto busy = this->finished(this->connector->followUp({this->taskId("s1"), "again"}));
  EXPECT_EQ(busy->errorText(), TypeParam::busyText);

  first->output(TypeParam::answerLine("one"));
  first->exit(0);
  ASSERT_TRUE(this->loop.runUntil([&] { return this->runsFinished == 1; }));
  EXPECT_EQ(this->store->owner(this->taskId("s1")), TaskOwner::observer);
  this->continuable("s1");
  auto next = this->command(this->connector->followUp({this->taskId("s1"), "again"}));
  auto launch = this->launched(2);
  // While it waits for its session id, a further follow-up is refused too.
  auto waiting = this->finished(this->connector->followUp({this->taskId("s1"), "more"}));
  EXPECT_EQ(waiting->errorText(), TypeParam::busyText);
  launch->output(TypeParam::sessionLine("s1"));
  ASSERT_TRUE(this->loop.runUntil([&] { return next->done; }));
  EXPECT_EQ(next->outcome, (ConnectorOutcome{TypeParam::startedTaskId("s1"), true, true}));
  EXPECT_EQ(this->task("s1")->status, TaskStatus::running);
  EXPECT_EQ(this->task("s1")->lastMessage, "one");
  EXPECT_EQ(this->store->owner(this->taskId("s1")), TaskOwner::live);
}

TYPED_TEST(TurnProcessConnector, AnInterruptedTurnStaysInterruptedWhenItsProcessEnds) {
  auto launch = this->running("s1");
  auto pending = this->finished(this->connector->interrupt(this->taskId("s1")));
  // The outcome names the task the phone knows.
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{this->taskId("s1"), true, true}));
  EXPECT_EQ(launch->process->interrupts, 1);
  EXPECT_EQ(this->task("s1")->status, TaskStatus::interrupted);

  launch->output(TypeParam::answerLine("half"));
  launch->exit(143);
  ASSERT_TRUE(this->loop.runUntil([&] { return this->runsFinished == 1; }));
  EXPECT_EQ(this->task("s1")->status, TaskStatus::interrupted);
  EXPECT_EQ(this->task("s1")->lastMessage, "half");

  auto again = this->finished(this->connector->interrupt(this->taskId("s1")));
  EXPECT_EQ(again->errorText(), "这个会话是在电脑上启动的，只能在电脑上中断");
}

// The phone started the follow-up, so it can stop it before the program has named its session:
// the starting program is ended, the task reads interrupted, and the follow-up ends as a turn that
// was stopped. A program that still names its session after the stop changes none of that.
TYPED_TEST(TurnProcessConnector, AFollowUpStoppedBeforeItsSessionIdEndsAsInterrupted) {
  auto first = this->running("s1");
  first->output(TypeParam::answerLine("one"));
  first->exit(0);
  ASSERT_TRUE(this->loop.runUntil([&] { return this->runsFinished == 1; }));
  this->continuable("s1");

  for (const bool namesItAfterTheStop : {false, true}) {
    SCOPED_TRACE(namesItAfterTheStop ? "names its session after the stop" : "never names it");
    const std::size_t launches = this->launcher->launches.size();
    const int finishedBefore = this->runsFinished;
    auto followUp = this->command(this->connector->followUp({this->taskId("s1"), "again"}));
    auto launch = this->launched(launches + 1);
    ASSERT_TRUE(launch);

    auto stopped = this->finished(this->connector->interrupt(this->taskId("s1")));
    ASSERT_TRUE(stopped->outcome) << stopped->errorText();
    EXPECT_EQ(stopped->outcome, (ConnectorOutcome{this->taskId("s1"), true, true}));
    EXPECT_EQ(launch->process->interrupts, 1);
    EXPECT_EQ(this->task("s1")->status, TaskStatus::interrupted);
    this->settle();
    EXPECT_FALSE(followUp->done);

    if (namesItAfterTheStop) {
      launch->output(TypeParam::sessionLine("s1"));
    }
    launch->exit(143);
    ASSERT_TRUE(this->loop.runUntil(
        [&] { return followUp->done && this->runsFinished == finishedBefore + 1; }));
    ASSERT_TRUE(followUp->outcome) << followUp->errorText();
    EXPECT_EQ(followUp->outcome->taskId, TypeParam::startedTaskId("s1"));
    EXPECT_EQ(this->task("s1")->status, TaskStatus::interrupted);
    EXPECT_EQ(this->launcher->launches.size(), launches + 1);

    // The turn is over: nothing is left to stop, and the session takes a further follow-up.
    auto again = this->finished(this->connector->interrupt(this->taskId("s1")));
    EXPECT_EQ(again->errorText(), "这个会话是在电脑上启动的，只能在电脑上中断");
  }
  auto next = this->command(this->connector->followUp({this->taskId("s1"), "more"}));
  this->launched(4)->output(TypeParam::sessionLine("s1"));
  ASSERT_TRUE(this->loop.runUntil([&] { return next->done; }));
  EXPECT_TRUE(next->outcome) << next->errorText();
  EXPECT_EQ(this->task("s1")->status, TaskStatus::running);
}

// A desktop session this connector never ran shows the stop of its follow-up in its stored record.
TYPED_TEST(TurnProcessConnector, AStoppedFollowUpOfADesktopSessionMarksItsStoredRecord) {
  TaskRecord desktop;
  desktop.id = this->taskId("desk");
  desktop.source = TypeParam::source;
  desktop.title = "desktop title";
  desktop.projectPath = this->project;
  desktop.status = TaskStatus::completed;
  desktop.origin = TaskOrigin::desktop;
  desktop.startedAt = desktop.updatedAt = "2024-01-01T00:00:00Z";
  this->store->reconcile(TypeParam::source, {desktop}, {});
  this->continuable("desk");

  auto followUp = this->command(this->connector->followUp({this->taskId("desk"), "go on"}));
  auto launch = this->launched(1);
  ASSERT_TRUE(launch);
  auto stopped = this->finished(this->connector->interrupt(this->taskId("desk")));
  ASSERT_TRUE(stopped->outcome) << stopped->errorText();
  EXPECT_EQ(launch->process->interrupts, 1);
  auto record = this->task("desk");
  EXPECT_EQ(record->status, TaskStatus::interrupted);
  EXPECT_EQ(record->origin, TaskOrigin::desktop);
  EXPECT_EQ(record->title, "desktop title");

  launch->exit(143);
  ASSERT_TRUE(this->loop.runUntil([&] { return followUp->done; }));
  ASSERT_TRUE(followUp->outcome) << followUp->errorText();
  EXPECT_EQ(this->task("desk")->status, TaskStatus::interrupted);
  EXPECT_EQ(this->task("desk")->title, "desktop title");
}

} // namespace
} // namespace kestro
