// Scenarios of the ACP connector against the fake ACP agent run as a real child process.

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "connectors/acp/AcpConnector.hpp"
#include "connectors/acp/AcpConnectorFixture.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::acp::harness {
namespace {

using kestro::testing::errorAs;
using Decision = Command::Approve::Decision;

// Drives an AcpConnector through starts, approvals, follow-ups, interrupts and process endings,
// and checks what reaches the task store, the session archive, the health reports and the agent's
// log. A scenario connects through the fixture and either runs a command to its result or begins
// it and finishes it later, when something must be seen or done in between. A command's result
// does not mean that its turn has ended, so the tests then wait for a task status. Words in the
// prompt and FAKE_ACP_ variables choose how the agent behaves. Timeouts and idle stops follow the
// fixture's clock, which a test advances by hand, while the end of a real process has to be pumped
// for.
std::string userText(const std::exception_ptr &error) { return describeForUser(error); }

// Keeps just the role and text of the entries, in page order, so that a comparison checks who said
// what and when without depending on entry ids.
std::vector<std::pair<Message::Role, std::string>> texts(const TranscriptPage &page) {
  std::vector<std::pair<Message::Role, std::string>> out;
  for (const auto &entry : page.entries) {
    out.emplace_back(entry.message.role, entry.message.text);
  }
  return out;
}

TEST_F(AcpConnectorTest,
       AStartedTaskAsksTheScopeQuestionAndCompletesWithTheAgentsTextOnceApproved) {
  auto connector = connect();
  // The start returns while the turn is still open. That is why the task is live here and its
  // approval request is waited for separately.
  ConnectorOutcome outcome = run(connector->start(project().string(), "permission please", {}));
  ASSERT_TRUE(outcome.taskId.starts_with("acp:fake:ses_")) << outcome.taskId;
  EXPECT_TRUE(outcome.retainsLiveOwnership);
  EXPECT_TRUE(outcome.runsUnderKestro);
  EXPECT_EQ(store->owner(outcome.taskId), TaskOwner::live);

  waitForStatus(outcome.taskId, TaskStatus::waitingApproval);
  // A copy, so that the reference to its pending request below stays on this snapshot while the
  // approval changes the stored task.
  TaskRecord asking = *task(outcome.taskId);
  EXPECT_EQ(asking.title, "permission please");
  EXPECT_EQ(asking.origin, TaskOrigin::watch);
  EXPECT_EQ(asking.connectorId, std::optional<std::string>(agentId));
  ASSERT_TRUE(asking.pendingRequest);
  const PendingRequest &request = *asking.pendingRequest;
  EXPECT_EQ(request.id, "call-1");
  EXPECT_EQ(request.kind, PendingRequest::Kind::fileChange);
  EXPECT_EQ(request.summary, "Write notes.txt");
  EXPECT_EQ(request.detail, std::optional<std::string>(R"({"path":"notes.txt"})"));
  // An ASSERT, because the lines after it dereference the questions and take the first one.
  ASSERT_TRUE(request.questions);
  ASSERT_EQ(request.questions->size(), 1u);
  EXPECT_EQ(request.questions->front().id, "scope");
  EXPECT_EQ(request.questions->front().question, "允许范围");
  EXPECT_EQ(request.questions->front().options,
            (std::vector<PendingOption>{{"Once", std::nullopt}, {"Always", std::nullopt}}));

  // The answer is keyed by the question's id and holds the label of the chosen option. The agent's
  // closing text ends in "(always)", which shows that this choice reached it and not merely a
  // plain allow.
  ApprovalAnswers answers{{"scope", {"Always"}}};
  ConnectorOutcome approved =
      run(connector->approve(outcome.taskId, "call-1", Decision::allow, answers));
  EXPECT_EQ(approved, (ConnectorOutcome{outcome.taskId, true, true}));
  waitForStatus(outcome.taskId, TaskStatus::completed);
  EXPECT_EQ(task(outcome.taskId)->lastMessage, "wrote notes.txt (always)");
  // Ownership was live while the turn ran and falls back to observer once the turn is over.
  EXPECT_EQ(store->owner(outcome.taskId), TaskOwner::observer);
  // The second running comes from the approval: answering the request reopens the turn before the
  // agent completes it.
  EXPECT_EQ(statusesSeen(outcome.taskId),
            (std::vector<TaskStatus>{TaskStatus::running, TaskStatus::waitingApproval,
                                     TaskStatus::running, TaskStatus::completed}));

  // The same request cannot be answered twice.
  auto again = failureOf(begin(connector->approve(outcome.taskId, "call-1", Decision::allow)));
  EXPECT_EQ(userText(again), "没有待审批的请求（可能已经处理过了）");

  // The tool call stands between the prompt and the reply, under the title that the approval
  // request had as its summary.
  TranscriptPage page = run(connector->entries(outcome.taskId, 20));
  EXPECT_EQ(texts(page), (std::vector<std::pair<Message::Role, std::string>>{
                             {Message::Role::user, "permission please"},
                             {Message::Role::tool, "Write notes.txt"},
                             {Message::Role::agent, "wrote notes.txt (always)"}}));
  EXPECT_EQ(archive->records(agentId).size(), 1u);
  // One healthy report covers the whole scenario, so neither the approval nor the refused second
  // answer adds another.
  EXPECT_EQ(health, (std::vector<HealthReport>{{ConnectorInfo::Status::ok, std::nullopt, false}}));
}

TEST_F(AcpConnectorTest, AStartReportsItsTaskOnceARestartFindsItAndBeforeThePromptGoes) {
  auto connector = connect();
  // Keeps the report suspended, which stops the start halfway so that its stored state can be
  // examined.
  OneShot<void> hold;
  std::optional<std::string> reported;
  // A coroutine lambda reaches its captures through the closure, and these refer to locals of the
  // test. Both reported and hold must therefore outlive the suspended start.
  TaskMadeReport report([&](std::string taskId) -> Awaitable<void> {
    reported = taskId;
    co_await hold.value();
  });
  // Begun and not run: the start waits for the report and the report waits for hold, so waiting
  // for the result here would block before hold is resumed.
  auto started = begin(connector->start(project().string(), "hello", {}, report));
  pumpUntil([&] { return reported.has_value(); });
  // Held at the report: what a restart reads already holds the task, its turn open, and its
  // prompt has not gone to the agent.
  EXPECT_EQ(logged("session/new"), 1u);
  EXPECT_EQ(logged("session/prompt"), 0u);
  ASSERT_TRUE(task(*reported));
  EXPECT_EQ(task(*reported)->status, TaskStatus::running);
  // This check and the two after it read the files afresh, as a restarted process would, and do
  // not rely on what the connector or the store holds in memory.
  EXPECT_TRUE(PhoneTaskArchive::load(phoneTasksFile()).contains(*reported));
  EXPECT_TRUE(TaskEndArchive::load(dir / "support" / "task-ends.json").open.contains(*reported));
  const std::vector<TaskRecord> archived =
      AcpSessionArchive(dir / "acp-sessions.json", clock).records(agentId);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived.front().id, *reported);
  // The session takes no second prompt meanwhile.
  auto second = failureOf(begin(connector->followUp(*reported, "more", {})));
  EXPECT_EQ(userText(second), "这个会话正在运行，等它这一轮结束再续聊");
  // Lets the report return, after which the start can finish and the prompt can go out.
  hold.resume();
  const ConnectorOutcome outcome = finish(started);
  EXPECT_EQ(outcome.taskId, *reported);
  // The start's result does not promise that the agent has already logged the prompt, hence the
  // wait for it.
  pumpUntil([&] { return logged("session/prompt") == 1; });
  waitForStatus(outcome.taskId, TaskStatus::completed);
}

