// The Hermes connector running the fake `hermes` as a real child process: the command line as
// Hermes' own parser reads it, the environment, the texts of runs that end early, an interrupt
// that ends the whole process group, also before the run named its session, and a stop that
// leaves no run behind.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/hermes/HermesConnectorFixture.hpp"
#include "connectors/hermes/HermesMessageReader.hpp"
#include "connectors/hermes/HermesStateReader.hpp"
#include "platform/ProcessSpawn.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/ProgramRun.hpp"

namespace kestro::hermes {
namespace {

using namespace std::chrono_literals;

// Replaces the fixture's fixed program path with the built fake_hermes and has it note its runs in
// recordFile. The assertions can then compare what a real child process received with what the
// connector was asked to send.
class HermesConnectorProcess : public harness::HermesConnectorTest {
protected:
  // The base members exist before this body runs, and make stores functions that read binary and
  // environment when they are called. A test can therefore set FAKE_HERMES_SCRIPT after
  // construction and the next launch sees it.
  HermesConnectorProcess() {
    binary = ::kestro::testing::builtProgram("fake_hermes").string();
    environment["FAKE_HERMES_RECORD"] = recordFile;
    // The processes' own graces run in real time; the connector's waits in virtual time.
    make(std::make_shared<ChildTurnLauncher>(Clock::system()));
  }

  // The runs the fake recorded, oldest first.
  std::vector<Json> runs() const {
    // The file is read afresh on each call. While it does not exist yet the loop reads nothing and
    // the result is empty, which lets a test poll runs().size() before the first run has written.
    std::vector<Json> lines;
    std::ifstream file(recordFile);
    for (std::string line; std::getline(file, line);) {
      lines.push_back(ProtocolJSON::parse(line));
    }
    return lines;
  }

  std::string recordFile = (home.path() / "runs.jsonl").string();
};

TEST_F(HermesConnectorProcess, PromptsThatLookLikeOptionsReachHermesUnchanged) {
  // Stands for a token that the host process itself was started with. The comparison of env with
  // an empty object below depends on this entry, as it shows that the token is stripped and not
  // merely absent.
  environment["KESTRO_TASK_TOKEN"] = "inherited";
  const std::vector<std::string> prompts{"-v", "--help", "@x", "-q -- --resume=x"};
  std::string firstSession;
  for (const auto &prompt : prompts) {
    // A start ends as soon as the session is known, not when the run does, so the completed status
    // needs a wait of its own before the answer can be checked.
    auto pending = finished(connector->start({project, prompt}));
    ASSERT_TRUE(pending->outcome) << prompt << ": " << pending->errorText();
    const std::string sessionId = pending->outcome->taskId;
    if (firstSession.empty()) {
      firstSession = sessionId;
    }
    ASSERT_TRUE(loop.runUntil([&] {
      auto record = task(sessionId);
      return record && record->status == TaskStatus::completed;
    })) << prompt;
    EXPECT_EQ(task(sessionId)->lastMessage, "answer to: " + prompt);
  }
  auto recorded = runs();
  // Stops the test here on a wrong count, because the loop below indexes recorded by the prompts'
  // positions.
  ASSERT_EQ(recorded.size(), prompts.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    EXPECT_EQ(recorded[i]["query"], prompts[i]);
    EXPECT_EQ(recorded[i]["in"], project);
    EXPECT_EQ(recorded[i]["cwd"], project);
    // Without a tools configuration: no task-tool variables, inherited or not.
    EXPECT_EQ(recorded[i]["env"], Json::object()) << recorded[i]["env"].dump();
  }

  // A follow-up resumes the session in the same folder.
  auto pending = finished(connector->followUp({"hermes:" + firstSession, "-again"}));
  ASSERT_TRUE(pending->outcome) << pending->errorText();
  EXPECT_EQ(pending->outcome->taskId, firstSession);
  // The run has written its record once it has ended.
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 5; }));
  // Four starts and this follow-up make the five finished runs awaited above, so the last record
  // is the follow-up's.
  EXPECT_EQ(runs().back()["resume"], firstSession);
  EXPECT_EQ(runs().back()["query"], "-again");
  EXPECT_EQ(runs().back()["cwd"], project);
}

