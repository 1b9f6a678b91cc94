// Print-mode runs against the fake `claude`: command lines, the input line, the session id, the
// end of a run, queued follow-ups, the time-out, and interrupting a run's process tree.

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeConnectorFixture.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// Most tests here follow one path: `script` writes the steps the fake performs, one line per
// launch, `connect` makes the connector, and `start` or `followUp` launches the fake as a child
// process. What the connector sent is then read from the fake's log by launch number, counted from
// 0, and what it concluded is read from the store or its sessions. Underscores in a scripted text
// arrive as spaces. The child works in real time while the connector's time-outs follow the
// virtual clock, so a test that needs a time-out to pass has to advance that clock itself. A last
// test checks the static helpers without any process.
TEST_F(ClaudeConnectorTest, IsBuiltWithTheDefaultTimingsAndOffersTheProgramsEfforts) {
  connect();
  EXPECT_EQ(connector->kind(), ConnectorKind::claude);
  EXPECT_TRUE(connector->runsUnderKestro());
  EXPECT_EQ(connector->titleRetryDelays(), (std::vector<Duration>{0s, 3s, 10s, 30s, 60s}));
  EXPECT_EQ(connector->turnEndCheckInterval(), Duration(30s));
  EXPECT_EQ(connector->presenceSweepInterval(), Duration(15s));
  EXPECT_EQ(connector->approvalTimeout(), Duration(1800s));
  auto models = registry->models(ConnectorKind::claude);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 4u);
  EXPECT_EQ((*models)[1].id, "opus");
  EXPECT_EQ((*models)[1].efforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_FALSE((*models)[3].efforts);
}

TEST_F(ClaudeConnectorTest, StartsARunWithItsCommandLineAndInputAndEndsItCompleted) {
  script({"init read say=all_done result eof"});
  // With tools configured, the command line gains `--mcp-config` with a file in this folder, and
  // `--allowedTools`.
  toolsConfiguration = AgentToolsConfiguration{builtProgram("fake_claude").string(),
                                               "http://127.0.0.1:9/tools", dir / "run"};
  connect();
  ModelSelection selection{"opus", "high"};
  auto outcome =
      run(connector->start({project().string(), "  fix\tthe\n\nbuild  ", {}, selection}));
  EXPECT_EQ(outcome, (ConnectorOutcome{sessionOne, true, true}));

  waitForStatus(sessionOne, TaskStatus::completed);
  auto arguments = argv(0);
  // Six arguments up to the name, two for the system prompt, two for the tool configuration and
  // nine fixed ones after it make 19. The prompt itself is not among them, as it goes in through
  // standard input.
  ASSERT_EQ(arguments.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 6),
            (std::vector<std::string>{"-p", "--model", "opus", "--effort", "high",
                                      "--name=fix the build"}));
  EXPECT_EQ(arguments[6], "--append-system-prompt");
  EXPECT_EQ(arguments[8], "--mcp-config");
  const std::filesystem::path mcpFile = arguments[9];
  EXPECT_EQ(mcpFile.parent_path(), dir / "run");
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 10, arguments.end()),
            (std::vector<std::string>{"--allowedTools", "mcp__kestro", "--input-format",
                                      "stream-json", "--permission-prompt-tool", "stdio",
                                      "--output-format", "stream-json", "--verbose"}));
  // The configuration file is the run's own and goes with it.
  pumpUntil([&] { return !std::filesystem::exists(mcpFile); });

  auto input = stdinLines(0);
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0], nlohmann::json::parse(R"({"type":"user","message":{"role":"user",
      "content":[{"type":"text","text":"  fix\tthe\n\nbuild  "}]}})"));

  auto record = task(std::string("claude:") + sessionOne);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->origin, TaskOrigin::watch);
  EXPECT_EQ(record->title, "fix\tthe\n\nbuild");
  EXPECT_EQ(record->lastMessage, "all done");
  EXPECT_EQ(record->model, "opus");
  EXPECT_EQ(record->effort, "high");
  EXPECT_EQ(record->projectName, "demo");
  EXPECT_EQ(statusesSeen(sessionOne), (std::vector{TaskStatus::running, TaskStatus::completed}));
  EXPECT_EQ(connector->ownProcessCount(), 0u);
  EXPECT_EQ(connector->controlCount(), 0u);
  // The run's token is bound to the task.
  EXPECT_TRUE(tokens->token(std::string("claude:") + sessionOne));
}