TEST_F(AcpConnectorTest, AStartWhoseTaskCannotBeStoredFailsLeavesNoTaskAndSendsNoPrompt) {
  // The store's files and the session archive each on a disk of its own that fills up.
  const std::filesystem::path archiveFolder = dir / "archive";
  AcpConnector::Configuration with = configuration(spec());
  with.archive = std::make_shared<AcpSessionArchive>(archiveFolder / "acp-sessions.json", clock);
  auto connector = connectConfigured(with);
  // The first pass fails the writes of the store's files, the second those of the session archive.
  // Whichever of them fails, neither place may keep a trace of the task.
  for (const auto &full : {phoneTasksFile().parent_path(), archiveFolder}) {
    SCOPED_TRACE(full.string());
    bool reported = false;
    TaskMadeReport report([&](std::string) -> Awaitable<void> {
      reported = true;
      co_return;
    });
    // The failure applies to the folder until it is ended. It is ended before the checks, so that
    // a failed expectation cannot carry it into the next pass or the final start.
    System::simulateWriteFailure(full, ENOSPC);
    auto error = failureOf(begin(connector->start(project().string(), "hello", {}, report)));
    System::endSimulatedWriteFailure();
    EXPECT_EQ(userText(error), "磁盘已满，没能写入");
    EXPECT_FALSE(reported);
    EXPECT_TRUE(store->overview().tasks->empty());
    EXPECT_TRUE(with.archive->records(agentId).empty());
  }
  // The log spans both passes, so this zero covers both failed starts.
  EXPECT_EQ(logged("session/prompt"), 0u);

  // The same connector works once the disk takes writes again, so a failed start leaves nothing
  // behind that blocks the next one.
  const ConnectorOutcome outcome = run(connector->start(project().string(), "hello", {}));
  waitForStatus(outcome.taskId, TaskStatus::completed);
  EXPECT_EQ(logged("session/prompt"), 1u);
  EXPECT_EQ(with.archive->records(agentId).size(), 1u);
}

TEST_F(AcpConnectorTest, CommandsArrivingTogetherShareOneLaunch) {
  auto connector = connect();
  // Both commands are begun before either is finished, so the second arrives while the launch for
  // the first is still under way.
  auto first = begin(connector->start(project().string(), "one", {}));
  auto second = begin(connector->start(project().string(), "two", {}));
  ConnectorOutcome a = finish(first);
  ConnectorOutcome b = finish(second);
  EXPECT_NE(a.taskId, b.taskId);
  waitForStatus(a.taskId, TaskStatus::completed);
  waitForStatus(b.taskId, TaskStatus::completed);
  // One process and one handshake serve both sessions. The reply checked below belongs to the
  // second task, which shows that the two conversations are not mixed up.
  EXPECT_EQ(logged("start"), 1u);
  EXPECT_EQ(logged("initialize"), 1u);
  EXPECT_EQ(task(b.taskId)->lastMessage, "you said: two");
}