// A prompt no command line could carry (200 KB, a NUL inside) reaches Hermes whole through an
// owner-only file; the process list shows none of it, and the file goes with the run.
TEST_F(HermesConnectorProcess, ALongPromptReachesHermesWholeAndNeverOnItsCommandLine) {
  // The program has to stay alive, or its /proc entry and its prompt file would be gone before
  // they are examined.
  environment["FAKE_HERMES_SCRIPT"] = "keep-running";
  // The explicit length 12 counts six letters, the NUL and five letters; without it the string
  // would end at the NUL. With 204800 times 'p' and the eight characters at the end, the prompt is
  // 204820 bytes, above the 128 KiB that Linux allows for a single argument.
  std::string prompt = std::string("secret\0words", 12) + std::string(200 * 1024, 'p') + "-the-end";
  auto pending = finished(connector->start({project, prompt}));
  ASSERT_TRUE(pending->outcome) << pending->errorText();
  const std::string sessionId = pending->outcome->taskId;
  // The pid and the arguments come from the record, which may be written later than the start's
  // outcome arrives.
  ASSERT_TRUE(loop.runUntil([&] { return runs().size() == 1; }));
  const Json run = runs().front();
  EXPECT_EQ(run["query"], prompt);

  // The kernel separates the arguments with NUL bytes here. Searching a std::string goes on past
  // them, so the checks below cover the whole command line.
  const std::string cmdline =
      ::kestro::testing::readFile("/proc/" + std::to_string(run["pid"].get<int>()) + "/cmdline");
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("pppp"), std::string::npos) << cmdline.size();
  const auto argv = run["argv"].get<std::vector<std::string>>();
  // Guards the index below: size() is unsigned, so subtracting 2 from a shorter list would wrap
  // around.
  ASSERT_GE(argv.size(), 2u);
  ASSERT_EQ(argv[argv.size() - 2], "--query-file");
  const std::filesystem::path file = argv.back();
  namespace fs = std::filesystem;
  // The permissions are compared for equality, so any bit for group or others fails: 0600 for the
  // file and 0700 for the folder around it.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);

  // This run does not end by itself, so it is interrupted to see the clean-up. The folder is
  // looked for only after runsFinished has counted the run.
  auto interrupted = finished(connector->interrupt("hermes:" + sessionId));
  ASSERT_TRUE(interrupted->outcome) << interrupted->errorText();
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

// The expected texts share one sentence. After it comes a colon and the best reason the run gave:
// its exit code, the error from its result, or nothing at all when the result held neither a
// session nor an error.
TEST_F(HermesConnectorProcess, ARunThatEndsWithoutASessionIdFailsTheCommandWithItsReason) {
  const struct {
    std::string script;
    std::string expected;
  } cases[] = {
      {"exit", "hermes 退出了，没有拿到 session id：hermes 没有正常结束（退出码 2）"},
      {"result-no-session", "hermes 退出了，没有拿到 session id"},
      {"result-error", "hermes 退出了，没有拿到 session id：bad key"},
  };
  for (const auto &scenario : cases) {
    environment["FAKE_HERMES_SCRIPT"] = scenario.script;
    auto pending = finished(connector->start({project, "hi"}));
    // errorText() is empty for a command that succeeded, so this comparison also fails if a start
    // wrongly gets an outcome.
    EXPECT_EQ(pending->errorText(), scenario.expected) << scenario.script;
  }
  // Without a session id there is nothing to file a task under: the three failed starts leave the
  // store empty, and onRunFinished is not called for them.
  EXPECT_TRUE(store->snapshot().tasks.empty());
  EXPECT_EQ(runsFinished, 0);
}

TEST_F(HermesConnectorProcess, InterruptEndsTheRunWithEverythingItStarted) {
  environment["FAKE_HERMES_SCRIPT"] = "keep-running";
  auto pending = finished(connector->start({project, "work"}));
  ASSERT_TRUE(pending->outcome) << pending->errorText();
  const std::string sessionId = pending->outcome->taskId;
  ASSERT_TRUE(loop.runUntil([&] { return runs().size() == 1; }));
  // The child's pid also serves as its process group id, so this one number is enough to ask later
  // whether any descendant is still alive.
  const int group = runs().front()["pid"].get<int>();
  // Without a recorded grandchild, the group check at the end would prove nothing about what the
  // run had started.
  ASSERT_TRUE(runs().front().contains("grandchild"));

  auto interrupted = finished(connector->interrupt("hermes:" + sessionId));
  ASSERT_TRUE(interrupted->outcome) << interrupted->errorText();
  // The task already counts as interrupted when the command ends. It is checked again once the run
  // has finished, because the program's non-zero exit must not turn the status into a failure.
  EXPECT_EQ(task(sessionId)->status, TaskStatus::interrupted);
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  auto record = task(sessionId);
  EXPECT_EQ(record->status, TaskStatus::interrupted);
  // 143 is 128 + 15, the usual exit code for an end by SIGTERM.
  EXPECT_EQ(record->lastMessage, "hermes 没有正常结束（退出码 143）");
  // The grandchild went with the group.
  EXPECT_TRUE(loop.runUntil([&] { return !System::processGroupHasLiveMembers(group); }));
}