// Its result line ends the turn: a program that then neither exits nor closes its output is
// ended once the grace is over, instead of keeping the session running.
TEST_F(ClaudeConnectorTest, ARunThatHangsAfterItsResultIsEndedAndItsTurnCompletes) {
  script({"init read say=all_done result hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  // `start` returns once the run has named its session, so the fake is already running and has
  // logged its process id.
  const int pid = runPid(0);
  pumpUntil([&] {
    // The clock moves in small steps inside the wait because the result line arrives in real time.
    // One big jump made before the connector began its grace period would not count towards it.
    clock->advance(std::chrono::milliseconds(100));
    return statusOf(sessionOne) == TaskStatus::completed;
  });
  EXPECT_EQ(task(std::string("claude:") + sessionOne)->lastMessage, "all done");
  pumpUntil([&] { return processGone(pid); });
  EXPECT_EQ(connector->ownProcessCount(), 0u);
  EXPECT_EQ(connector->controlCount(), 0u);
}

// A stopped run that holds off its end until it is killed ends after the session's next run has
// begun: that end belongs to no current run, and the next run keeps its process, its channel
// and the request it asks.
TEST_F(ClaudeConnectorTest, AStoppedRunsLateEndLeavesTheNextRunOfItsSessionAlone) {
  script({"holdterm init read ask=r1 hang", "init read ask=r2 hang"});
  connect();
  run(connector->start({project().string(), "go", {}}));
  waitForStatus(sessionOne, TaskStatus::waitingApproval);
  // The process id is kept now, as the follow-up below starts a second process for the same
  // session.
  const int first = runPid(0);
  connector->stop();
  run(connector->followUp({std::string("claude:") + sessionOne, "again", {}}));
  // The request id is compared too, since the status alone could still be the one the first run
  // left with `r1`.
  auto asked = [&](const std::string &requestId) {
    const auto &session = connector->sessions().at(sessionOne);
    return session.status == TaskStatus::waitingApproval && session.pendingRequest &&
           session.pendingRequest->id == requestId;
  };
  pumpUntil([&] { return asked("r2"); });
  pumpUntil([&] {
    clock->advance(std::chrono::milliseconds(20));
    // A vanished process is not enough: the connector must also have handled that run's end, or
    // the checks below would pass before the late end could do any harm.
    return processGone(first) && connector->runEndCount() == 1;
  });
  EXPECT_EQ(connector->ownProcessCount(), 1u);
  EXPECT_EQ(connector->controlCount(), 1u);
  EXPECT_TRUE(asked("r2"));
  run(connector->approve({std::string("claude:") + sessionOne, "r2",
                          Command::Approve::Decision::allow}));
  // The first input line is the prompt and the second is the answer to the request, so the answer
  // is at index 1.
  waitForStdinLines(1, 2);
  EXPECT_EQ(stdinLines(1)[1]["response"]["response"]["behavior"], "allow");
}

TEST_F(ClaudeConnectorTest, AnImageOnlyPromptSendsTheImageAloneWithoutAName) {
  script({"init read result eof"});
  auto image = dir.write("photo.PNG", "png-bytes");
  connect();
  // The prompt is only white space, so it yields neither a text block nor a name; the content
  // holds one block, the image, and the title falls back to a fixed word.
  run(connector->start({project().string(), " \n ", {image}}));
  waitForStatus(sessionOne, TaskStatus::completed);
  for (const auto &argument : argv(0)) {
    EXPECT_FALSE(argument.starts_with("--name")) << argument;
  }
  auto input = stdinLines(0);
  ASSERT_EQ(input.size(), 1u);
  auto content = input[0]["message"]["content"];
  ASSERT_EQ(content.size(), 1u);
  // The type comes from the file's extension whatever its case, and the data is the base64 form of
  // the nine bytes "png-bytes".
  EXPECT_EQ(content[0]["source"]["media_type"], "image/png");
  EXPECT_EQ(content[0]["source"]["data"], "cG5nLWJ5dGVz");
  EXPECT_EQ(session(sessionOne)->title, "图片");
}

TEST_F(ClaudeConnectorTest, AProgramThatGivesNoInitWithANameIsRunAgainWithoutIt) {
  // This one line serves all launches. Launch 0 is given a name and ends without an init line,
  // launch 1 has no name and goes on, and so the session that results is `sessionTwo`.
  script({"no-init-with-name init read result eof"});
  connect();
  run(connector->start({project().string(), "hello", {}}));
  auto first = argv(0);
  auto second = argv(1);
  // The name is a single `--name=...` argument, so the second command line is shorter by exactly
  // one.
  EXPECT_EQ(first.size(), second.size() + 1);
  EXPECT_NE(std::find(first.begin(), first.end(), "--name=hello"), first.end());
  EXPECT_EQ(std::find(second.begin(), second.end(), "--name=hello"), second.end());
  EXPECT_TRUE(connector->binaryWithoutName());
  waitForStatus(sessionTwo, TaskStatus::completed);
  // The same program is never given a name again.
  run(connector->start({project().string(), "again", {}}));
  for (const auto &argument : argv(2)) {
    EXPECT_FALSE(argument.starts_with("--name")) << argument;
  }
}

TEST_F(ClaudeConnectorTest, ATurnChecksItsFolderOnceEvenWhenItsProgramRunsTwice) {
  script({"no-init-with-name init read result eof", "init read result eof"});
  // The connector keeps the probe until the fixture is torn down, after this test's locals are
  // gone, so the probe shares ownership of its counters. They are atomic because the check can run
  // off the loop's thread.
  auto checked = std::make_shared<std::atomic<int>>(0);
  auto denied = std::make_shared<std::atomic<bool>>(true);
  auto with = configuration();
  DirectoryProbe probe;
  probe.access = [checked, denied](const std::string &) {
    ++*checked;
    return std::optional(*denied ? DirectoryProbe::Access::denied
                                 : DirectoryProbe::Access::readable);
  };
  probe.folder = [](const std::string &) { return FailureDiagnosis::Folder(FailureFolder::other); };
  probe.clock = clock;
  with.directoryProbe = probe;
  connect(with);

  // A folder the system refuses stops the start before the program runs.
  auto refused = begin(connector->start({project().string(), "hello", {}}));
  auto failure = failureOf(refused);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectorError &error) {
    ASSERT_TRUE(error.failureDiagnosis());
  }
  EXPECT_TRUE(logged("argv").empty());
  // The refused start made one check. The next start launches the program twice but adds one
  // check, giving 2, and the follow-up adds its own, giving 3.
  EXPECT_EQ(*checked, 1);

  // The launch again without a name belongs to the same turn; a follow-up is a turn of its own.
  *denied = false;
  run(connector->start({project().string(), "hello", {}}));
  EXPECT_EQ(logged("argv").size(), 2u);
  EXPECT_EQ(*checked, 2);
  waitForStatus(sessionTwo, TaskStatus::completed);
  run(connector->followUp({std::string("claude:") + sessionTwo, "more", {}}));
  EXPECT_EQ(*checked, 3);
}

TEST_F(ClaudeConnectorTest, AnErrorResultFailsTheSessionWithItsDiagnosis) {
  // The first line ends with an error result that has a text to diagnose; the second just stops
  // after reading its input.
  script({"init read error=Not_logged_in_·_Please_run_/login eof", "init read"});
  connect();
  run(connector->start({project().string(), "hello", {}}));
  waitForStatus(sessionOne, TaskStatus::failed);
  auto record = task(std::string("claude:") + sessionOne);
  EXPECT_EQ(record->lastMessage, "Not logged in · Please run /login");
  EXPECT_EQ(record->diagnosis, FailureDiagnosis::notSignedIn());

  // Output that ends without a result fails the run and brings no new diagnosis.
  run(connector->start({project().string(), "again", {}}));
  waitForStatus(sessionTwo, TaskStatus::failed);
  EXPECT_FALSE(task(std::string("claude:") + sessionTwo)->diagnosis);
}

TEST_F(ClaudeConnectorTest, FailsToStartWithThePartsTexts) {
  connect();
  // No program.
  binary.reset();
  auto missing = begin(connector->start({project().string(), "hi", {}}));
  auto error = failureOf(missing);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const ConnectorError &failure) {
    EXPECT_EQ(failure.message(), "本机没找到 claude 可执行文件");
    EXPECT_EQ(failure.failureDiagnosis(), FailureDiagnosis::agentNotInstalled());
  }
  // The connector asks for the program through a pointer to this member, so the change takes
  // effect without connecting again.
  binary = builtProgram("fake_claude").string();

  // Output that ends before an init line, with the retry without a name.
  script({"exit=1"});
  EXPECT_EQ(errorText(begin(connector->start({project().string(), "hi", {}}))),
            "claude 退出了，没有拿到 session id");
  // A follow-up of a session whose id is not a UUID starts nothing.
  const auto runsBefore = logged("argv").size();
  EXPECT_EQ(errorText(begin(connector->followUp({"claude:-x", "hi", {}}))), "会话 id 不合法");
  // The count is compared with the one taken before the call, as the failed launches above are in
  // the log already.
  EXPECT_EQ(logged("argv").size(), runsBefore);
  EXPECT_EQ(errorText(begin(connector->followUp({"claude:", "hi", {}}))),
            "任务 id 不合法：claude:");
  // An image that cannot be read.
  EXPECT_EQ(errorText(begin(connector->start({project().string(), "hi", {dir / "none.png"}}))),
            "读不到要发送的图片");
  // None of the failures above may leave a session behind.
  EXPECT_TRUE(connector->sessions().empty());
}

