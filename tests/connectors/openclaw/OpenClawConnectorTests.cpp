/*
 * Drives an OpenClaw connector against a fake gateway process over a real socket, then reads the
 * results from the task store, the recorded health reports and the lines the fake received. A test
 * usually makes a connector for the fake's port, connects it, and then issues commands or feeds
 * events straight into handle. Backoff, time-outs and refresh delays run on the virtual clock, so
 * a test first waits until the expected deadline is set and then advances by that amount. A test
 * that makes a second connector shuts the first one down before that.
 */
#include "OpenClawFixture.hpp"

#include <algorithm>
#include <cerrno>

#include "connectors/openclaw/OpenClawConnectorFactory.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::openclaw::harness {
namespace {

using Decision = Command::Approve::Decision;
using Status = ConnectorInfo::Status;

// What the fake received, by method (the first word of each line).
std::vector<std::string> methodsOf(const Json &received) {
  // A line without a space is kept whole, because find then gives npos and substr takes
  // everything. "chat.send {...}" becomes "chat.send".
  std::vector<std::string> methods;
  for (const auto &line : received) {
    const std::string text = line.get<std::string>();
    methods.push_back(text.substr(0, text.find(' ')));
  }
  return methods;
}

// Compares whole method names, so a longer name with the same beginning is not counted. The
// sessions that ask opens count under "connect" too.
std::size_t countOf(const Json &received, const std::string &method) {
  auto methods = methodsOf(received);
  return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
}

TEST_F(OpenClawTest, BootstrapsAndDrivesSessionsFromThePhone) {
  FakeGateway fake({"--token", "tok", "--session", "agent:main:desk"});
  make(fake.port(), "tok");
  connect();
  auto desk = task("agent:main:desk");
  ASSERT_TRUE(desk);
  // This session was at the gateway before the connector came, hence the desktop origin. The path
  // below equals the workspaceDirectory that make puts in the configuration.
  EXPECT_EQ(desk->origin, TaskOrigin::desktop);
  EXPECT_TRUE(desk->controllable);
  EXPECT_EQ(desk->projectPath, "/home/ana/.openclaw/workspace");
  // The last connect belongs to the session ask opens to put this question. The debug.received
  // request itself is not in the list.
  EXPECT_EQ(
      methodsOf(ask("debug.received")),
      (std::vector<std::string>{"connect", "sessions.subscribe", "exec.approval.list", "connect"}))
      << "a subscribe answer with a list needs no sessions.list";

  // The session runs in the phone's folder.
  ::kestro::testing::TempDir project("openclaw-project");
  const std::string folder = project.path().string();
  // The folder goes in with a leading space and a trailing newline. The project path and the cwd
  // checked below are the bare folder, so the connector has to trim it.
  auto started = finished(connector->start({" " + folder + "\n", "Fix the build please"}));
  ASSERT_TRUE(started->outcome) << started->errorText();
  // A task id is "openclaw:" followed by the session key, and the fake names its first created
  // session agent:main:dashboard:1. The task helper adds the prefix itself, while commands need
  // the full id.
  EXPECT_EQ(*started->outcome, (ConnectorOutcome{"openclaw:agent:main:dashboard:1", true, true}));
  // The running state is waited for, as it need not be in the store yet when the start command
  // finishes.
  ASSERT_TRUE(loop.runUntil([&] {
    auto record = task("agent:main:dashboard:1");
    return record && record->status == TaskStatus::running;
  }));
  auto created = task("agent:main:dashboard:1");
  // The same store tells a session started through the connector from one found at the gateway by
  // this origin: watch here, desktop for the one above.
  EXPECT_EQ(created->origin, TaskOrigin::watch);
  EXPECT_EQ(created->title, "Fix the build please");
  EXPECT_EQ(created->projectPath, folder);

  auto again = finished(connector->followUp({"openclaw:agent:main:dashboard:1", "more"}));
  ASSERT_TRUE(again->outcome) << again->errorText();
  auto interrupted = finished(connector->interrupt("openclaw:agent:main:dashboard:1"));
  ASSERT_TRUE(interrupted->outcome) << interrupted->errorText();
  // Read without waiting: the store must show the interruption by the time the command has
  // finished.
  EXPECT_EQ(task("agent:main:dashboard:1")->status, TaskStatus::interrupted);

  const Json received = ask("debug.received");
  std::vector<std::string> lines;
  for (const auto &line : received) {
    lines.push_back(line.get<std::string>());
  }
  // The whole line is compared, so cwd is the only parameter of the create request.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "sessions.create " + Json{{"cwd", folder}}.dump()),
      lines.end());
  // The follow-up went into the existing session, so two prompts still make one create.
  EXPECT_EQ(countOf(received, "sessions.create"), 1u);
  std::vector<std::string> sends;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(sends),
               [](const std::string &line) { return line.starts_with("chat.send "); });
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(sends[0], sends[1]) << "each prompt has its own idempotency key";
  EXPECT_EQ(countOf(received, "chat.abort"), 1u);

  // The folder goes away: the next prompt is refused here, before the gateway is asked.
  std::filesystem::remove_all(folder);
  auto gone = finished(connector->followUp({"openclaw:agent:main:dashboard:1", "and more"}));
  EXPECT_EQ(gone->errorText(), "项目目录不存在：" + folder);
  ASSERT_TRUE(diagnosisOf(gone->error));
  EXPECT_EQ(*diagnosisOf(gone->error), FailureDiagnosis::projectMissing());
  // Still the two sends from before, which shows that the refused prompt never left the connector.
  EXPECT_EQ(countOf(ask("debug.received"), "chat.send"), 2u);

  // The transcript comes through the live gateway.
  auto failing = [](std::string, int) -> Awaitable<Json> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is then raised when the result is awaited, not at the call itself.
    throw std::runtime_error("the live gateway should have served");
    co_return Json();
  };
  auto reader = makePreferringReader(connector, failing);
  // This reader gets a fetch that throws, so a page can only come from the connector. Both prompts
  // are there, the older one first, below the limit of 10.
  auto page = runMain(loop.context, reader->entries("openclaw:agent:main:dashboard:1", 10));
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].message.text, "Fix the build please");
  EXPECT_EQ(page.entries[1].message.text, "more");
}