TEST_F(AcpConnectorTest, AHandshakeThatTimesOutFailsEveryWaitingCommandAndIsNotAHandshakeFailure) {
  AcpConnector::Configuration with = configuration(spec({{"FAKE_ACP_INIT", "hang"}}));
  // The folder check gives up at once, so that both commands wait for the launch, not for it,
  // when the handshake's time runs out.
  with.directoryProbe->timeout = Duration::zero();
  auto connector = connectConfigured(with);
  auto first = begin(connector->start(project().string(), "one", {}));
  auto second = begin(connector->start(project().string(), "two", {}));
  // The agent has logged the request and will not answer it. Moving the clock before this point
  // could pass the moment from which the timeout is counted.
  pumpUntil([&] { return logged("initialize") == 1; });
  // Ten virtual seconds are enough to run out the handshake's time, without any real waiting.
  clock->advance(std::chrono::seconds(10));
  // Both commands wait on the same launch, so the one timeout has to reach each of them.
  for (auto *started : {&first, &second}) {
    auto error = failureOf(*started);
    auto connectorError = errorAs<ConnectorError>(error);
    ASSERT_TRUE(connectorError) << kestro::testing::describe(error);
    EXPECT_EQ(connectorError->message(), "等 initialize 的回应超时");
    EXPECT_TRUE(connectorError->containsPrivateDetail());
  }
  EXPECT_EQ(logged("start"), 1u);
  // Two commands failed, yet the launch is reported once. The last field stays false for a
  // timeout, while the failures in the next test set it to true.
  EXPECT_EQ(health, (std::vector<HealthReport>{
                        {ConnectorInfo::Status::error, "等 initialize 的回应超时", false}}));
  EXPECT_FALSE(connector->isRunning());
  const int agent = agentProcess();
  // The process ends in real time, so its end is pumped for and does not follow from advancing the
  // clock.
  pumpUntil([&] { return !System::processExists(agent); });
}

TEST_F(AcpConnectorTest, ALaunchThatFailsReportsWhyAndWhetherTheHandshakeFailed) {
  // Each case breaks the launch in another way: the agent exits during the handshake, answers with
  // another protocol version, or has no program to run. The expected text is compared as a prefix,
  // because the last message goes on with the reason why the program could not be started.
  const struct {
    Environment environment;
    std::optional<std::string> program;
    std::string expected;
  } cases[] = {
      {{{"FAKE_ACP_INIT", "exit"}},
       std::nullopt,
       "agent 进程退出了（退出码 1）：fatal: no model configured"},
      {{{"FAKE_ACP_INIT", "version2"}}, std::nullopt, "不支持的 ACP 版本：2"},
      {{}, (dir / "missing-agent").string(), "无法启动 " + (dir / "missing-agent").string() + "："},
  };
  for (const auto &c : cases) {
    // The fixture collects reports across the loop. Clearing them makes the size check below count
    // this launch alone.
    health.clear();
    AcpAgentSpec agent = spec(c.environment);
    if (c.program) {
      agent.executable = c.program;
    }
    auto connector = connectConfigured(configuration(agent));
    auto error = failureOf(begin(connector->start(project().string(), "hello", {})));
    EXPECT_TRUE(userText(error).starts_with(c.expected)) << userText(error);
    ASSERT_EQ(health.size(), 1u) << c.expected;
    EXPECT_EQ(health[0].status, ConnectorInfo::Status::error);
    // The user reads the same text in the health report as in the failed command, including the
    // part that the prefix check leaves open.
    EXPECT_EQ(health[0].detail, userText(error));
    EXPECT_TRUE(health[0].handshakeFailed) << c.expected;
    EXPECT_FALSE(connector->isRunning());
  }
}

TEST_F(AcpConnectorTest, ACrashReportsTheUnexpectedExitAndCancelsTheHeldRequests) {
  auto connector = connect();
  // Two sessions share one process. The first is left waiting for an approval, and the second then
  // brings the process down, so the waiting task has to fail through no act of its own.
  ConnectorOutcome asking = run(connector->start(project().string(), "permission", {}));
  waitForStatus(asking.taskId, TaskStatus::waitingApproval);
  ConnectorOutcome crashing = run(connector->start(project().string(), "crash now", {}));
  waitForStatus(crashing.taskId, TaskStatus::failed);
  waitForStatus(asking.taskId, TaskStatus::failed);

  const std::string exitText = "agent 进程退出了（退出码 3）：panic: agent crashed on purpose";
  EXPECT_EQ(task(crashing.taskId)->lastMessage, exitText);
  EXPECT_EQ(task(asking.taskId)->lastMessage, exitText);
  // Nobody is left to receive an answer, so the request goes away together with the process.
  EXPECT_FALSE(task(asking.taskId)->pendingRequest);
  // The health report words the exit as unexpected, while the tasks carry the plain exit text.
  // Both hold code 3 and the same closing words.
  EXPECT_EQ(health.back(), (HealthReport{ConnectorInfo::Status::error,
                                         "agent 进程意外退出（退出码 3）：panic: agent crashed "
                                         "on purpose",
                                         false}));
  EXPECT_FALSE(connector->isRunning());
  // A lower bound, since two tasks change and the number of notifications for them is not fixed
  // here.
  EXPECT_GE(tasksChanged, 1);
  auto late = failureOf(begin(connector->approve(asking.taskId, "call-1", Decision::allow)));
  EXPECT_EQ(userText(late), "没有待审批的请求（可能已经处理过了）");
}