TEST_F(ClaudeConnectorTest, ARunWithoutInitWithinSixtySecondsIsEndedWithItsTree) {
  script({"child hang"});
  connect();
  auto starting = begin(connector->start({project().string(), "hi", {}}));
  // The test waits for a sleeper on the clock as well as for the child. If time moved before the
  // time-out was set, the 60 seconds would be counted from the later moment and the two steps
  // below would not reach them.
  pumpUntil([&] { return !logged("child").empty() && clock->sleeperCount() > 0; });
  const int pid = runPid(0);
  const int child = logged("child").front().get<int>();
  clock->advance(59s);
  // Whatever is due after 59 seconds gets its chance to run, so the check that the start is still
  // pending means something. The last second then brings the total to exactly 60.
  runReady(context);
  EXPECT_FALSE(*starting.done);
  clock->advance(1s);
  EXPECT_EQ(errorText(starting), "等 claude 回应超时");
  // Both processes are checked, because ending only the program would leave its child running.
  pumpUntil([&] { return processGone(pid) && processGone(child); });
  EXPECT_TRUE(connector->sessions().empty());
}

TEST_F(ClaudeConnectorTest, AFollowUpDuringARunWaitsAndResumesTheSessionAfterIt) {
  // The request carries the id `r1` and the tool use id `toolu_1`. The approval below names the
  // tool use id; a request scripted with an id alone, such as `ask=r2`, is approved by that id.
  script({"init read ask=r1,toolu_1 say=first result eof", "init read say=second result eof"});
  connect();
  run(connector->start({project().string(), "one", {}}));
  waitForStatus(sessionOne, TaskStatus::waitingApproval);

  ModelSelection selection{"sonnet", "low"};
  auto outcome =
      run(connector->followUp({std::string("claude:") + sessionOne, "two", {}, selection}));
  // A queued follow-up is accepted at once under the session's id, without waiting for its run.
  // The single logged command line below shows that nothing was launched for it yet.
  EXPECT_EQ(outcome, (ConnectorOutcome{sessionOne, true, true}));
  EXPECT_EQ(connector->queuedCount(sessionOne), 1u);
  EXPECT_EQ(logged("argv").size(), 1u);

  run(connector->approve(
      {std::string("claude:") + sessionOne, "toolu_1", Command::Approve::Decision::allow}));
  // Seeing the second run's input first makes sure that the completion awaited next is not taken
  // from the first run.
  pumpUntil([&] { return logged("stdin", 1).size() == 1; });
  waitForStatus(sessionOne, TaskStatus::completed);
  auto resumed = argv(1);
  ASSERT_GE(resumed.size(), 6u);
  // A resumed run gets `--resume=` where a new one would be named, and it uses the model and
  // effort chosen with the queued follow-up.
  EXPECT_EQ(std::vector<std::string>(resumed.begin(), resumed.begin() + 6),
            (std::vector<std::string>{"-p", "--resume=" + std::string(sessionOne), "--model",
                                      "sonnet", "--effort", "low"}));
  EXPECT_EQ(stdinLines(1)[0]["message"]["content"][0]["text"], "two");
  // No completion between the two runs.
  auto seen = statusesSeen(sessionOne);
  // The session passes straight from the first run to the queued one. A completed status in
  // between would tell the phone that the work is over while a turn is still waiting.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), TaskStatus::completed), 1);
  EXPECT_EQ(seen.back(), TaskStatus::completed);
  EXPECT_EQ(task(std::string("claude:") + sessionOne)->lastMessage, "second");
}

