#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/pi/PiConnectorFixture.hpp"
#include "protocol/ProtocolJSON.hpp"
#include "support/fakes/FakeTurnProcessLauncher.hpp"

namespace kestro::pi {
namespace {

using harness::headerLine;
using ::kestro::testing::FakeTurnProcessLauncher;
using Launch = FakeTurnProcessLauncher::Launch;
using namespace std::chrono_literals;

std::string sessionLine(const std::string &id) {
  return R"({"type":"session","version":3,"id":")" + id +
         R"(","cwd":"/x"})"
         "\n";
}
std::string answerLine(const std::string &text, const std::string &stopReason = "stop",
                       const std::string &extra = "") {
  return R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":")" +
         text + R"("}],"stopReason":")" + stopReason + "\"" + extra + "}}\n";
}

class PiConnectorScripted : public harness::PiConnectorTest {
protected:
  PiConnectorScripted() { make(launcher); }

  std::shared_ptr<Launch> launched(std::size_t count) {
    EXPECT_TRUE(loop.runUntil([&] { return launcher->launches.size() >= count; }));
    return launcher->launches.size() >= count ? launcher->launches[count - 1] : nullptr;
  }

  // Starts a session whose run reports `sessionID` and keeps running.
  std::shared_ptr<Launch> running(const std::string &sessionID) {
    auto pending = command(connector->start(project, "first prompt"));
    auto launch = launched(launcher->launches.size() + 1);
    launch->output(sessionLine(sessionID));
    EXPECT_TRUE(loop.runUntil([&] { return pending->done; }));
    EXPECT_TRUE(pending->outcome) << pending->errorText();
    return launch;
  }

  // A session file for `sessionID` whose header names the project folder.
  std::filesystem::path sessionFile(const std::string &sessionID, const std::string &header = {}) {
    return pi.write(
        "--work-app--", sessionID,
        {header.empty() ? headerLine(sessionID, project, "2026-01-02T03:04:05Z") : header},
        std::chrono::system_clock::now());
  }

  std::shared_ptr<FakeTurnProcessLauncher> launcher = std::make_shared<FakeTurnProcessLauncher>();
};

TEST_F(PiConnectorScripted, ATurnRunsFromItsSessionLineToItsEnd) {
  tools = toolsConfiguration();
  environment["KESTRO_TASK_TOKEN"] = "stale";
  auto pending = command(connector->start(project, "-x  explain\nit"));
  auto launch = launched(1);
  EXPECT_EQ(launch->request.executable, "/opt/pi/bin/pi");
  EXPECT_EQ(launch->request.workingDirectory, project);
  const auto &env = launch->request.environment;
  ASSERT_TRUE(env.contains("KESTRO_TASK_TOKEN"));
  const std::string token = env.at("KESTRO_TASK_TOKEN");
  EXPECT_NE(token, "stale");
  const AgentToolsInjection injection{*tools, token};
  EXPECT_EQ(launch->request.arguments,
            (std::vector<std::string>{"--mode", "json", "--append-system-prompt",
                                      injection.cliOnlyInstructions(), " -x  explain\nit"}));
  EXPECT_TRUE(env.at("PATH").starts_with("/opt/pi/bin:"));

  launch->output(sessionLine("s1"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{"pi:s1", true, true}));
  auto record = task("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, TaskStatus::running);
  EXPECT_EQ(record->origin, TaskOrigin::watch);
  EXPECT_EQ(record->title, "-x explain it");
  EXPECT_EQ(record->projectName, "app");
  EXPECT_EQ(store->owner("pi:s1"), TaskOwner::live);
  EXPECT_EQ(tokens->taskId(token), "pi:s1");

  launch->output(answerLine("all done"));
  launch->exit(0);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  record = task("s1");
  EXPECT_EQ(record->status, TaskStatus::completed);
  EXPECT_EQ(record->lastMessage, "all done");
  EXPECT_EQ(store->owner("pi:s1"), TaskOwner::observer);
}

TEST_F(PiConnectorScripted, RefusesBeforeLaunchingWhatItCannotRun) {
  make(launcher, {{"/denied", DirectoryProbe::Access::denied}});
  tools = toolsConfiguration();
  auto withImage = finished(connector->start(project, "look", {"/tmp/a.png"}));
  EXPECT_EQ(withImage->errorText(), "这个 Agent 暂不支持发图");
  EXPECT_EQ(tokens->tokenCount(), 0u);

  auto approval = finished(connector->approve("pi:s", "r", Command::Approve::Decision::allow));
  EXPECT_EQ(approval->errorText(), "Pi 没有审批机制，工具调用不需要批准");

  const struct {
    std::string folder;
    std::string expected;
  } folders[] = {
      {"", "项目目录不存在："},
      {"/denied", "Kestro 没有权限读取项目目录：/denied"},
      {project + "/missing", "项目目录不存在：" + project + "/missing"},
  };
  for (const auto &scenario : folders) {
    auto refused = finished(connector->start(scenario.folder, "hi"));
    EXPECT_EQ(refused->errorText(), scenario.expected) << scenario.folder;
  }

  binary.reset();
  auto noProgram = finished(connector->start(project, "hi"));
  EXPECT_EQ(noProgram->errorText(), "本机没找到 pi 可执行文件");

  binary = "/opt/pi/bin/pi";
  launcher->failure = "No such file or directory（2）";
  auto refused = finished(connector->start(project, "hi"));
  EXPECT_EQ(refused->errorText(), "起不了 pi：No such file or directory（2）");
  EXPECT_TRUE(launcher->launches.empty());
  EXPECT_TRUE(store->snapshot().tasks.empty());
}

TEST_F(PiConnectorScripted, ARunWithoutASessionIDFailsTheCommand) {
  auto early = command(connector->start(project, "hi"));
  launched(1)->exit(1);
  ASSERT_TRUE(loop.runUntil([&] { return early->done; }));
  EXPECT_EQ(early->errorText(), "pi 退出了，没有拿到会话 id（退出码 1）");

  auto silent = command(connector->start(project, "hi"));
  auto launch = launched(2);
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(PiConnector::sessionIDWait));
  loop.clock->advance(PiConnector::sessionIDWait - 1s);
  settle();
  EXPECT_FALSE(silent->done);
  loop.clock->advance(1s);
  ASSERT_TRUE(loop.runUntil([&] { return silent->done; }));
  EXPECT_EQ(silent->errorText(), "等 pi 回应超时");
  EXPECT_EQ(launch->process->terminates, 1);
  // Its later end is ignored.
  launch->output(sessionLine("late") + answerLine("x"));
  launch->exit(143);
  settle();
  EXPECT_FALSE(task("late"));
  EXPECT_EQ(runsFinished, 0);
}

