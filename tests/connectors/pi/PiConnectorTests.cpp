/*
 * Drives the Pi connector through a scripted launcher and checks what it launches, what it refuses
 * and which task records end up in the store. A test issues a command, takes the resulting launch
 * by its number, then plays the process by feeding it JSON lines and an exit code. Commands and
 * runs progress on the fixture's loop, so a test waits for a command or a finished run before it
 * reads the outcome or the record that depends on it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/pi/PiConnectorFixture.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/fakes/FakeTurnProcessLauncher.hpp"

namespace kestro::pi {
namespace {

using harness::headerLine;
using ::kestro::testing::FakeTurnProcessLauncher;
using Launch = FakeTurnProcessLauncher::Launch;
using namespace std::chrono_literals;

// The id is spliced in without escaping, so it must need none in JSON. The trailing line feed
// matters: the stream reader holds a line back until it is complete.
std::string sessionLine(const std::string &id) {
  return R"({"type":"session","version":3,"id":")" + id +
         R"(","cwd":"/x"})"
         "\n";
}
// `extra` lands inside the message object, right after the closing quote of stopReason, so it must
// begin with a comma, as in ,"errorMessage":"boom". The two braces at the end close the message,
// then the event.
std::string answerLine(const std::string &text, const std::string &stopReason = "stop",
                       const std::string &extra = "") {
  return R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":")" +
         text + R"("}],"stopReason":")" + stopReason + "\"" + extra + "}}\n";
}

class PiConnectorScripted : public harness::PiConnectorTest {
protected:
  // Tests assign `tools` after this has built the connector and still expect the instructions in
  // the next launch, so the setting has to be looked up per command. A test that needs folder
  // answers calls make again to replace this connector.
  PiConnectorScripted() { make(launcher); }

  // Starts a session whose run reports `sessionId` and keeps running.
  std::shared_ptr<Launch> running(const std::string &sessionId) {
    return runningAfter(sessionLine(sessionId));
  }

  // A session file for `sessionId` whose header names the project folder.
  std::filesystem::path sessionFile(const std::string &sessionId, const std::string &header = {}) {
    // An empty `header` selects the default one, whose fixed time is what a record made from this
    // file must show as its start. Tests pass their own header to leave out the folder or to name
    // a deleted one.
    return pi.write(
        "--work-app--", sessionId,
        {header.empty() ? headerLine(sessionId, project, "2026-01-02T03:04:05Z") : header},
        std::chrono::system_clock::now());
  }
};

TEST_F(PiConnectorScripted, ARunGetsItsCommandLineWithTheToolsInstructions) {
  tools = toolsConfiguration();
  // The prompt starts like an option and holds two spaces and a line feed. It must reach standard
  // input unchanged, while the title turns each run of whitespace into one space: "-x explain it".
  auto pending = command(connector->start({project, "-x  explain\nit"}));
  auto launch = launched(1);
  EXPECT_EQ(launch->request.executable, "/opt/pi/bin/pi");
  EXPECT_EQ(launch->request.workingDirectory, project);
  // The test cannot know the token beforehand, so the expected instructions are rebuilt from the
  // one in the launch's environment.
  const AgentToolsInjection injection{*tools, launch->request.environment.at("KESTRO_TASK_TOKEN")};
  EXPECT_EQ(launch->request.arguments,
            (std::vector<std::string>{"--mode", "json", "--append-system-prompt",
                                      injection.cliOnlyInstructions()}));
  // The prompt goes in on standard input, as given.
  EXPECT_EQ(launch->request.standardInput, "-x  explain\nit");

  // The start command stays pending until the run reports its session id, which also becomes the
  // id of the task.
  launch->output(sessionLine("s1"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  EXPECT_EQ(task("s1")->title, "-x explain it");
}

TEST_F(PiConnectorScripted, RefusesBeforeLaunchingWhatItCannotRun) {
  make(launcher, {{"/denied", DirectoryProbe::Access::denied}});
  tools = toolsConfiguration();
  auto withImage = finished(connector->start({project, "look", {"/tmp/a.png"}}));
  EXPECT_EQ(withImage->errorText(), "这个 Agent 暂不支持发图");
  // Tools are configured, so a token could have been issued; the refusal has to come first,
  // leaving none behind.
  EXPECT_EQ(tokens->tokenCount(), 0u);

  auto approval = finished(connector->approve({"pi:s", "r", Command::Approve::Decision::allow}));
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
    auto refused = finished(connector->start({scenario.folder, "hi"}));
    EXPECT_EQ(refused->errorText(), scenario.expected) << scenario.folder;
  }
  EXPECT_TRUE(launcher->launches.empty());
  EXPECT_TRUE(store->snapshot().tasks.empty());
}

TEST_F(PiConnectorScripted, TheRunsEndDecidesTheRecord) {
  // An error stop reason fails the run even when the exit code is 0. Text from the assistant takes
  // precedence over errorMessage, hence "partial" and not "boom". Once agent_settled has arrived
  // the result stands, so exit code 9 no longer matters.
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
    // The scenarios share one store and one counter: a new id per scenario keeps the records
    // apart, and runsFinished grows by one each time.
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

TEST_F(PiConnectorScripted, AFollowUpContinuesTheSessionsFileWithItsToken) {
  tools = toolsConfiguration();
  auto first = running("s1");
  const std::string token = first->request.environment.at("KESTRO_TASK_TOKEN");
  // The scripted process writes no session file, so the test supplies the one the follow-up has to
  // find.
  const auto file = sessionFile("s1");

  first->output(answerLine("one"));
  first->exit(0);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  // Moves the clock so that updatedAt below can only match if the follow-up set it again.
  loop.clock->advance(5s);
  auto pending = command(connector->followUp({"pi:s1", "@again"}));
  auto launch = launched(2);
  const AgentToolsInjection injection{*tools, token};
  EXPECT_EQ(launch->request.arguments,
            (std::vector<std::string>{"--mode", "json", "--session", file.string(),
                                      "--append-system-prompt", injection.cliOnlyInstructions()}));
  EXPECT_EQ(launch->request.standardInput, "@again");
  // The task keeps its token.
  EXPECT_EQ(launch->request.environment.at("KESTRO_TASK_TOKEN"), token);
  EXPECT_EQ(launch->request.workingDirectory, project);

  launch->output(sessionLine("s1"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{"pi:s1", true, true}));
  // The record is running again, but keeps the first run's title and last message until the new
  // run says something.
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
  // With the file in place, the refusal comes from the stored running record and not from a
  // missing file.
  sessionFile("desk");
  auto busy = finished(connector->followUp({"pi:desk", "continue"}));
  EXPECT_EQ(busy->errorText(), "这个会话正在电脑上运行，等它停下再续聊");

  // Not in the store: a new record dated from the file's header, titled after the prompt (which
  // may leave it empty).
  sessionFile("fresh");
  auto pending = command(connector->followUp({"pi:fresh", "   "}));
  launched(1)->output(sessionLine("fresh"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  auto record = task("fresh");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "");
  EXPECT_EQ(record->origin, TaskOrigin::watch);
  EXPECT_EQ(record->startedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(record->projectPath, project);

  auto unknown = finished(connector->followUp({"pi:ghost", "hi"}));
  EXPECT_EQ(unknown->errorText(), "找不到这个 Pi 会话的记录文件");
  // This header has an id but no cwd, so it names no folder to run in.
  sessionFile("broken", R"({"type":"session","id":"broken"})");
  auto broken = finished(connector->followUp({"pi:broken", "hi"}));
  EXPECT_EQ(broken->errorText(), "这个 Pi 会话的记录文件认不出来");
  sessionFile("gone", headerLine("gone", project + "/deleted"));
  auto gone = finished(connector->followUp({"pi:gone", "hi"}));
  EXPECT_EQ(gone->errorText(), "项目目录不存在：" + project + "/deleted");
  auto foreign = finished(connector->followUp({"hermes:abc", "hi"}));
  EXPECT_EQ(foreign->errorText(), "任务 id 不属于 pi：hermes:abc");
  // Every refusal left the session free for a later follow-up.
  EXPECT_EQ(launcher->launches.size(), 1u);
}

TEST_F(PiConnectorScripted, StopEndsEveryRunAndMarksItsSessionInterrupted) {
  auto other = running("s2");
  // This run never reports a session id, so it has no record and its failure can only surface
  // through the pending command.
  auto waiting = command(connector->start({project, "no session yet"}));
  auto silent = launched(2);
  connector->stop();
  EXPECT_EQ(other->process->terminates, 1);
  EXPECT_EQ(silent->process->terminates, 1);
  other->exit(143);
  silent->exit(143);
  // Only the run with a session is awaited through runsFinished; the other one is awaited through
  // its command.
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1 && waiting->done; }));
  // A non-zero exit alone would give failed; having been stopped makes it interrupted.
  EXPECT_EQ(task("s2")->status, TaskStatus::interrupted);
  EXPECT_EQ(waiting->errorText(), "pi 退出了，没有拿到会话 id（退出码 143）");
}

} // namespace
} // namespace kestro::pi