TEST_F(ClaudeConnectorTest, AResumedRunUnderANewIdMovesTheSession) {
  script({"init read result eof", "init=00000000-0000-4000-8000-0000000000aa read result eof"});
  connect();
  // Only the first run gets a model choice, so finding "opus" under the new id shows that the
  // choice moved with the session.
  ModelSelection selection{"opus", std::nullopt};
  run(connector->start({project().string(), "one", {}, selection}));
  waitForStatus(sessionOne, TaskStatus::completed);
  auto outcome = run(connector->followUp({std::string("claude:") + sessionOne, "two", {}}));
  const std::string moved = "00000000-0000-4000-8000-0000000000aa";
  EXPECT_EQ(outcome.taskId, moved);
  waitForStatus(moved, TaskStatus::completed);
  EXPECT_FALSE(session(sessionOne));
  EXPECT_EQ(session(moved)->chosenModel, "opus");
  EXPECT_TRUE(connector->isSuperseded(sessionOne));
  // Events of the old id change nothing any more.
  hook({{"hook_event_name", "UserPromptSubmit"}, {"session_id", sessionOne}, {"cwd", "/x"}});
  EXPECT_FALSE(session(sessionOne));
}

// A folder check that, once `slow` is set, waits for `gate` and then answers `afterWait`: a
// follow-up's run is still starting while the test sends the next one.
struct GatedFolderCheck {
  std::atomic<bool> slow{false};
  // Set just before the wait, so a test that sees it knows that the check has already read `slow`
  // and is held at the gate.
  std::atomic<bool> parked{false};
  std::promise<void> gate;
  // Initialised from `gate`, so it must stay declared after it. A shared future lets more than one
  // check wait for the same opening.
  std::shared_future<void> opened = gate.get_future().share();
  // A plain field read by the waiting check, so it has to be set before the check starts.
  DirectoryProbe::Access afterWait = DirectoryProbe::Access::readable;