// Two ways a start can fail over its folder: the path does not exist, or the gateway refuses to
// open a session there. Either way no prompt may be sent and no session may stay behind, since a
// prompt in some other folder would be worse than an error.
TEST_F(OpenClawTest, AStartThatCannotRunInItsFolderFailsSayingWhy) {
  ::kestro::testing::TempDir project("openclaw-project");
  const std::string folder = project.path().string();
  const std::string missing = (project / "gone").string();
  struct Case {
    std::vector<std::string> gateway;
    std::string folder;
    std::string error;
  };
  // The first case is refused for the missing path. In the second the folder exists, and the
  // gateway's own reason, "missing scope: operator.admin", is appended to the connector's message.
  for (const auto &[options, path, error] : std::vector<Case>{
           {{}, missing, "项目目录不存在：" + missing},
           {{"--deny-admin"},
            folder,
            "OpenClaw 没能在项目目录里开会话（" + folder + "）：missing scope: operator.admin"}}) {
    FakeGateway fake(options);
    make(fake.port());
    connect();
    auto refused = finished(connector->start({path, "hello"}));
    EXPECT_EQ(refused->errorText(), error);
    EXPECT_EQ(countOf(ask("debug.received"), "chat.send"), 0u) << error;
    EXPECT_TRUE(connector->sessions().empty()) << error;
    // The fixture's destructor shuts down only the connector it holds last, and make overwrites
    // that pointer. Each round therefore ends its own connector while its gateway is still
    // running.
    runMain(loop.context, connector->shutdown());
    connector.reset();
  }
}