TEST_F(PiConnectorScripted, TheRunsEndDecidesTheRecord) {
  const struct {
    const char *name;
    std::string output;
    std::int32_t exit;
    TaskStatus status;
    std::optional<std::string> lastMessage;
  } cases[] = {
      {"answered", answerLine("done"), 0, TaskStatus::completed, "done"},
      {"error answer", answerLine("", "error", R"(,"errorMessage":"400 bad key")"), 0,
       TaskStatus::failed, "400 bad key"},
      {"error after text", answerLine("partial", "error", R"(,"errorMessage":"boom")"), 0,
       TaskStatus::failed, "partial"},
      {"aborted", answerLine("", "aborted"), 0, TaskStatus::interrupted, std::nullopt},
      {"crashed", "", 1, TaskStatus::failed, std::nullopt},
      {"settled, then a bad exit", answerLine("fine") + "{\"type\":\"agent_settled\"}\n", 9,
       TaskStatus::completed, "fine"},
  };
  int number = 0;
  for (const auto &scenario : cases) {
    const std::string id = "s" + std::to_string(++number);
    auto launch = running(id);
    launch->output(scenario.output);
    launch->exit(scenario.exit);
    ASSERT_TRUE(loop.runUntil([&] { return runsFinished == number; })) << scenario.name;
    auto record = task(id);
    EXPECT_EQ(record->status, scenario.status) << scenario.name;
    EXPECT_EQ(record->lastMessage, scenario.lastMessage) << scenario.name;
  }
}

TEST_F(PiConnectorScripted, ARunThatEndsBeforeItIsRegisteredKeepsNoLiveClaim) {
  launcher->script = [](Launch &launch) {
    launch.output(sessionLine("quick") + answerLine("done already"));
    launch.exit(0);
  };
  auto pending = finished(connector->start(project, "hi"));
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{"pi:quick", false, true}));
  EXPECT_EQ(task("quick")->status, TaskStatus::completed);
  EXPECT_EQ(task("quick")->lastMessage, "done already");
  EXPECT_EQ(runsFinished, 1);
  loop.clock->advance(2s);
  settle();
  EXPECT_EQ(store->owner("pi:quick"), TaskOwner::live);
}