  template <typename C> DirectoryProbe probe(const C &clock) {
    DirectoryProbe made;
    made.clock = clock;
    // The lambda points back to this object, which must therefore outlive the checks made through
    // it. It blocks its thread while the test goes on running the loop, so it depends on being
    // called off the loop's thread.
    made.access = [this](const std::string &) {
      if (slow) {
        parked = true;
        opened.wait();
        return std::optional(afterWait);
      }
      return std::optional(DirectoryProbe::Access::readable);
    };
    return made;
  }
};

TEST_F(ClaudeConnectorTest, AFollowUpQueuedWhileAResumeStartsMovesWithTheNewId) {
  const std::string moved = "00000000-0000-4000-8000-0000000000aa";
  // The three lines serve "one", "two" and "three" in turn. The second run answers with the new
  // id, and the third has a plain `init`, which reports the id it was asked to resume.
  script({"init read result eof", "init=" + moved + " read say=second result eof",
          "init read say=third result eof"});
  // The resumed run is still starting when the next follow-up comes.
  GatedFolderCheck check;
  auto made = configuration();
  made.directoryProbe = check.probe(clock);
  connect(made);
  run(connector->start({project().string(), "one", {}}));
  waitForStatus(sessionOne, TaskStatus::completed);

  check.slow = true;
  auto first = begin(connector->followUp({std::string("claude:") + sessionOne, "two", {}}));
  pumpUntil([&] { return check.parked.load(); });
  // The parked check has read the flag already and stays at the gate; clearing it lets later
  // checks answer at once, among them the one for the queued turn.
  check.slow = false;
  auto queued = run(connector->followUp({std::string("claude:") + sessionOne, "three", {}}));
  // The follow-up is answered under the old id, as the new one is not known until the resumed run
  // has given its init line.
  EXPECT_EQ(queued, (ConnectorOutcome{sessionOne, true, true}));
  EXPECT_EQ(connector->queuedCount(sessionOne), 1u);

  check.gate.set_value();
  EXPECT_EQ(finish(first).taskId, moved);
  // The turn queued under the old id runs after the new id's run, on the new id.
  waitForStatus(moved, TaskStatus::completed);
  ASSERT_EQ(logged("argv").size(), 3u);
  // Resuming the old id here would continue the session as it was before "two".
  EXPECT_EQ(argv(2)[1], "--resume=" + moved);
  EXPECT_EQ(stdinLines(2)[0]["message"]["content"][0]["text"], "three");
  EXPECT_EQ(task("claude:" + moved)->lastMessage, "third");
  EXPECT_EQ(connector->queuedCount(sessionOne), 0u);
}