TEST_F(AcpConnectorTest, TheIdleStopEndsTheAgentWithEverythingItStarted) {
  auto connector = connect();
  // Before the agent ever answered, nothing says whether it can continue sessions.
  EXPECT_FALSE(connector->controllable("listed", false));
  // For the same id a true second argument is enough, even before the first launch.
  EXPECT_TRUE(connector->controllable("listed", true));
  // This prompt makes the agent start a process of its own and put that process's id in the reply.
  ConnectorOutcome outcome = run(connector->start(project().string(), "grandchild", {}));
  waitForStatus(outcome.taskId, TaskStatus::completed);
  const std::string text = *task(outcome.taskId)->lastMessage;
  ASSERT_TRUE(text.starts_with("grandchild ")) << text;
  // "grandchild " is 11 characters long, so from "grandchild 4321" the number 4321 is read.
  const int grandchild = std::stoi(text.substr(11));
  const int agent = agentProcess();
  ASSERT_TRUE(System::processExists(grandchild));

  // Checks both sides of the limit: 599 idle seconds leave the process running and the 600th stops
  // it.
  clock->advance(std::chrono::seconds(599));
  EXPECT_TRUE(connector->isRunning());
  const int changesBefore = tasksChanged;
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(connector->isRunning());
  // The stop is announced exactly once, as what can be done with listed sessions may depend on
  // whether the process runs.
  EXPECT_EQ(tasksChanged, changesBefore + 1);
  // The agent's process id also names its process group. Waiting for the whole group and for the
  // grandchild shows that the stop reaches further than the agent itself.
  pumpUntil([&] {
    return !System::processExists(grandchild) && !System::processGroupHasLiveMembers(agent);
  });
  // It said it can load sessions: the phone can drive them while the process is gone.
  EXPECT_TRUE(connector->controllable("listed", false));
  EXPECT_FALSE(connector->isInProcess(outcome.taskId));
  // An idle stop is no failure.
  EXPECT_EQ(health, (std::vector<HealthReport>{{ConnectorInfo::Status::ok, std::nullopt, false}}));

  // Unlike an idle stop, a shutdown is final: the next start is refused and does not launch the
  // agent again.
  run(connector->shutdown());
  auto refused = failureOf(begin(connector->start(project().string(), "hello", {})));
  EXPECT_EQ(userText(refused), "Kestro 正在退出");
}

TEST_F(AcpConnectorTest, AFollowUpOfAnUnheldSessionLoadsItOnceAndShowsTheReplayedTranscript) {
  std::string taskId;
  {
    // Completes a task and shuts its connector down. The store and archive belong to the fixture,
    // so the task is still there for the next connector.
    auto first = connect();
    taskId = run(first->start(project().string(), "hello", {})).taskId;
    waitForStatus(taskId, TaskStatus::completed);
    run(first->shutdown());
  }
  // As after a restart: a new connector with the task only in the store.
  auto connector = connect();
  // Reading and continuing are begun together, and both need the session in the new process. They
  // must share one load, since a second would replay the history again.
  auto reading = begin(connector->entries(taskId, 20));
  auto continuing = begin(connector->followUp(taskId, "again", {}));
  TranscriptPage replayed = finish(reading);
  EXPECT_EQ(finish(continuing), (ConnectorOutcome{taskId, true, true}));
  EXPECT_EQ(logged("session/load"), 1u);
  // The page holds the replayed turn alone, although a follow-up was already waiting when it was
  // read.
  EXPECT_EQ(texts(replayed),
            (std::vector<std::pair<Message::Role, std::string>>{
                {Message::Role::user, "hello"}, {Message::Role::agent, "you said: hello"}}));

  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(task(taskId)->lastMessage, "you said: again");
  TranscriptPage page = run(connector->entries(taskId, 20));
  EXPECT_EQ(texts(page), (std::vector<std::pair<Message::Role, std::string>>{
                             {Message::Role::user, "hello"},
                             {Message::Role::agent, "you said: hello"},
                             {Message::Role::user, "again"},
                             {Message::Role::agent, "you said: again"}}));
  std::vector<std::string> ids;
  for (const auto &entry : page.entries) {
    ids.push_back(entry.message.id);
  }
  // An id is the turn's number and the entry's place in that turn, so "2-1" is the second prompt.
  // The count goes on after the replayed turn, which keeps the ids distinct.
  EXPECT_EQ(ids, (std::vector<std::string>{"1-1", "1-2", "2-1", "2-2"}));
  // The session is held by now, so the follow-up's turn and the second reading needed no further
  // load.
  EXPECT_EQ(logged("session/load"), 1u);
}