TEST_F(OpenClawTest, ApprovesOnlyTheSessionsOwnPendingRequest) {
  FakeGateway fake;
  make(fake.port());
  connect();
  // A prompt beginning with "run:" makes the fake ask for approval of the command after it. Two
  // sessions are needed so that the id of one can be tried on the other.
  auto first = finished(connector->start({"", "run:rm -rf build"}));
  auto second = finished(connector->start({"", "run:make install"}));
  ASSERT_TRUE(first->outcome && second->outcome);
  const std::string taskA = first->outcome->taskId;
  const std::string taskB = second->outcome->taskId;
  // The connector's own list of approvals and the task in the store are waited for separately,
  // because the test reads the pending request from the store.
  ASSERT_TRUE(loop.runUntil([&] { return connector->approvals().size() == 2; }));
  ASSERT_TRUE(loop.runUntil([&] {
    auto record = store->task(taskA);
    return record && record->status == TaskStatus::waitingApproval;
  }));
  auto pending = store->task(taskA)->pendingRequest;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->summary, "rm -rf build");
  // The start named no folder, so this directory comes with the gateway's approval request.
  EXPECT_EQ(pending->detail, "目录：/srv/project");
  EXPECT_EQ(pending->questions, std::vector<PendingQuestion>{OpenClawConnector::scopeQuestion()});
  const std::string idA = pending->id;
  const std::string idB = store->task(taskB)->pendingRequest->id;

  // A prefix of a pending id, an id of another session and an unknown id go nowhere.
  for (const auto &[taskId, requestId] : std::vector<std::pair<std::string, std::string>>{
           {taskA, idA.substr(0, idA.size() - 1)}, {taskA, idB}, {taskB, "nope"}}) {
    // The pairs are traced against exact matching: idA without its last character, idB given for
    // the first task, and an id nobody issued. A lookup by prefix, or by request id alone, would
    // let one of the first two through.
    auto refused = finished(connector->approve({taskId, requestId, Decision::allow}));
    EXPECT_EQ(refused->errorText(), "没有待审批的请求（可能已经处理过了）") << requestId;
  }
  // The count is taken at the gateway, so it shows the three refusals were decided locally.
  EXPECT_EQ(countOf(ask("debug.received"), "exec.approval.resolve"), 0u);

  // This answer to the scope question turns a plain allow into "allow-always" on the wire, as the
  // first resolve line below shows.
  ApprovalAnswers always{{"scope", {"以后都允许"}}};
  auto approved = finished(connector->approve({taskA, idA, Decision::allow, always}));
  ASSERT_TRUE(approved->outcome) << approved->errorText();
  EXPECT_EQ(approved->outcome->taskId, taskA);
  // Sent only after the first approval has finished, which fixes the order of the two resolve
  // lines.
  auto denied = finished(connector->approve({taskB, idB, Decision::deny}));
  ASSERT_TRUE(denied->outcome) << denied->errorText();
  const Json received = ask("debug.received");
  std::vector<std::string> resolves;
  for (const auto &line : received) {
    if (line.get<std::string>().starts_with("exec.approval.resolve")) {
      resolves.push_back(line.get<std::string>());
    }
  }
  // Each line carries the id of its own session's request: idA with the standing permission, idB
  // with a plain deny.
  EXPECT_EQ(resolves, (std::vector<std::string>{"exec.approval.resolve " + idA + " allow-always",
                                                "exec.approval.resolve " + idB + " deny"}));
  EXPECT_NE(store->task(taskA)->status, TaskStatus::waitingApproval);
  // An id that was settled gets a different message from an unknown one, so the connector has to
  // remember which approvals it has handled.
  auto twice = finished(connector->approve({taskA, idA, Decision::allow}));
  EXPECT_EQ(twice->errorText(), "这条审批已经处理过了");
}

// Allow and deny sent together (two phones, a double tap): one reaches the gateway, the other
// is told the approval was handled, whichever comes first.
TEST_F(OpenClawTest, TwoAnswersAtOnceSettleTheApprovalOnceAndTheLaterOneReadsHandled) {
  // Both orders are run, so the outcome must depend on which command came first and not on whether
  // it allows or denies.
  for (const auto &[first, second] : std::vector<std::pair<Decision, Decision>>{
           {Decision::allow, Decision::deny}, {Decision::deny, Decision::allow}}) {
    FakeGateway fake;
    make(fake.port());
    connect();
    auto started = finished(connector->start({"", "run:rm -rf build"}));
    ASSERT_TRUE(started->outcome) << started->errorText();
    const std::string taskId = started->outcome->taskId;
    // The request id is read from the store right after this, so the pending request has to be
    // there first.
    ASSERT_TRUE(loop.runUntil([&] {
      auto record = store->task(taskId);
      return record && record->pendingRequest;
    }));
    const std::string requestId = store->task(taskId)->pendingRequest->id;
    // Both commands are issued before the loop is run for either, so the second arrives while the
    // first is still waiting for the gateway.
    auto winner = command(connector->approve({taskId, requestId, first}));
    auto loser = command(connector->approve({taskId, requestId, second}));
    ASSERT_TRUE(loop.runUntil([&] { return winner->done && loser->done; }));
    ASSERT_TRUE(winner->outcome) << winner->errorText();
    EXPECT_EQ(loser->errorText(), "这条审批已经处理过了");
    // The later answer was settled inside the connector. Had it been passed on, the gateway would
    // have received two resolves.
    EXPECT_EQ(countOf(ask("debug.received"), "exec.approval.resolve"), 1u);
    runMain(loop.context, connector->shutdown());
    connector.reset();
  }
}