TEST_F(HermesConnectorProcess, AFollowUpStoppedBeforeHermesNamesItsSessionEndsItsProgram) {
  auto started = finished(connector->start({project, "first"}));
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string sessionId = started->outcome->taskId;
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));

  // The second run reports no session, so the follow-up is still waiting when the interrupt
  // arrives. That is why it is started with command and not with finished, which would wait for
  // its end.
  environment["FAKE_HERMES_SCRIPT"] = "silent";
  auto followUp = command(connector->followUp({"hermes:" + sessionId, "again"}));
  ASSERT_TRUE(loop.runUntil([&] { return runs().size() == 2; }));
  const int group = runs().back()["pid"].get<int>();

  auto stopped = finished(connector->interrupt("hermes:" + sessionId));
  ASSERT_TRUE(stopped->outcome) << stopped->errorText();
  EXPECT_EQ(task(sessionId)->status, TaskStatus::interrupted);
  EXPECT_TRUE(loop.runUntil([&] { return !System::processGroupHasLiveMembers(group); }));
  ASSERT_TRUE(loop.runUntil([&] { return followUp->done && runsFinished == 2; }));
  // The follow-up ends with an outcome although its program never named a session. A new start in
  // the same position fails, as the next test shows, since it has no earlier session to refer to.
  ASSERT_TRUE(followUp->outcome) << followUp->errorText();
  EXPECT_EQ(task(sessionId)->status, TaskStatus::interrupted);
}

TEST_F(HermesConnectorProcess, StopEndsARunThatHasNotNamedItsSession) {
  environment["FAKE_HERMES_SCRIPT"] = "silent";
  auto starting = command(connector->start({project, "hi"}));
  ASSERT_TRUE(loop.runUntil([&] { return runs().size() == 1; }));
  const int pid = runs().front()["pid"].get<int>();

  // Only asks for the end; the loop has to run before the process is gone and the waiting start
  // gets its error. The fixture's destructor calls stop() once more, so a second call must be
  // harmless.
  connector->stop();
  EXPECT_TRUE(loop.runUntil([&] { return !System::processGroupHasLiveMembers(pid); }));
  ASSERT_TRUE(loop.runUntil([&] { return starting->done; }));
  EXPECT_EQ(starting->errorText(),
            "hermes 退出了，没有拿到 session id：hermes 没有正常结束（退出码 143）");
}

TEST_F(HermesConnectorProcess, TheTurnsHermesRecordsAreReadBackFromItsStateDatabase) {
  const auto database = home.path() / ".hermes" / "state.db";
  // SQLite creates a missing database file but not a missing folder, so the folder has to be there
  // before the program opens the path.
  std::filesystem::create_directories(database.parent_path());
  environment["FAKE_HERMES_DB"] = database.string();
  auto started = finished(connector->start({project, "explain"}));
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string sessionId = started->outcome->taskId;
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 1; }));
  auto followed = finished(connector->followUp({"hermes:" + sessionId, "and then?"}));
  ASSERT_TRUE(followed->outcome) << followed->errorText();
  ASSERT_TRUE(loop.runUntil([&] { return runsFinished == 2; }));

  HermesStateSource source(HermesPaths{database.parent_path()}, Clock::system());
  auto snapshot = source.read("agent-1");
  // Both runs belong to one session and make one task: its title comes from the first prompt, its
  // last message from the second answer.
  ASSERT_EQ(snapshot.tasks.size(), 1u);
  const auto &listed = snapshot.tasks[0];
  EXPECT_EQ(listed.id, "hermes:" + sessionId);
  EXPECT_EQ(listed.title, "explain");
  EXPECT_EQ(listed.status, TaskStatus::completed);
  EXPECT_EQ(listed.projectPath, project);
  EXPECT_EQ(listed.lastMessage, "answer to: and then?");

  auto page = HermesMessageReader::page(database.string(), sessionId, 10);
  std::vector<std::string> texts;
  for (const auto &entry : page.entries) {
    texts.push_back(entry.message.text);
  }
  // Each turn gives three entries in the order prompt, tool call, answer. The limit of 10 leaves
  // room for all six.
  EXPECT_EQ(texts, (std::vector<std::string>{"explain", "terminal: ls", "answer to: explain",
                                             "and then?", "terminal: ls", "answer to: and then?"}));
}

} // namespace
} // namespace kestro::hermes