// Whether the session is still held or known only from the store after a restart, a turn is
// not sent into a folder that was removed.
TEST_F(AcpConnectorTest, AFollowUpInAFolderThatWentAwayIsRefusedBeforeTheAgentIsAsked) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "held");
    // The pass before this one removed the folder, and the first start of each pass needs it.
    std::filesystem::create_directories(project());
    auto first = connect();
    const std::string taskId = run(first->start(project().string(), "hello", {})).taskId;
    waitForStatus(taskId, TaskStatus::completed);
    // Without a restart the follow-up goes through the connector that made the task. With one, it
    // goes through a new connector that has to take the task from the store.
    auto connector = first;
    if (restarted) {
      run(first->shutdown());
      connector = connect();
    }
    std::filesystem::remove_all(project());
    // The log grows across both passes, so the count is taken just before the refusal and compared
    // with itself afterwards.
    const auto prompts = logged("session/prompt");
    std::exception_ptr refused = failureOf(begin(connector->followUp(taskId, "again", {})));
    EXPECT_EQ(userText(refused), "项目目录不存在：" + project().string());
    ASSERT_TRUE(diagnosisOf(refused));
    EXPECT_EQ(*diagnosisOf(refused), FailureDiagnosis::projectMissing());
    EXPECT_EQ(logged("session/prompt"), prompts);
    // A refused follow-up opens no turn, so the task keeps the status its last turn gave it.
    EXPECT_EQ(task(taskId)->status, TaskStatus::completed);
  }
}

TEST_F(AcpConnectorTest, ASessionGetsTheToolsServerWithATokenBoundToItsTaskAndKeepsIt) {
  const AgentToolsConfiguration tools{
      kestro::testing::builtProgram("fake_acp_agent").string(), "http://127.0.0.1:9/tools", {}};
  // Builds a new configuration for each of the two connectors, so that both offer the same tools.
  // The tools are captured by value because the stored function is called after this lambda has
  // returned.
  auto withTools = [&] {
    AcpConnector::Configuration with = configuration(spec());
    with.tools = [tools] { return std::optional<AgentToolsConfiguration>(tools); };
    return with;
  };
  // Reads the token from the first log line of the given method. The number 6 is the length of
  // "token=", so "session/new mcp=kestro token=abc" gives abc.
  auto tokenOf = [&](const std::string &method) -> std::string {
    for (const auto &line : agentLog()) {
      if (line.starts_with(method + " mcp=kestro token=")) {
        return line.substr(line.find("token=") + 6);
      }
    }
    return "";
  };
  std::string taskId;
  {
    auto first = connectConfigured(withTools());
    taskId = run(first->start(project().string(), "hello", {})).taskId;
    waitForStatus(taskId, TaskStatus::completed);
    run(first->shutdown());
  }
  const std::string token = tokenOf("session/new");
  ASSERT_FALSE(token.empty());
  // The token leads back to the task, so a call made with it can be matched to the session it came
  // from.
  EXPECT_EQ(tokens->taskId(token), taskId);

  auto connector = connectConfigured(withTools());
  run(connector->followUp(taskId, "again", {}));
  waitForStatus(taskId, TaskStatus::completed);
  // The second connector hands out the first one's token and no new one, so the binding outlives a
  // shutdown.
  EXPECT_EQ(tokenOf("session/load"), token);
}

TEST_F(AcpConnectorTest, AnAgentThatStopsReadingFailsTheTurnWithTheWriteError) {
  auto connector = connect();
  ConnectorOutcome outcome = run(connector->start(project().string(), "close-stdin", {}));
  waitForStatus(outcome.taskId, TaskStatus::failed);
  // The agent closed its input, so the write fails with EPIPE, which is number 32. The turn ends
  // with that error and does not wait for a reply.
  EXPECT_EQ(task(outcome.taskId)->lastMessage, "无法写入 agent 的标准输入：Broken pipe（32）");
  const int agent = agentProcess();
  // A process that takes no more input is of no use to later commands either, so it is ended as
  // well.
  pumpUntil([&] { return !System::processExists(agent); });
}

TEST_F(AcpConnectorTest, AnAgentThatEndsItsOutputButLivesOnIsEndedAndTheNextCommandStartsAfresh) {
  auto connector = connect();
  ConnectorOutcome asking = run(connector->start(project().string(), "permission", {}));
  waitForStatus(asking.taskId, TaskStatus::waitingApproval);
  // The agent closes its output but keeps running, so there is no exit to notice. The other task
  // still waits for its approval in the same process.
  ConnectorOutcome mute = run(connector->start(project().string(), "close-stdout now", {}));
  pumpUntil([&] { return logged("closed stdout") == 1; });
  const int agent = agentProcess();
  // Nothing more can come from it: once it has had its moment to exit, it is ended.
  pumpUntil([&] { return clock->nextDeadline() == clock->now() + AcpConnector::outputEndGrace; });
  EXPECT_TRUE(System::processExists(agent));
  clock->advance(AcpConnector::outputEndGrace);
  waitForStatus(mute.taskId, TaskStatus::failed);
  waitForStatus(asking.taskId, TaskStatus::failed);
  // By the usual convention 143 is 128 plus 15, the end by SIGTERM, so the exit shown here is the
  // one the connector brought about.
  const std::string exitText = "agent 进程退出了（退出码 143）";
  EXPECT_EQ(task(mute.taskId)->lastMessage, exitText);
  EXPECT_EQ(task(asking.taskId)->lastMessage, exitText);
  EXPECT_FALSE(task(asking.taskId)->pendingRequest);
  EXPECT_EQ(health.back(), (HealthReport{ConnectorInfo::Status::error,
                                         "agent 进程意外退出（退出码 143）", false}));
  EXPECT_FALSE(connector->isRunning());
  pumpUntil([&] { return !System::processExists(agent); });

  ConnectorOutcome fresh = run(connector->start(project().string(), "hello", {}));
  waitForStatus(fresh.taskId, TaskStatus::completed);
  EXPECT_EQ(task(fresh.taskId)->lastMessage, "you said: hello");
  // One start for the muted process and one for its replacement.
  EXPECT_EQ(logged("start"), 2u);
}