TEST_F(OpenClawTest, CommandsFailWithoutAGatewayOrWithImages) {
  // The connector is never started here, and its port has no listener. Images, a malformed id and
  // a model choice still get messages of their own, so those checks must come before the one for a
  // connection.
  make(closedPort());
  auto start = finished(connector->start({"/p", "x", ImageFiles{"/tmp/a.png"}}));
  EXPECT_EQ(start->errorText(), "这个 Agent 暂不支持发图");
  auto follow = finished(connector->followUp({"openclaw:k", "x"}));
  EXPECT_EQ(follow->errorText(), "OpenClaw Gateway 没有连上");
  // After the prefix the key is a single space, which does not count as a session key.
  auto bad = finished(connector->interrupt("openclaw: "));
  EXPECT_EQ(bad->errorText(), "任务 id 不合法：openclaw: ");
  auto model = finished(connector->start({"/p", "x", {}, ModelSelection{"m", std::nullopt}}));
  EXPECT_EQ(model->errorText(), "这个 agent 不能从手机选模型");
  // chatHistory is given the bare session key, unlike the commands, which take a task id. The
  // exception it raises is caught and handed back for inspection.
  auto history =
      runMain(loop.context, ::kestro::testing::failureOf(connector->chatHistory("k", 5)));
  EXPECT_EQ(::kestro::testing::errorAs<ConnectorError>(history)->message(),
            "OpenClaw Gateway 没有连上");
}

TEST_F(OpenClawTest, BacksOffWhileTheGatewayIsDownAndReportsOnce) {
  const int port = closedPort();
  make(port);
  // Starting twice must not begin a second connection loop. A second loop would double the
  // configuration reads counted below.
  connector->start();
  connector->start();
  const std::string unreachable =
      "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(port) + "）";
  // The wait doubles from 1 s up to 32 s and is then held at 60 s, where doubling would give 64.
  // Each round waits for the deadline before moving the clock, so the attempt before it has
  // already failed.
  for (int seconds : {1, 2, 4, 8, 16, 32, 60, 60}) {
    ASSERT_TRUE(loop.awaitOnlyDeadlineIn(std::chrono::seconds(seconds))) << seconds;
    loop.clock->advance(std::chrono::seconds(seconds));
  }
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(60s));
  // One attempt is made at once and one after each of the eight waits, which makes nine.
  EXPECT_EQ(configReads, 9) << "one configuration read per attempt, one loop";
  // Nine equal failures make one report: health is published when it changes, not per attempt.
  EXPECT_EQ(health, (std::vector<HealthReport>{{Status::degraded, unreachable}}));

  // A reannouncement repeats the current health even though it has not changed, so the count goes
  // to two.
  runMain(loop.context, connector->reannounceHealth());
  EXPECT_EQ(health.size(), 2u);
  EXPECT_EQ(health.back(), (HealthReport{Status::degraded, unreachable}));
}

TEST_F(OpenClawTest, ReportsARefusedTokenAndReconnectsAfterTheGatewayGoes) {
  FakeGateway refusing({"--token", "right"});
  make(refusing.port(), "wrong");
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return !health.empty(); }));
  EXPECT_EQ(health[0],
            (HealthReport{Status::degraded, "OpenClaw Gateway 拒绝了连接：unauthorized: gateway "
                                            "token mismatch (provide gateway auth token)"}));
  // The stopped loop must not try the refusing gateway again while the configuration is being
  // changed.
  connector->stop();
  runReady(loop.context); // the stop's clean-up closes the refused connection

  auto fake = std::make_unique<FakeGateway>(std::vector<std::string>{"--session", "agent:main:s"});
  // The connector reads its configuration through a callback that returns this member, so changing
  // the fields is enough for the next start. No new connector is needed.
  config.port = fake->port();
  config.token.reset();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return health.size() == 2; }));
  EXPECT_EQ(health[1], (HealthReport{Status::ok, std::nullopt}));
  EXPECT_TRUE(task("agent:main:s")->controllable);

  // Destroying the fake kills its process, which ends the live connection from the far side.
  fake.reset();
  ASSERT_TRUE(loop.runUntil([&] { return health.size() == 3; }));
  EXPECT_EQ(health[2].message,
            "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(config.port) + "）");
  EXPECT_FALSE(connector->isConnected());
  EXPECT_FALSE(task("agent:main:s")->controllable) << "kept, but not controllable";
  // The wait is back at the first step of the backoff. The clock has not been moved, so the report
  // above came without any of this second having passed.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(1s)) << "an ended connection retries after 1 s";
}

