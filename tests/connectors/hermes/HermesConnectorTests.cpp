/*
 * Drives the connector with scripted launches in place of processes, so that a test decides what a
 * run prints, when it exits and how far the clock moves. The usual path is to start a command in
 * the background, take the launch it caused, feed it the line that names the session, and only
 * then wait for the command, which cannot succeed before that line. Commands that are refused
 * cause no launch and can be awaited at once. Results are read from the command's outcome, the
 * task store and the connector's own session list. Launches are numbered from 1 within a test, so
 * a follow-up after one start is launch 2.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/hermes/HermesConnectorFixture.hpp"
#include "connectors/hermes/HermesStateFixture.hpp"
#include "connectors/hermes/HermesStateReader.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/fakes/FakeTurnProcessLauncher.hpp"

namespace kestro::hermes {
namespace {

using ::kestro::testing::FakeTurnProcessLauncher;
using Launch = FakeTurnProcessLauncher::Launch;
using namespace std::chrono_literals;

// Builds the line with which a run names its session; initLine("s1") gives
// {"type":"system","subtype":"init","session_id":"s1"} and a newline. The id is pasted in without
// escaping, so it must hold no quotes or backslashes.
std::string initLine(const std::string &sessionId) {
  return R"({"type":"system","subtype":"init","session_id":")" + sessionId + "\"}\n";
}
// The text is pasted in unescaped here too, so it must already be valid inside a JSON string.
std::string resultLine(const std::string &text) {
  return R"({"type":"result","text":")" + text + "\"}\n";
}

class HermesConnectorScripted : public harness::HermesConnectorTest {
protected:
  // Builds a connector for which every folder is readable. Tests that need another answer from the
  // folder probe call make again, which replaces this connector.
  HermesConnectorScripted() { make(launcher); }

  // Starts a session whose run reports `sessionId` and keeps running.
  std::shared_ptr<Launch> running(const std::string &sessionId) {
    return runningAfter(initLine(sessionId));
  }
};

TEST_F(HermesConnectorScripted, ARunGetsItsCommandLineAndTheToolsInstructions) {
  tools = toolsConfiguration();
  auto pending = command(connector->start({project, "  explain\n the  code "}));
  auto launch = launched(1);
  EXPECT_EQ(launch->request.executable, "/opt/hermes/bin/hermes");
  // The whole list is compared, so the prompt's absence from the arguments is checked along with
  // the options.
  EXPECT_EQ(launch->request.arguments,
            (std::vector<std::string>{"chat", "--format", "stream-json", "--in=" + project}));
  // The prompt goes in a file, unchanged.
  EXPECT_EQ(launch->request.inputFile,
            (TurnLaunchRequest::InputFile{"--query-file", "  explain\n the  code "}));
  EXPECT_EQ(launch->request.standardInput, std::nullopt);
  EXPECT_EQ(launch->request.workingDirectory, project);
  const auto &env = launch->request.environment;
  // The token is not known in advance, so the expected instructions are built from the one the
  // launch received. If it is missing, at() throws and the test fails.
  const AgentToolsInjection injection{*tools, env.at("KESTRO_TASK_TOKEN")};
  EXPECT_EQ(env.at("HERMES_EPHEMERAL_SYSTEM_PROMPT"), injection.cliOnlyInstructions());

  launch->output(initLine("s1"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  // The title is a tidied copy of the prompt: outer spaces are dropped and each run of whitespace,
  // the line break included, becomes one space. The input file above keeps the original.
  EXPECT_EQ(task("s1")->title, "explain the code");
  // The run exits with 0 but printed no result line, so the session counts as failed: a clean exit
  // code alone does not make a turn complete.
  launch->exit(0);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  EXPECT_EQ(connector->session("s1")->status, TaskStatus::failed);
}

TEST_F(HermesConnectorScripted, RefusesBeforeLaunchingWhatItCannotRun) {
  make(launcher, {{"/missing/folder", DirectoryProbe::Access::missing}});
  tools = toolsConfiguration();
  auto withImage = finished(connector->start({project, "look", {"/tmp/a.png"}}));
  EXPECT_EQ(withImage->errorText(), "这个 Agent 暂不支持发图");
  // Tools are configured, so a run that got as far as its launch would have been given a token. A
  // count of zero shows that the refusal comes before one is issued.
  EXPECT_EQ(tokens->tokenCount(), 0u);

  auto approval =
      finished(connector->approve({"hermes:s", "r", Command::Approve::Decision::allow}));
  EXPECT_EQ(approval->errorText(), "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 "
                                   "approvals.single_query_mode 处理，请在电脑上操作");

  // A missing program is reported before a bad folder.
  binary.reset();
  // Both the program and the folder are missing here, so the error text tells which check comes
  // first.
  auto noProgram = finished(connector->start({"/missing/folder", "hi"}));
  EXPECT_EQ(noProgram->errorText(), "本机没找到 hermes 可执行文件");
  auto error = ::kestro::testing::errorAs<ConnectorError>(noProgram->error);
  EXPECT_EQ(error->failureDiagnosis(), FailureDiagnosis::agentNotInstalled());

  EXPECT_TRUE(launcher->launches.empty());
}

TEST_F(HermesConnectorScripted, AFolderTheProbeRejectsIsReportedWithItsDiagnosis) {
  make(launcher, {{"/gone", DirectoryProbe::Access::missing}});
  // The fixture's program path is set in this test, so the start gets past that check and fails on
  // the folder.
  auto pending = finished(connector->start({"/gone", "hi"}));
  EXPECT_EQ(pending->errorText(), "项目目录不存在：/gone");
  EXPECT_TRUE(launcher->launches.empty());
}

TEST_F(HermesConnectorScripted, AFollowUpResumesTheSessionAndKeepsItsEntry) {
  auto first = running("s1");
  first->exit(0);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  auto next = command(connector->followUp({"hermes:s1", "again"}));
  auto launch = launched(2);
  // The id after the equals sign is the bare session id, without the "hermes:" prefix that the
  // follow-up was given.
  EXPECT_EQ(launch->request.arguments.back(), "--resume=s1");
  launch->output(initLine("s1"));
  ASSERT_TRUE(loop.runUntil([&] { return next->done; }));
  EXPECT_EQ(next->outcome, (ConnectorOutcome{"s1", true, true}));
  // The entry keeps the first turn's title and start.
  EXPECT_EQ(task("s1")->title, "first prompt");
}

TEST_F(HermesConnectorScripted, AResumeAnsweredWithANewSessionIdRegistersTheNewSession) {
  auto first = running("old");
  first->output(resultLine("first answer"));
  first->exit(0);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  // A copy of the whole record, compared at the end to show that the branch changes nothing in the
  // old session's entry.
  const auto before = task("old");
  // Moves the clock so that the two sessions' start times differ; otherwise a start time wrongly
  // taken over from the old entry would pass the check below.
  loop.clock->advance(5s);

  auto pending = command(connector->followUp({"hermes:old", "branch off"}));
  launched(2)->output(initLine("new"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  EXPECT_EQ(pending->outcome, (ConnectorOutcome{"new", true, true}));
  auto fresh = task("new");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->origin, TaskOrigin::watch);
  EXPECT_EQ(fresh->title, "branch off");
  EXPECT_EQ(fresh->startedAt, ProtocolJSON::timestamp(loop.clock->wallNow()));
  // The old session did have an answer, so an empty last message shows that it was not carried
  // over.
  EXPECT_EQ(fresh->lastMessage, std::nullopt);
  EXPECT_EQ(task("old"), before);
}

TEST_F(HermesConnectorScripted, AnInterruptedTurnWithoutAnswerShowsHowHermesEnded) {
  auto launch = running("s1");
  auto pending = finished(connector->interrupt("hermes:s1"));
  ASSERT_TRUE(pending->outcome) << pending->errorText();
  // The run exits without having printed a result. With no answer to show, the description of how
  // it ended becomes the last message, while the status stays interrupted.
  launch->exit(143);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  EXPECT_EQ(task("s1")->status, TaskStatus::interrupted);
  EXPECT_EQ(task("s1")->lastMessage, "hermes 没有正常结束（退出码 143）");
}

TEST_F(HermesConnectorScripted, FollowsUpDesktopSessionsInTheFolderStateDBRecords) {
  std::filesystem::create_directories(home.path() / ".hermes");
  {
    // The inner scope closes this connection before the connector looks for the sessions' folders.
    SQLiteDatabase state((home.path() / ".hermes" / "state.db").string(), false);
    state.execute("CREATE TABLE sessions (id TEXT, cwd TEXT, started_at REAL)");
    state.query("INSERT INTO sessions VALUES ('desk', ?, 1), ('nocwd', NULL, 1)",
                {SQLiteValue::text(project)});
  }
  TaskRecord desktop;
  desktop.id = "hermes:desk";
  desktop.source = TaskSource::hermes;
  desktop.title = "desktop title";
  // Differs on purpose from the folder in state.db, so the launch's working directory shows which
  // of the two is used.
  desktop.projectPath = "/elsewhere";
  desktop.status = TaskStatus::running;
  desktop.origin = TaskOrigin::desktop;
  desktop.lastMessage = "earlier answer";
  desktop.startedAt = "2024-01-01T00:00:00Z";
  desktop.updatedAt = "2024-01-01T00:00:00Z";
  store->reconcile(TaskSource::hermes, {desktop}, {});

  auto busy = finished(connector->followUp({"hermes:desk", "continue"}));
  EXPECT_EQ(busy->errorText(), "这个会话正在电脑上运行，等它停下再续聊");

  // The same entry, reported again as completed, lifts the refusal. The refused attempt launched
  // nothing, so the next launch is still the first.
  desktop.status = TaskStatus::completed;
  store->reconcile(TaskSource::hermes, {desktop}, {});
  auto pending = command(connector->followUp({"hermes:desk", "continue"}));
  auto launch = launched(1);
  EXPECT_EQ(launch->request.workingDirectory, project);
  launch->output(initLine("desk"));
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  // The follow-up changes the status and corrects the project path to the folder it ran in. Title,
  // origin, last message and start time stay as the desktop entry had them.
  auto record = task("desk");
  EXPECT_EQ(record->status, TaskStatus::running);
  EXPECT_EQ(record->title, "desktop title");
  EXPECT_EQ(record->origin, TaskOrigin::desktop);
  EXPECT_EQ(record->lastMessage, "earlier answer");
  EXPECT_EQ(record->startedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(record->projectPath, project);

  // A row without a folder runs in the user's home folder.
  auto homeRun = command(connector->followUp({"hermes:nocwd", "hi"}));
  // This session was never put in the store; its row in state.db is enough to follow it up.
  EXPECT_EQ(launched(2)->request.workingDirectory, HermesStateReader::homeDirectory());
  // Ends the run before it names a session, so the command finishes and is not left pending. Index
  // 1 is the launch that launched(2) returned.
  launcher->launches[1]->exit(1);
  ASSERT_TRUE(loop.runUntil([&] { return homeRun->done; }));

  // Unknown everywhere, twice: the refusal leaves nothing behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto unknown = finished(connector->followUp({"hermes:ghost", "hi"}));
    EXPECT_EQ(unknown->errorText(), "找不到这个 Hermes 会话的项目目录");
  }
  auto foreign = finished(connector->followUp({"pi:abc", "hi"}));
  EXPECT_EQ(foreign->errorText(), "任务 id 不属于 hermes：pi:abc");
}

TEST_F(HermesConnectorScripted, KeepsAtMost200IdleSessions) {
  // Started before the script below is set, so this run does not exit; it is both the oldest
  // session and the only one still running.
  running("long-runner");
  auto counter = std::make_shared<int>(0);
  // Answers each later launch at once with the next id, s1 to s200, and a clean exit. The counter
  // is shared, so copies of the function go on counting together.
  launcher->script = [counter](Launch &launch) {
    launch.output(initLine("s" + std::to_string(++*counter)));
    launch.exit(0);
  };
  for (int i = 0; i < 200; ++i) {
    // Gives each session a time of its own, so that it is clear which idle one is the oldest.
    loop.clock->advance(1s);
    finished(connector->start({project, "turn"}));
  }
  // Of the 201 sessions started, 200 remain: long-runner and s2 to s200. The running session thus
  // takes up one of the places.
  EXPECT_EQ(connector->sessionCount(), 200u);
  // The running session stays; the oldest idle one went.
  EXPECT_TRUE(connector->session("long-runner"));
  EXPECT_FALSE(connector->session("s1"));
  EXPECT_TRUE(connector->session("s2"));
  EXPECT_TRUE(connector->session("s200"));
}

} // namespace
} // namespace kestro::hermes