TEST_F(AcpConnectorTest, AnInterruptedTurnEndsInterruptedWhateverStopReasonTheAgentGives) {
  // The second pass has the agent claim a normal end of turn after the cancel. The user's
  // interrupt decides the status, not the reason the agent gives.
  for (std::string reason : {"cancelled", "end_turn"}) {
    auto connector = connect({{"FAKE_ACP_CANCEL", reason}});
    ConnectorOutcome outcome = run(connector->start(project().string(), "hang on", {}));
    auto busy = failureOf(begin(connector->followUp(outcome.taskId, "more", {})));
    EXPECT_EQ(userText(busy), "这个会话正在运行，等它这一轮结束再续聊");
    EXPECT_EQ(run(connector->interrupt(outcome.taskId)),
              (ConnectorOutcome{outcome.taskId, true, true}));
    waitForStatus(outcome.taskId, TaskStatus::interrupted);
    run(connector->shutdown());
  }
  EXPECT_EQ(logged("session/cancel"), 2u);
}

TEST_F(AcpConnectorTest, AnInterruptAnswersAHeldPermissionRequestBeforeItCancelsTheTurn) {
  // With "end_turn" the interrupted status cannot come from the agent's stop reason.
  auto connector = connect({{"FAKE_ACP_CANCEL", "end_turn"}});
  ConnectorOutcome outcome = run(connector->start(project().string(), "permission", {}));
  waitForStatus(outcome.taskId, TaskStatus::waitingApproval);
  run(connector->interrupt(outcome.taskId));
  // Checked without waiting: the request is gone by the time the interrupt returns, which may be
  // before the turn itself ends.
  EXPECT_FALSE(task(outcome.taskId)->pendingRequest);
  waitForStatus(outcome.taskId, TaskStatus::interrupted);
  // Answering the held request puts the task back to running for a moment before the cancelled
  // turn ends.
  EXPECT_EQ(statusesSeen(outcome.taskId),
            (std::vector<TaskStatus>{TaskStatus::running, TaskStatus::waitingApproval,
                                     TaskStatus::running, TaskStatus::interrupted}));
  // One copy of the log, since the two iterators can be compared as positions only within the same
  // container.
  auto log = agentLog();
  auto answered = std::find(log.begin(), log.end(), "response 0");
  auto cancelled = std::find(log.begin(), log.end(), "session/cancel");
  ASSERT_NE(answered, log.end());
  ASSERT_NE(cancelled, log.end());
  EXPECT_LT(answered, cancelled);

  // The turn is over, so there is nothing left to interrupt and the command is refused.
  auto idle = failureOf(begin(connector->interrupt(outcome.taskId)));
  EXPECT_EQ(userText(idle), "这个会话现在没有在 Kestro 里运行，只能在电脑上中断");
}

TEST_F(AcpConnectorTest, AgentErrorsOnANewSessionTellTheUserWhatToDo) {
  {
    auto connector = connect({{"FAKE_ACP_NEW", "auth"}});
    auto error = failureOf(begin(connector->start(project().string(), "hello", {})));
    auto signIn = errorAs<ConnectorError>(error);
    ASSERT_TRUE(signIn) << kestro::testing::describe(error);
    EXPECT_EQ(signIn->message(), "请在电脑上登录 Fake Agent");
    EXPECT_EQ(signIn->failureDiagnosis(), FailureDiagnosis::notSignedIn());
    // A missing sign-in is reported as degraded and not as an error: the agent runs and answers,
    // but cannot open a session yet.
    EXPECT_EQ(health.back(),
              (HealthReport{ConnectorInfo::Status::degraded, "请在电脑上登录 Fake Agent", false}));
  }
  {
    auto connector = connect({{"FAKE_ACP_NEW", "lock"}});
    auto error = failureOf(begin(connector->start(project().string(), "hello", {})));
    auto busy = errorAs<AcpConnectorError>(error);
    ASSERT_TRUE(busy) << kestro::testing::describe(error);
    // The reason lets a caller recognise a session held elsewhere without comparing the text shown
    // to the user.
    EXPECT_EQ(busy->reason(), AcpConnectorError::Reason::sessionBusyElsewhere);
    EXPECT_EQ(busy->message(), "这个会话正开在电脑上的 Fake Agent 里");
  }
}