TEST_F(OpenClawTest, BootstrapFallsBackWhenTheGatewayRefusesParts) {
  // This gateway turns down the subscribe parameters and the approval list. Neither refusal may
  // keep the connector from becoming healthy.
  FakeGateway fake({"--refuse-subscribe-params", "--refuse", "exec.approval.list"});
  make(fake.port());
  // Planted before connecting, to show that a refused approval list is not taken for an empty one.
  // Were it treated as empty, this entry would be cleared.
  connector->mutableApprovals()["kept"] = {
      "kept", "k", "ls", std::nullopt, VirtualClock::wallStart(), std::nullopt};
  connect();
  // The first subscribe is refused and a second one follows. That answer brings no sessions, so
  // sessions.list has to fetch them. The approval list is asked for last, and the final connect
  // comes from ask.
  EXPECT_EQ(methodsOf(ask("debug.received")),
            (std::vector<std::string>{"connect", "sessions.subscribe", "sessions.subscribe",
                                      "sessions.list", "exec.approval.list", "connect"}));
  EXPECT_TRUE(connector->approvals().contains("kept"));

  // No answer is treated differently from a refusal: after 15 s without the approval list the
  // whole attempt fails and the health turns degraded.
  FakeGateway silent({"--silent", "exec.approval.list"});
  config.port = silent.port();
  // The restart makes the connector read the configuration again and so find the silent gateway's
  // port.
  connector->stop();
  connector->start();
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(15s));
  loop.clock->advance(15s);
  ASSERT_TRUE(loop.runUntil([&] { return health.back().status == Status::degraded; }))
      << "a time-out of the approval list ends the attempt";
}

TEST_F(OpenClawTest, FollowsGatewayEvents) {
  FakeGateway fake({"--session", "agent:main:a"});
  make(fake.port());
  connect();
  auto final = Json::parse(R"({"sessionKey":"agent:main:a","state":"final",
                              "message":{"content":[{"type":"text","text":"All done"}]}})");
  // handle is called directly, without the socket, so the store can be checked on the next line
  // without waiting.
  connector->handle("chat", final);
  EXPECT_EQ(task("agent:main:a")->status, TaskStatus::completed);
  EXPECT_EQ(task("agent:main:a")->lastMessage, "All done");
  const auto updated = task("agent:main:a")->updatedAt;
  // Moving the clock makes a second publication visible, as it would carry a time 5 s later.
  loop.clock->advance(5s);
  connector->handle("chat", final);
  EXPECT_EQ(task("agent:main:a")->updatedAt, updated) << "an unchanged session is not republished";

  // The error text arrives with spaces around it and is stored trimmed, as "quota".
  connector->handle("chat", Json::parse(R"({"sessionKey":"agent:main:a","state":"error",
                                            "errorMessage":" quota "})"));
  EXPECT_EQ(task("agent:main:a")->status, TaskStatus::failed);
  EXPECT_EQ(task("agent:main:a")->lastMessage, "quota");

  // Two unusable changes and a chat of an unknown session make one list request after 0.5 s.
  connector->handle("sessions.changed", std::nullopt);
  // The key is a number here, so the row names no session. Such an event cannot be applied and can
  // only lead to reading the list again.
  connector->handle("sessions.changed", Json::parse(R"({"session":{"key":3}})"));
  connector->handle("chat", Json::parse(R"({"sessionKey":"agent:main:new","state":"delta"})"));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(500ms));
  loop.clock->advance(500ms);
  // Each check asks the fake anew. Waiting for at least one request, and only then comparing with
  // exactly one, lets a surplus request show up as a failure.
  ASSERT_TRUE(loop.runUntil([&] { return countOf(ask("debug.received"), "sessions.list") >= 1u; }));
  EXPECT_EQ(countOf(ask("debug.received"), "sessions.list"), 1u);

  // A usable row is applied directly, even for a session not seen before, without a list request.
  connector->handle(
      "sessions.changed",
      Json::parse(R"({"session":{"key":"agent:main:b","label":"B","status":"running"}})"));
  EXPECT_EQ(task("agent:main:b")->status, TaskStatus::running);
  // An archived session is taken out of the store, not merely marked.
  connector->handle("sessions.changed",
                    Json::parse(R"({"session":{"key":"agent:main:b","archived":true}})"));
  EXPECT_FALSE(task("agent:main:b"));

  connector->handle(
      "exec.approval.requested",
      Json::parse(R"({"id":"x1","request":{"command":"ls","sessionKey":"agent:main:a"}})"));
  EXPECT_EQ(task("agent:main:a")->status, TaskStatus::waitingApproval);
  // The task had been failed by the error event before the refresh. Completed therefore cannot be
  // a state remembered from that event.
  connector->handle("exec.approval.resolved", Json::parse(R"({"id":"x1"})"));
  EXPECT_EQ(task("agent:main:a")->status, TaskStatus::completed)
      << "back to the state of the gateway's list that the refresh read";
}