TEST_F(ClaudeConnectorTest, AFollowUpQueuedBehindAResumeThatCannotStartIsDropped) {
  script({"init read result eof"});
  // The resumed run, still starting when the next follow-up comes, then finds its folder gone.
  GatedFolderCheck check;
  // This is set before the connector gets its probe. The first start still passes, because its
  // check does not wait and answers readable.
  check.afterWait = DirectoryProbe::Access::missing;
  auto made = configuration();
  made.directoryProbe = check.probe(clock);
  connect(made);
  run(connector->start({project().string(), "one", {}}));
  waitForStatus(sessionOne, TaskStatus::completed);

  check.slow = true;
  auto first = begin(connector->followUp({std::string("claude:") + sessionOne, "two", {}}));
  pumpUntil([&] { return check.parked.load(); });
  check.slow = false;
  run(connector->followUp({std::string("claude:") + sessionOne, "three", {}}));
  EXPECT_EQ(connector->queuedCount(sessionOne), 1u);
  check.gate.set_value();
  // The gate has to be opened before this failure can come, since the check is still holding the
  // first follow-up.
  EXPECT_TRUE(failureOf(first));
  EXPECT_EQ(connector->queuedCount(sessionOne), 0u);

  // The next follow-up, a second later, runs alone: "three" never runs behind it.
  clock->advance(1s);
  run(connector->followUp({std::string("claude:") + sessionOne, "four", {}}));
  waitForStatus(sessionOne, TaskStatus::completed);
  // "one" and "four" are the two launches. "two" failed at its folder check, which comes before
  // the program is launched, and "three" was dropped with it, so launch 1 is "four".
  ASSERT_EQ(logged("argv").size(), 2u);
  EXPECT_EQ(stdinLines(1)[0]["message"]["content"][0]["text"], "four");
}

TEST_F(ClaudeConnectorTest, AFollowUpOfAnUnknownSessionRunsInTheCurrentFolder) {
  script({"init read result eof"});
  connect();
  const std::string id = "11111111-2222-4333-8444-555555555555";
  run(connector->followUp({"claude:" + id, "go on", {}}));
  waitForStatus(id, TaskStatus::completed);
  // The connector has no record of this session and so no project folder for it; it uses the
  // current directory from its configuration.
  EXPECT_EQ(session(id)->projectPath, dir.path().string());
  EXPECT_EQ(argv(0)[1], "--resume=" + id);
}