TEST_F(AcpConnectorTest, CommandsCheckTheirArgumentsBeforeTheyStartAnything) {
  auto connector = connect({{"FAKE_ACP_CAPS", "noimage"}});
  auto png = dir.write("shot.png", "not really a png");
  const std::string other = "acp:other:ses_1";
  // The commands are held as functions so that each begins when the loop reaches it. Begun
  // together, the one that launches the agent could no longer be told from those refused
  // beforehand.
  const struct {
    std::function<Awaitable<ConnectorOutcome>()> command;
    std::string expected;
  } cases[] = {
      {[&] { return connector->start((dir / "nowhere").string(), "hi", {}); },
       "项目目录不存在：" + (dir / "nowhere").string()},
      {[&] { return connector->followUp(other, "hi", {}); }, "任务 id 不属于这个 agent：" + other},
      {[&] { return connector->interrupt("acp:fake:unknown"); },
       "这个会话现在没有在 Kestro 里运行，只能在电脑上中断"},
      // Image support is known only once the agent answered: this start launches it.
      {[&] { return connector->start(project().string(), "look", {png}); },
       "这个 Agent 暂不支持发图"},
      {[&] { return connector->followUp("acp:fake:unknown", "hi", {}); },
       "本机没有这个任务：acp:fake:unknown"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(userText(failureOf(begin(c.command()))), c.expected);
  }
  // Five refused commands led to one launch, from the start with an image, and none of them got as
  // far as opening a session.
  EXPECT_EQ(logged("start"), 1u);
  EXPECT_EQ(logged("session/new"), 0u);
  EXPECT_FALSE(connector->isInProcess(other));
  EXPECT_FALSE(connector->isRunningTurn(other));
  EXPECT_FALSE(connector->completeTranscript(other, 10));
  // Now that the agent said it takes no images, a start with one fails before any agent work.
  connector->update(spec({{"FAKE_ACP_CAPS", "noimage"}})); // the same command: the process stays
  EXPECT_TRUE(connector->isRunning());
  EXPECT_EQ(userText(failureOf(begin(connector->start(project().string(), "look", {png})))),
            "这个 Agent 暂不支持发图");
  // The second image start was refused from what the first handshake had told, without another
  // one.
  EXPECT_EQ(logged("initialize"), 1u);

  AcpAgentSpec withoutCommand = spec();
  // With no program to launch, the start fails with advice of its own and not with a launch error.
  withoutCommand.executable.reset();
  auto unlaunchable = connectConfigured(configuration(withoutCommand));
  EXPECT_EQ(userText(failureOf(begin(unlaunchable->start(project().string(), "hi", {})))),
            "Fake Agent 没有配置启动命令，也没有在电脑上运行，没法从手机新建任务");
}

TEST_F(AcpConnectorTest, TheIdleStopWaitsForTheRunningTurnAndCountsFromItsEnd) {
  auto connector = connect();
  ConnectorOutcome outcome = run(connector->start(project().string(), "hang on", {}));
  // The turn must be open at the agent before the clock moves, or the test would measure an idle
  // process.
  pumpUntil([&] { return logged("session/prompt") == 1; });
  // 700 seconds exceed the 600 second limit, yet an open turn keeps the process alive.
  clock->advance(std::chrono::seconds(700));
  EXPECT_TRUE(connector->isRunning());
  run(connector->interrupt(outcome.taskId));
  waitForStatus(outcome.taskId, TaskStatus::interrupted);
  // The count begins anew when the turn ends: 599 seconds are still too few, although far more
  // than 600 have passed since the start.
  clock->advance(std::chrono::seconds(599));
  EXPECT_TRUE(connector->isRunning());
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(connector->isRunning());
}

TEST_F(AcpConnectorTest, StoppingEndsTheTurnsInterruptedAndANewCommandLineStartsAfresh) {
  auto connector = connect();
  ConnectorOutcome asking = run(connector->start(project().string(), "permission", {}));
  waitForStatus(asking.taskId, TaskStatus::waitingApproval);
  const int firstAgent = agentProcess();
  run(connector->stop());
  // Read without waiting, so the tasks are settled before the stop completes. They end interrupted
  // and not failed as after a crash, because the stop was asked for.
  EXPECT_EQ(statusOf(asking.taskId), TaskStatus::interrupted);
  EXPECT_FALSE(task(asking.taskId)->pendingRequest);
  EXPECT_FALSE(connector->isRunning());
  EXPECT_EQ(
      userText(failureOf(begin(connector->approve(asking.taskId, "call-1", Decision::allow)))),
      "没有待审批的请求（可能已经处理过了）");
  pumpUntil([&] { return !System::processExists(firstAgent); });

  // A stop is not a shutdown: the connector takes the next command and launches a second process
  // for it.
  ConnectorOutcome next = run(connector->start(project().string(), "hello", {}));
  waitForStatus(next.taskId, TaskStatus::completed);
  EXPECT_EQ(logged("start"), 2u);
  // A changed command line ends the process at once; the next command starts the new one.
  connector->update(spec({{"FAKE_ACP_CANCEL", "end_turn"}}));
  EXPECT_FALSE(connector->isRunning());
  // What the old process said it could do need not hold for the new command, so it is forgotten
  // until the next handshake.
  EXPECT_FALSE(connector->knownCapabilities());
  ConnectorOutcome after = run(connector->start(project().string(), "hello", {}));
  waitForStatus(after.taskId, TaskStatus::completed);
  EXPECT_EQ(logged("start"), 3u);
  // Ending the process on purpose is no failure.
  for (const auto &report : health) {
    EXPECT_EQ(report.status, ConnectorInfo::Status::ok);
  }
}

TEST_F(AcpConnectorTest, AtMostAHundredTranscriptsStayInMemoryAndTheRestAreLoadedAgain) {
  AcpConnector::Configuration with = configuration(spec());
  with.archive = std::make_shared<AcpSessionArchive>(std::nullopt, clock); // no file: faster
  auto connector = connectConfigured(with);
  std::vector<std::string> tasks;
  // Runs from 0 to 100 inclusive, which makes 101 tasks, one more than the limit.
  for (int i = 0; i <= 100; ++i) {
    tasks.push_back(
        run(connector->start(project().string(), "hello " + std::to_string(i), {})).taskId);
    waitForStatus(tasks.back(), TaskStatus::completed);
    // Sets the transcripts a second apart, so that it is clear which one is oldest when one has to
    // go.
    clock->advance(std::chrono::seconds(1));
  }
  // The 101st transcript pushed the oldest one out, and with it the process's hold on it.
  EXPECT_FALSE(connector->completeTranscript(tasks.front(), 10));
  EXPECT_FALSE(connector->isInProcess(tasks.front()));
  // Exactly one transcript was dropped, so the second task still has its own. Looking at it here
  // does not make it count as recently used, as its removal further down shows.
  EXPECT_TRUE(connector->completeTranscript(tasks[1], 10));
  EXPECT_TRUE(connector->isInProcess(tasks.back()));
  EXPECT_EQ(logged("session/load"), 0u);

  // Reading the dropped session loads it from the agent again, and its replayed history comes back
  // complete.
  TranscriptPage page = run(connector->entries(tasks.front(), 10));
  EXPECT_EQ(logged("session/load"), 1u);
  EXPECT_EQ(texts(page),
            (std::vector<std::pair<Message::Role, std::string>>{
                {Message::Role::user, "hello 0"}, {Message::Role::agent, "you said: hello 0"}}));
  // Loading it back pushed out the next oldest instead.
  EXPECT_FALSE(connector->completeTranscript(tasks[1], 10));
  EXPECT_TRUE(connector->isInProcess(tasks.front()));
}

TEST(AcpConnectorHelpers, ErrorsExitsImagesAndAgedRecordsAreDescribed) {
  // The log category names the kind of failure and its method or code, and leaves out the peer's
  // own message: the "x" below does not appear in it.
  EXPECT_EQ(
      AcpConnector::logCategory(std::make_exception_ptr(JSONRPCPeerError::timeout("session/list"))),
      "timeout session/list");
  EXPECT_EQ(AcpConnector::logCategory(std::make_exception_ptr(JSONRPCError(-32603, "x"))),
            "rpc error -32603");
  EXPECT_EQ(AcpConnector::describe(std::make_exception_ptr(JSONRPCError(-32603, "boom"))), "boom");
  EXPECT_EQ(AcpConnector::exitDescription({1, std::nullopt}), "agent 进程退出了（退出码 1）");
  EXPECT_EQ(AcpConnector::exitDescription({2, "bad"}), "agent 进程退出了（退出码 2）：bad");
  // The extension is matched without regard to case, heif shares the type of heic, and an unknown
  // or missing extension falls back to JPEG.
  const std::pair<std::string, std::string> types[] = {
      {"PNG", "image/png"},     {"jpg", "image/jpeg"}, {"heif", "image/heic"},
      {"svg", "image/svg+xml"}, {"bmp", "image/jpeg"}, {"", "image/jpeg"}};
  for (const auto &[extension, type] : types) {
    EXPECT_EQ(AcpConnector::mimeType(extension), type) << extension;
  }

  const WallTime now = VirtualClock::wallStart(); // 2024-05-01T09:30:00Z
  // Measured from 09:30 on 1 May, the completed record is 24 hours and 1 minute old and becomes
  // idle, while the failed one is 30 minutes old and stays as it is. An approval left open for an
  // hour, or a running task whose time cannot be read, becomes interrupted. At 48 hours a waiting
  // task becomes idle and not interrupted.
  const struct {
    TaskStatus status;
    std::string updatedAt;
    TaskStatus expected;
  } cases[] = {
      {TaskStatus::waitingApproval, "2024-05-01T08:30:00Z", TaskStatus::interrupted},
      {TaskStatus::running, "not a time", TaskStatus::interrupted},
      {TaskStatus::completed, "2024-04-30T09:29:00Z", TaskStatus::idle},
      {TaskStatus::waitingInput, "2024-04-29T09:30:00Z", TaskStatus::idle},
      {TaskStatus::failed, "2024-05-01T09:00:00Z", TaskStatus::failed},
  };
  for (const auto &c : cases) {
    TaskRecord record;
    record.status = c.status;
    record.updatedAt = c.updatedAt;
    // Each record gets a request, even in a status that would not normally have one, to show which
    // statuses drop it.
    record.pendingRequest = PendingRequest{"r", PendingRequest::Kind::command, "run"};
    TaskRecord aged = AcpConnector::aged(record, now);
    EXPECT_EQ(aged.status, c.expected) << c.updatedAt;
    // The status before aging decides. The completed record keeps its request although it turns
    // idle, while those that were running or waiting lose theirs.
    EXPECT_EQ(aged.pendingRequest.has_value(),
              c.status == TaskStatus::completed || c.status == TaskStatus::failed);
  }
  EXPECT_FALSE(AcpConnector::isDirectory(""));
}

} // namespace
} // namespace kestro::acp::harness