TEST_F(OpenClawTest, TheFinalAnswerStaysTheLastMessageWhileThePreviewLagsBehind) {
  FakeGateway fake;
  make(fake.port());
  connect();
  auto started = finished(connector->start({"", "say hello"}));
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string key = "agent:main:dashboard:1";
  // The gateway's change event of the send previews the prompt.
  ASSERT_TRUE(loop.runUntil([&] {
    // The prompt's preview must have arrived before the final answer is fed in. Otherwise that
    // event could come later and blur what is being tested.
    auto record = task(key);
    return record && record->lastMessage == "say hello";
  }));
  connector->handle("chat",
                    Json{{"sessionKey", key},
                         {"state", "final"},
                         {"message", {{"content", {{{"type", "text"}, {"text", "Hello!"}}}}}}});
  // Status and text are kept from the final event, and its time is noted so that a later update
  // can be recognised.
  ASSERT_EQ(task(key)->lastMessage, "Hello!");
  const std::string finalAt = task(key)->updatedAt;

  // The run has ended at the gateway, whose list still previews the prompt; the list's row
  // brings its own time.
  ask("debug.settle", {{"sessionKey", key}});
  // A change without a payload schedules a list request 0.5 s later, which brings in the row with
  // the old preview.
  connector->handle("sessions.changed", std::nullopt);
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(500ms));
  loop.clock->advance(500ms);
  // Status and message are meant to stay as they are, so the changed time is the only sign that
  // the list's row has been applied.
  ASSERT_TRUE(loop.runUntil([&] { return task(key)->updatedAt != finalAt; }));
  EXPECT_EQ(task(key)->status, TaskStatus::completed);
  EXPECT_EQ(task(key)->lastMessage, "Hello!");
  // The same stale preview, this time in a change event instead of the list, must not replace the
  // answer either.
  connector->handle(
      "sessions.changed",
      Json{{"session", {{"key", key}, {"status", "done"}, {"lastMessagePreview", "say hello"}}}});
  EXPECT_EQ(task(key)->lastMessage, "Hello!");

  // A new run lets the list speak again.
  connector->handle("chat", Json{{"sessionKey", key}, {"state", "delta"}});
  // The delta before this marked a new run, so the preview in this row is believed again.
  connector->handle(
      "sessions.changed",
      Json{{"session",
            {{"key", key}, {"status", "running"}, {"lastMessagePreview", "and goodbye"}}}});
  EXPECT_EQ(task(key)->status, TaskStatus::running);
  EXPECT_EQ(task(key)->lastMessage, "and goodbye");
}