TEST_F(ClaudeConnectorTest, InterruptEndsTheRunsTreeDropsQueuedTurnsAndLeavesItInterrupted) {
  script({"init read child hang", "init read result eof"});
  connect();
  run(connector->start({project().string(), "build", {}}));
  // Waiting for the child's log entry makes sure there is a process tree to end, not just the
  // program itself.
  pumpUntil([&] { return !logged("child").empty(); });
  const int pid = runPid(0);
  const int child = logged("child").front().get<int>();
  run(connector->followUp({std::string("claude:") + sessionOne, "later", {}}));
  run(connector->followUp({std::string("claude:") + sessionOne, "and later", {}}));
  EXPECT_EQ(connector->queuedCount(sessionOne), 2u);

  // A deletion while the run is live is refused.
  EXPECT_EQ(errorText(begin(connector->deleteTask(std::string("claude:") + sessionOne))),
            "会话还在进行中，等它停下来再删除");

  auto outcome = run(connector->interrupt(std::string("claude:") + sessionOne));
  EXPECT_EQ(outcome, (ConnectorOutcome{sessionOne, true, true}));
  // Checked without waiting: `interrupt` has to return only after the program itself has gone. Its
  // child and the connector's count are given time to follow.
  EXPECT_TRUE(processGone(pid));
  pumpUntil([&] { return processGone(child); });
  pumpUntil([&] { return connector->ownProcessCount() == 0; });
  EXPECT_EQ(connector->queuedCount(sessionOne), 0u);
  EXPECT_EQ(statusOf(sessionOne), TaskStatus::interrupted);
  // The second scripted line stays unused, which shows that neither queued turn was launched after
  // the interruption.
  EXPECT_EQ(logged("argv").size(), 1u);
  // A session without a live run of this connector cannot be interrupted.
  EXPECT_EQ(errorText(begin(connector->interrupt(std::string("claude:") + sessionOne))),
            "这个会话是在电脑上启动的，只能在电脑上中断");
}

TEST_F(ClaudeConnectorTest, ARunEndedByStoppingTheConnectorIsInterruptedNotFailed) {
  script({"init read say=half_way hang"});
  connect();
  run(connector->start({project().string(), "build", {}}));
  pumpUntil([&] { return !logged("pid").empty(); });
  const int pid = runPid(0);
  connector->stop();
  // The run's end comes after the stop and brings its last text.
  pumpUntil(
      [&] { return processGone(pid) && task(std::string("claude:") + sessionOne)->lastMessage; });
  EXPECT_EQ(task(std::string("claude:") + sessionOne)->lastMessage, "half way");
  // Output that ends without a result otherwise makes a run failed; a run ended by `stop` must
  // show as interrupted instead.
  EXPECT_EQ(statusesSeen(sessionOne), (std::vector{TaskStatus::running, TaskStatus::interrupted}));
}

// A run that has not named its session yet is a run too: the stop ends its tree, and the start
// fails without trying the program again (as it would for a program that gave no init).
TEST_F(ClaudeConnectorTest, StoppingTheConnectorEndsARunStillWaitingForItsSession) {
  script({"child hang"});
  connect();
  // The start is left pending, because this program gives no init line and the call cannot finish
  // before the stop.
  auto starting = begin(connector->start({project().string(), "build", {}}));
  pumpUntil([&] { return !logged("child").empty(); });
  const int pid = runPid(0);
  const int child = logged("child").front().get<int>();
  connector->stop();
  pumpUntil([&] { return processGone(pid) && processGone(child) && *starting.done; });
  EXPECT_EQ(errorText(starting), "Kestro 已停止，这次没有执行");
  // One command line means that the launch again without a name, normal for a program that gives
  // no init, did not happen.
  EXPECT_EQ(logged("argv").size(), 1u);
  EXPECT_TRUE(connector->sessions().empty());
  EXPECT_EQ(connector->ownProcessCount(), 0u);
}