TEST_F(PiConnectorScripted, FollowsUpOneTurnAtATimeInTheSessionsFile) {
  tools = toolsConfiguration();
  auto first = running("s1");
  const std::string token = first->request.environment.at("KESTRO_TASK_TOKEN");
  const auto file = sessionFile("s1");
  auto busy = finished(connector->followUp("pi:s1", "again"));
  EXPECT_EQ(busy->errorText(), "这个会话正在运行，等它这一轮结束再续聊");

  first->output(answerLine("one"));
  first->exit(0);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  loop.clock->advance(5s);
  auto pending = command(connector->followUp("pi:s1", "@again"));
  auto launch = launched(2);
  const AgentToolsInjection injection{*tools, token};
  EXPECT_EQ(launch->request.arguments,
            (std::vector<std::string>{"--mode", "json", "--session", file.string(),
                                      "--append-system-prompt", injection.cliOnlyInstructions(),
                                      " @again"}));
  // The task keeps its token.
  EXPECT_EQ(launch->request.environment.at("KESTRO_TASK_TOKEN"), token);
  EXPECT_EQ(launch->request.workingDirectory, project);
  auto second = finished(connector->followUp("pi:s1", "more"));
  EXPECT_EQ(second->errorText(), "这个会话正在运行，等它这一轮结束再续聊");

  launch->output(sessionLine("s1"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{"pi:s1", true, true}));
  auto record = task("s1");
  EXPECT_EQ(record->status, TaskStatus::running);
  EXPECT_EQ(record->title, "first prompt");
  EXPECT_EQ(record->lastMessage, "one");
  EXPECT_EQ(record->updatedAt, ProtocolJSON::timestamp(loop.clock->wallNow()));
}

TEST_F(PiConnectorScripted, FollowUpsOfSessionsItDidNotRun) {
  TaskRecord desktop;
  desktop.id = "pi:desk";
  desktop.source = TaskSource::pi;
  desktop.title = "desktop title";
  desktop.projectPath = project;
  desktop.status = TaskStatus::running;
  desktop.origin = TaskOrigin::desktop;
  desktop.startedAt = "2024-01-01T00:00:00Z";
  desktop.updatedAt = "2024-01-01T00:00:00Z";
  store->reconcile(TaskSource::pi, {desktop}, {});
  sessionFile("desk");
  auto busy = finished(connector->followUp("pi:desk", "continue"));
  EXPECT_EQ(busy->errorText(), "这个会话正在电脑上运行，等它停下再续聊");

  // Not in the store: a new record dated from the file's header, titled after the prompt (which
  // may leave it empty).
  sessionFile("fresh");
  auto pending = command(connector->followUp("pi:fresh", "   "));
  launched(1)->output(sessionLine("fresh"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  auto record = task("fresh");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "");
  EXPECT_EQ(record->origin, TaskOrigin::watch);
  EXPECT_EQ(record->startedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(record->projectPath, project);

  auto unknown = finished(connector->followUp("pi:ghost", "hi"));
  EXPECT_EQ(unknown->errorText(), "找不到这个 Pi 会话的记录文件");
  sessionFile("broken", R"({"type":"session","id":"broken"})");
  auto broken = finished(connector->followUp("pi:broken", "hi"));
  EXPECT_EQ(broken->errorText(), "这个 Pi 会话的记录文件认不出来");
  sessionFile("gone", headerLine("gone", project + "/deleted"));
  auto gone = finished(connector->followUp("pi:gone", "hi"));
  EXPECT_EQ(gone->errorText(), "项目目录不存在：" + project + "/deleted");
  auto foreign = finished(connector->followUp("hermes:abc", "hi"));
  EXPECT_EQ(foreign->errorText(), "任务 id 不属于 pi：hermes:abc");
  // Every refusal left the session free for a later follow-up.
  EXPECT_EQ(launcher->launches.size(), 1u);
}

TEST_F(PiConnectorScripted, AnInterruptedTurnStaysInterruptedWhenItsProcessEnds) {
  auto launch = running("s1");
  auto pending = finished(connector->interrupt("pi:s1"));
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{"pi:s1", true, true}));
  EXPECT_EQ(launch->process->interrupts, 1);
  EXPECT_EQ(task("s1")->status, TaskStatus::interrupted);

  launch->output(answerLine("half"));
  launch->exit(143);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  EXPECT_EQ(task("s1")->status, TaskStatus::interrupted);
  EXPECT_EQ(task("s1")->lastMessage, "half");

  auto again = finished(connector->interrupt("pi:s1"));
  EXPECT_EQ(again->errorText(), "这个会话是在电脑上启动的，只能在电脑上中断");

  // Stopping the connector ends every run and marks its session interrupted.
  auto other = running("s2");
  connector->stop();
  EXPECT_EQ(other->process->terminates, 1);
  other->exit(143);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 2; }));
  EXPECT_EQ(task("s2")->status, TaskStatus::interrupted);
}

} // namespace
} // namespace kestro::pi