TEST_F(OpenClawTest, AListRowNoNewerThanTheFinalAnswerDoesNotUndoIt) {
  FakeGateway fake;
  make(fake.port());
  connect();
  auto started = finished(connector->start({"", "say hello"}));
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string key = "agent:main:dashboard:1";
  // Gives the virtual wall time plus an offset as epoch milliseconds, the unit of updatedAt in the
  // rows. The clock stands still in this test, so an offset is measured from the moment of the
  // final answer.
  const auto millis = [&](Duration offset) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (loop.clock->wallNow() + offset).time_since_epoch())
        .count();
  };
  ASSERT_TRUE(loop.runUntil([&] {
    auto record = task(key);
    return record && record->lastMessage == "say hello";
  }));
  // Builds a change event whose row has a time of its own. The connector can then compare the
  // row's age with the final answer.
  const auto row = [&](const std::string &status, bool active, const std::string &preview,
                       Duration offset) {
    return Json{{"session",
                 {{"key", key},
                  {"status", status},
                  {"hasActiveRun", active},
                  {"lastMessagePreview", preview},
                  {"updatedAt", millis(offset)}}}};
  };
  connector->handle("chat",
                    Json{{"sessionKey", key},
                         {"state", "final"},
                         {"message", {{"content", {{{"type", "text"}, {"text", "Hello!"}}}}}}});
  ASSERT_EQ(task(key)->status, TaskStatus::completed);

  // Rows read before the run ended, or at the same moment, still show it running on the prompt.
  for (const Duration lag : {Duration(-2s), Duration::zero()}) {
    // With the answer at time T, rows of T minus 2 s and of exactly T are both outdated. A tie
    // goes to the answer, since the row may have been read just before the run ended.
    connector->handle("sessions.changed", row("running", true, "say hello", lag));
    EXPECT_EQ(task(key)->status, TaskStatus::completed);
    EXPECT_EQ(task(key)->lastMessage, "Hello!");
  }
  // A later row of a run begun since speaks for the session.
  connector->handle("sessions.changed", row("running", true, "say more", 3s));
  // The row at T plus 3 s is newer and is believed without any delta event before it.
  EXPECT_EQ(task(key)->status, TaskStatus::running);
  EXPECT_EQ(task(key)->lastMessage, "say more");
}

TEST_F(OpenClawTest, StopKeepsTasksButNotTheirControl) {
  FakeGateway fake({"--session", "agent:main:a"});
  make(fake.port());
  connect();
  connector->stop();
  // stop does not wait for its clean-up, so the loop has to run until control is withdrawn. The
  // task itself must still be in the store, as it is dereferenced here.
  ASSERT_TRUE(loop.runUntil([&] { return !task("agent:main:a")->controllable; }));
  EXPECT_FALSE(connector->isConnected());
  const int reads = configReads;
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return task("agent:main:a")->controllable; }));
  // The restart made a single attempt, and that attempt read the configuration once.
  EXPECT_EQ(configReads, reads + 1);
}

TEST_F(OpenClawTest, NoLogLineHoldsTheToken) {
  const std::string token = "sEcReT-token-3141";
  // Every line counts here, the DEBUG ones too.
  PlatformLogger::showDebugLines(true);
  ::testing::internal::CaptureStderr();
  {
    // A wrong token takes the failure path, where the connector logs why it could not connect. The
    // fake inherits standard error, so its output is captured as well.
    FakeGateway refusing({"--token", "other"});
    make(refusing.port(), token);
    connector->start();
    ASSERT_TRUE(loop.runUntil([&] { return !health.empty(); }));
    // Shut down here because make replaces the connector below, and while the refusing gateway is
    // still running.
    runMain(loop.context, connector->shutdown());
  }
  FakeGateway fake({"--token", token});
  // connect waits for any health report and then checks the latest one. A degraded report left
  // from above could end that wait before the new ok has been recorded.
  health.clear();
  make(fake.port(), token);
  connect();
  ask("debug.garbage");
  auto started = finished(connector->start({"", "hi"}));
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string output = ::testing::internal::GetCapturedStderr();
  // The setting is not tied to this test's objects, so it is put back for the tests that follow.
  PlatformLogger::showDebugLines(false);
  // These two messages prove that the capture works and took in both the dropped frame and the
  // failed connection. Without them, the missing token would prove nothing.
  EXPECT_NE(output.find("忽略无法解析的 Gateway 帧"), std::string::npos) << output;
  EXPECT_NE(output.find("OpenClaw Gateway 连接失败"), std::string::npos) << output;
  EXPECT_EQ(output.find(token), std::string::npos) << output;
  EXPECT_EQ(config.description().find(token), std::string::npos);
}

} // namespace
} // namespace kestro::openclaw::harness