TEST(ClaudeConnectorHelpers, ReadTaskIdsNamesMediaTypesAndSelections) {
  EXPECT_EQ(ClaudeConnector::nativeId("claude:abc"), "abc");
  EXPECT_EQ(ClaudeConnector::nativeId("abc"), "abc");
  // The cut is at the first colon whatever stands before it, so "x:y:z" gives "y:z". An id without
  // a colon is taken whole, and an empty rest is refused.
  EXPECT_EQ(ClaudeConnector::nativeId("x:y:z"), "y:z");
  EXPECT_THROW(ClaudeConnector::nativeId("claude:"), ConnectorError);

  // A name is cut to 80 characters, so 100 letters become 80; runs of white space shrink to one
  // space, and a blank prompt gives no name at all.
  EXPECT_EQ(ClaudeConnector::sessionName(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(ClaudeConnector::sessionName(" a\tb\n\nc "), "a b c");
  EXPECT_EQ(ClaudeConnector::sessionName(" \n"), std::nullopt);

  EXPECT_EQ(ClaudeConnector::mediaType("photo.PNG"), "image/png");
  EXPECT_EQ(ClaudeConnector::mediaType("a.jpeg"), "image/jpeg");
  // Without an extension the type falls back to JPEG.
  EXPECT_EQ(ClaudeConnector::mediaType("a"), "image/jpeg");
  EXPECT_EQ(ClaudeConnector::mediaType("a.heic"), "image/heic");

  // Both kinds of slash separate folders, and one at the end is ignored, so "C:/work/app/" gives
  // "app" and not an empty name.
  EXPECT_EQ(ClaudeConnector::folderName("C:/work/app/"), "app");
  EXPECT_EQ(ClaudeConnector::folderName("C:\\work\\app"), "app");
  EXPECT_EQ(ClaudeConnector::folderName(""), "");

  // The third field lists the efforts a model accepts. "haiku" has no list, which is why even
  // "low" is refused for it below.
  std::vector<ModelOption> options{{"opus", "Opus", std::vector<std::string>{"low", "high"}, {}},
                                   {"haiku", "Haiku", std::nullopt, {}}};
  using Selection = ModelSelection;
  auto resolved = ClaudeConnector::resolve(Selection{"opus", "high"}, nullptr, options);
  EXPECT_EQ(resolved,
            std::make_pair(std::optional<std::string>("opus"), std::optional<std::string>("high")));
  auto refusal = [&](Selection selection) {
    try {
      ClaudeConnector::resolve(selection, nullptr, options);
    } catch (const ConnectorError &error) {
      return error.message();
    }
    // Returned when nothing was thrown, so a missing refusal shows up as a text that does not
    // match.
    return std::string("accepted");
  };
  EXPECT_EQ(refusal({"claude-opus-4-5", std::nullopt}),
            "Claude Code 没有「claude-opus-4-5」这个模型");
  EXPECT_EQ(refusal({"haiku", "low"}), "这个模型不能调思考强度");
  EXPECT_EQ(refusal({"opus", "max"}), "Claude Code 没有「max」这档思考强度");
  // Without a choice the session's earlier choices stay while they still apply.
  ClaudeConnector::Session current;
  current.chosenModel = "opus";
  current.chosenEffort = "high";
  EXPECT_EQ(ClaudeConnector::resolve(Selection{}, &current, options),
            std::make_pair(std::optional<std::string>("opus"), std::optional<std::string>("high")));
  // The new effort replaces the earlier "high" and is checked against the session's earlier model,
  // "opus", which accepts "low".
  EXPECT_EQ(ClaudeConnector::resolve(Selection{std::nullopt, "low"}, &current, options).second,
            "low");

  ClaudeConnector::Session failed;
  failed.setStatus(TaskStatus::failed);
  failed.failureDiagnosis = FailureDiagnosis::notSignedIn();
  // Setting failed a second time must keep the diagnosis, so a repeated end does not wipe the
  // reason. Moving on to completed clears it, and an old reason does not stick to a later success.
  failed.setStatus(TaskStatus::failed);
  EXPECT_TRUE(failed.failureDiagnosis);
  failed.setStatus(TaskStatus::completed);
  EXPECT_FALSE(failed.failureDiagnosis);
}

} // namespace
} // namespace kestro::testing