namespace kestro::openclaw::harness {
namespace {

// A start has to put its task on disk before reporting it, and report it before sending the
// prompt. With a full disk it stops at the first step, so neither the report nor the prompt may
// happen.
TEST_F(OpenClawTest, AStartIsReportedOnceARestartFindsItsTaskAndFailsOnAFullDisk) {
  // A store that keeps the phone's tasks on disk.
  ::kestro::testing::TempDir support("openclaw-support");
  const std::filesystem::path phoneTasks = support / "phone-tasks.json";
  TaskStore::Configuration keeping;
  keeping.identity = AgentIdentity("agent-1", "Desk", "1.0");
  keeping.connectors = registry;
  keeping.clock = loop.clock;
  keeping.phoneTasksURL = phoneTasks;
  // The fixture's store is replaced before make is called, because make hands the current store to
  // the connector.
  runMain(loop.context, store->shutdown());
  store = TaskStore::make(loop.context.get_executor(), keeping);
  FakeGateway fake({"--token", "tok"});
  make(fake.port(), "tok");
  connect();

  std::vector<bool> storedWhenReported;
  StartRequest request{"", "hello"};
  // The archive is loaded from disk at the moment of the report, so each entry tells whether a
  // restart just then would find the task.
  request.taskMade = TaskMadeReport([&](std::string taskId) -> Awaitable<void> {
    storedWhenReported.push_back(PhoneTaskArchive::load(phoneTasks).contains(taskId));
    co_return;
  });
  System::simulateWriteFailure(support.path(), ENOSPC);
  auto full = finished(connector->start(request));
  // Ended before any check can leave the test, and before the second start, which needs to write.
  System::endSimulatedWriteFailure();
  ASSERT_FALSE(full->outcome);
  EXPECT_EQ(full->errorText(), "磁盘已满，没能写入");
  EXPECT_TRUE(storedWhenReported.empty()) << "nothing is on record as started";
  EXPECT_EQ(countOf(ask("debug.received"), "chat.send"), 0u) << "no prompt went to the gateway";

  // The same request is used again. The earlier failure must leave nothing that hinders it, and
  // the single true means one report, made after the write.
  auto started = finished(connector->start(request));
  ASSERT_TRUE(started->outcome) << started->errorText();
  EXPECT_EQ(storedWhenReported, std::vector<bool>{true});
  EXPECT_EQ(countOf(ask("debug.received"), "chat.send"), 1u);
}

TEST_F(OpenClawTest, ReaderOpensItsOwnSessionWhileTheConnectorIsDown) {
  FakeGateway fake({"--token", "tok"});
  make(fake.port(), "tok");
  // The connector is made but not started. This puts a message into the fake's transcript for the
  // reader to find.
  ask("chat.send", Json{{"sessionKey", "agent:main:z"},
                        {"message", "from the desk"},
                        {"idempotencyKey", "i-1"}});
  // Passed as a function, so each fetch sees the configuration of that moment. The port change
  // further down relies on this.
  std::function<OpenClawConfig()> current = [this] { return config; };
  auto oneOff = OpenClawMessageReader::oneOffFetch(loop.context.get_executor(), current,
                                                   makeOpenClawWebSocketTransport(Clock::system()),
                                                   "1.2.3", loop.clock);
  // The reader prefers the connector, which has no connection here, and so falls back to the
  // one-off fetch.
  auto reader = makePreferringReader(connector, oneOff);
  auto page = runMain(loop.context, reader->entries("openclaw:agent:main:z", 5));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].message.text, "from the desk");
  // The first pair comes from ask sending the message, the second from the one-off fetch, and the
  // last connect from this question.
  EXPECT_EQ(
      methodsOf(ask("debug.received")),
      (std::vector<std::string>{"connect", "chat.send", "connect", "chat.history", "connect"}));

  config.port = closedPort();
  auto failure = runMain(loop.context,
                         ::kestro::testing::failureOf(reader->entries("openclaw:agent:main:z", 5)));
  // The error is the one-off fetch's own and names the address, not the connector's message about
  // having no connection.
  EXPECT_EQ(::kestro::testing::errorAs<OpenClawGatewayError>(failure)->message(),
            "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(config.port) + "）");
}

} // namespace
} // namespace kestro::openclaw::harness
