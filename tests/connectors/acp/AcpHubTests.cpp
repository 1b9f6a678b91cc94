// The ACP hub over real connectors driving the fake ACP agent, a real task store and connector
// registry; list refresh times are given explicitly or run on the virtual clock.

#include <gtest/gtest.h>

#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connectors/AcpConnectorFactory.hpp"
#include "connectors/acp/AcpConnectorFixture.hpp"
#include "connectors/acp/AcpHub.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::acp::harness {
namespace {

using namespace std::chrono_literals;
using Decision = Command::Approve::Decision;

// Puts a hub on top of the base fixture's store, registry and virtual clock, with each connector
// built through a factory lambda. The lambda keeps the health callback the hub handed out, so a
// test can report any status for an agent directly instead of making a process produce it.
class AcpHubTest : public AcpConnectorTest {
protected:
  AcpHubTest() {
    hub = AcpHub::make(
        context.get_executor(), store,
        [this](const AcpAgentSpec &agent, AcpConnector::HealthReport onHealth,
               AcpConnector::TasksChanged onTasksChanged) {
          auto configured = configuration(agent);
          // This copy has to come before the move into healthCallbacks below: the connector and
          // the test both need the callback.
          configured.onHealth = onHealth;
          configured.onTasksChanged = std::move(onTasksChanged);
          // Keyed by agent id, so a new connector for the same id overwrites the entry. A test
          // that wants the older callback must copy it before the next sync.
          healthCallbacks[agent.id] = std::move(onHealth);
          return connectConfigured(std::move(configured));
        },
        clock);
  }
  // Shutdown is run to its end while the context and store of the base class still exist. One test
  // has already shut the hub down by this point, so a second call has to be harmless.
  ~AcpHubTest() override { run(hub->shutdown()); }

  // Varies only identity, origin and environment; the executable and the rest come from the base
  // fixture's spec for the fake agent.
  AcpAgentSpec agent(const std::string &id, const std::string &name,
                     AcpAgentSpec::Origin origin = AcpAgentSpec::Origin::manifest,
                     Environment environment = {}) const {
    AcpAgentSpec out = spec(std::move(environment));
    out.id = id;
    out.name = name;
    out.origin = origin;
    return out;
  }

  // Looks through the registry, not the hub, so it sees what a client would be shown. Empty means
  // the agent is not listed, whether it was removed, hidden or pushed past the capacity.
  std::optional<ConnectorInfo> listed(const std::string &id) const {
    for (const auto &info : registry->connectors({})) {
      if (info.kind == ConnectorKind::acp && info.connectorId == id) {
        return info;
      }
    }
    return std::nullopt;
  }

  std::string failureText(const std::exception_ptr &error) { return describeForUser(error); }

  std::shared_ptr<AcpHub> hub;
  std::map<std::string, AcpConnector::HealthReport> healthCallbacks;
};

TEST_F(AcpHubTest, RoutesCommandsToTheNamedAgentAndRefusesWhatCannotBeRouted) {
  // Two specs share the id "fake"; the first one wins, as the display name below shows.
  run(hub->sync({agent("fake", "Fake Agent"), agent("fake", "Second of the same id"),
                 agent("other", "Other")}));
  ASSERT_TRUE(listed("fake"));
  EXPECT_EQ(listed("fake")->displayName, "Fake Agent");
  EXPECT_EQ(listed("fake")->status, ConnectorInfo::Status::ok);
  // canStartTask is optional: both an absent value and true pass here, only an explicit false
  // fails.
  EXPECT_NE(listed("fake")->canStartTask, std::optional<bool>(false));
  EXPECT_EQ(logged("start"), 0u); // nothing launches before it is needed

  run(hub->checkAvailable("fake"));
  ConnectorOutcome started = run(hub->start(
      {.projectPath = project().string(), .prompt = "permission please", .connectorId = "fake"}));
  // Task ids have the form acp:<agent id>:<session id>; the hub finds the agent for later commands
  // from the middle part.
  ASSERT_TRUE(started.taskId.starts_with("acp:fake:")) << started.taskId;
  // The approval names call-1, which can only be answered once the agent has asked, so the test
  // waits for that state first.
  waitForStatus(started.taskId, TaskStatus::waitingApproval);
  run(hub->approve({started.taskId, "call-1", Decision::allow}));
  waitForStatus(started.taskId, TaskStatus::completed);
  TranscriptPage page = run(hub->entries(started.taskId, 10));
  ASSERT_FALSE(page.entries.empty());
  EXPECT_EQ(page.entries.back().message.text, "wrote notes.txt (once)");

  // Commands are held as functions so that each one begins only when its row is reached, not while
  // the table is built.
  struct Case {
    std::function<Awaitable<void>()> command;
    std::string message;
  };
  // Drops the outcome so that commands with different result types fit one table. The awaitable is
  // taken by value, which keeps it alive in the coroutine's frame after the calling lambda has
  // returned.
  auto ignore = [](Awaitable<ConnectorOutcome> inner) -> Awaitable<void> {
    co_await std::move(inner);
  };
  const std::vector<Case> cases{
      {[&] {
         return ignore(hub->start({project().string(), "hi", {}}));
       },
       "缺少 connectorId：ACP 任务要指明发给哪个 agent"},
      {[&] {
         // This id has no session part, so it is refused as unreadable. The next row's id is well
         // formed and fails later, at the agent lookup.
         return ignore(hub->followUp({"acp:fake", "hi", {}}));
       },
       "无法识别的任务 id：acp:fake"},
      {[&] { return ignore(hub->interrupt("acp:missing:s1")); }, "本机没有这个 ACP agent：missing"},
      {[&] { return hub->checkAvailable("missing"); }, "本机没有这个 ACP agent：missing"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(failureText(failureOf(begin(c.command()))), c.message) << c.message;
  }

  registry->setAcpEnabled(false, "other");
  // The switch is stored in the registry; this call makes the hub act on it.
  run(hub->applyEnabledState());
  EXPECT_EQ(failureText(failureOf(begin(hub->checkAvailable("other")))), "Other 已停用");

  AcpAgentSpec commandless = agent("other", "Other");
  // Without an executable the agent stays listed but cannot start tasks from here.
  commandless.executable.reset();
  // Switched on again first, so that the refusal below comes from the missing executable and not
  // from the disabled state.
  registry->setAcpEnabled(true, "other");
  run(hub->sync({agent("fake", "Fake Agent"), commandless}));
  EXPECT_EQ(listed("other")->canStartTask, std::optional<bool>(false));
  EXPECT_EQ(failureText(failureOf(begin(hub->checkAvailable("other")))),
            "这个 Agent 只能在电脑上发起任务");
}

TEST_F(AcpHubTest, HidesARegistryAgentWhoseFirstHandshakeFailsButShowsAManifestOnesFailure) {
  // Makes the fake agent answer the handshake with protocol version 2, which the connector
  // rejects. Both agents get the same fault, so their origin alone explains the different results.
  Environment broken{{"FAKE_ACP_INIT", "version2"}};
  run(hub->sync({agent("reg", "Registry Agent", AcpAgentSpec::Origin::registry, broken),
                 agent("man", "Manifest Agent", AcpAgentSpec::Origin::manifest, broken)}));
  // Asking for the session lists launches both agents, and that is where the handshakes fail.
  run(hub->refreshLists(clock->wallNow()));
  EXPECT_TRUE(hub->isHidden("reg"));
  EXPECT_FALSE(listed("reg"));
  // A hidden agent is refused with the same text as an id that was never configured.
  EXPECT_EQ(failureText(failureOf(begin(hub->checkAvailable("reg")))),
            "本机没有这个 ACP agent：reg");
  ASSERT_TRUE(listed("man"));
  EXPECT_EQ(listed("man")->status, ConnectorInfo::Status::error);
  EXPECT_EQ(listed("man")->lastError, std::optional<std::string>("不支持的 ACP 版本：2"));
  EXPECT_FALSE(hub->isHidden("man"));

  // A second failure of the hidden agent changes nothing; it is not refreshed again either.
  const auto starts = logged("start");
  run(healthCallbacks["reg"]("reg", ConnectorInfo::Status::error, "again", true));
  EXPECT_TRUE(hub->isHidden("reg"));
  // An hour exceeds both the one-minute and the ten-minute interval, so any agent still being
  // refreshed is due.
  run(hub->refreshLists(clock->wallNow() + 1h));
  EXPECT_EQ(logged("start"), starts + 1); // only the manifest agent tried again

  // A registry agent that once answered is shown failing, not hidden.
  run(hub->sync({agent("reg2", "Registry Two", AcpAgentSpec::Origin::registry)}));
  // Even a degraded report proves that the agent answered, which marks it verified. The error
  // after it then changes the shown status but can no longer hide the agent.
  run(healthCallbacks["reg2"]("reg2", ConnectorInfo::Status::degraded, "sign in", false));
  EXPECT_TRUE(hub->isVerified("reg2"));
  run(healthCallbacks["reg2"]("reg2", ConnectorInfo::Status::error, "broke", true));
  EXPECT_FALSE(hub->isHidden("reg2"));
  EXPECT_EQ(listed("reg2")->status, ConnectorInfo::Status::error);
}

TEST_F(AcpHubTest, IgnoresHealthFromAReplacedConnector) {
  run(hub->sync({agent("fake", "Fake Agent")}));
  // Copied now because the second sync of "fake" replaces the map entry with the new connector's
  // callback.
  auto oldReport = healthCallbacks["fake"];
  auto oldConnector = hub->connectorFor("fake");
  run(hub->sync({}));
  EXPECT_FALSE(listed("fake"));
  run(hub->sync({agent("fake", "Fake Agent")}));
  EXPECT_NE(hub->connectorFor("fake"), oldConnector);
  // The id matches a current agent, yet the report comes from the connector that was replaced. It
  // must leave no health record and must not turn the new entry's status into an error.
  run(oldReport("fake", ConnectorInfo::Status::error, "stale", false));
  EXPECT_FALSE(hub->health("fake"));
  EXPECT_EQ(listed("fake")->status, ConnectorInfo::Status::ok);

  // A changed name keeps the connector; a changed command line drops what the agent proved.
  run(healthCallbacks["fake"]("fake", ConnectorInfo::Status::ok, std::nullopt, false));
  auto connector = hub->connectorFor("fake");
  run(hub->sync({agent("fake", "Renamed")}));
  EXPECT_EQ(hub->connectorFor("fake"), connector);
  EXPECT_TRUE(hub->isVerified("fake"));
  EXPECT_EQ(listed("fake")->displayName, "Renamed");
  AcpAgentSpec changed = agent("fake", "Renamed");
  // Different arguments may mean a different program, so the earlier verification and health no
  // longer count.
  changed.arguments = {"--acp"};
  run(hub->sync({changed}));
  EXPECT_FALSE(hub->isVerified("fake"));
  EXPECT_FALSE(hub->health("fake"));
}

TEST_F(AcpHubTest, RefreshesRunningAgentsEveryMinuteAndIdleOnesEveryTenMinutes) {
  const std::string list = (dir / "list.json").string();
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before an agent reads it. The listed session uses the project folder as its working directory.
  std::ofstream(list) << R"([{"sessionId":"desk-1","cwd":")" + project().string() +
                             R"(","title":"From the desk"}])";
  run(hub->sync(
      {agent("fake", "Fake Agent", AcpAgentSpec::Origin::manifest, {{"FAKE_ACP_LIST", list}}),
       agent("off", "Switched off")}));
  registry->setAcpEnabled(false, "off");
  run(hub->applyEnabledState());
  const WallTime t0 = clock->wallNow();
  run(hub->refreshLists(t0));
  // Two agents are configured but only one request is logged: the disabled one is left out. The
  // enabled one is due at once because it has no earlier refresh.
  EXPECT_EQ(logged("session/list"), 1u);
  // The listed session reached the store as a desktop task.
  auto desk = task("acp:fake:desk-1");
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->title, "From the desk");
  EXPECT_EQ(desk->origin, TaskOrigin::desktop);

  // Keep the agent running: a phone command counts as activity.
  ConnectorOutcome started = run(
      hub->start({.projectPath = project().string(), .prompt = "hello", .connectorId = "fake"}));
  waitForStatus(started.taskId, TaskStatus::completed);
  ASSERT_TRUE(hub->connectorFor("fake")->isRunning());
  // The limit is inclusive: 59 s after the last refresh is too early, 60 s is due.
  run(hub->refreshLists(t0 + 59s));
  EXPECT_EQ(logged("session/list"), 1u);
  run(hub->refreshLists(t0 + 60s));
  EXPECT_EQ(logged("session/list"), 2u);

  // With its process gone the agent counts as idle and the longer interval applies, measured from
  // the last refresh at t0 + 60 s. So 659 s after t0 is still too early and 660 s is due.
  run(hub->stopSubprocesses());
  run(hub->refreshLists(t0 + 60s + 599s));
  EXPECT_EQ(logged("session/list"), 2u);
  run(hub->refreshLists(t0 + 60s + 600s));
  EXPECT_EQ(logged("session/list"), 3u);
  EXPECT_EQ(run(hub->runningAgentIds()).count("off"), 0u);
  EXPECT_FALSE(hub->lastListRefresh("off"));
}

TEST_F(AcpHubTest, AnAgentPushedPastTheCapacityEndsItsProcess) {
  // The running agent sorts last; a new agent sorting first pushes it out of the list.
  std::vector<AcpAgentSpec> agents{agent("fake", "Zeta")};
  // Starting at 1 leaves a place for "fake", so the list is filled exactly to the capacity. With a
  // capacity of 3 it would hold fake, other-1 and other-2.
  for (std::size_t i = 1; i < registry->acpCapacity(); ++i) {
    agents.push_back(agent("other-" + std::to_string(i), "Middle " + std::to_string(i)));
  }
  run(hub->sync(agents));
  ConnectorOutcome started = run(
      hub->start({.projectPath = project().string(), .prompt = "hello", .connectorId = "fake"}));
  waitForStatus(started.taskId, TaskStatus::completed);
  ASSERT_TRUE(hub->connectorFor("fake")->isRunning());

  agents.push_back(agent("first", "Alpha"));
  // Alpha sorts before every Middle, which leaves Zeta one place past the end.
  run(hub->sync(agents));
  EXPECT_FALSE(listed("fake"));
  // The process ends asynchronously, so the test pumps the context until it is gone. The hub still
  // returns the connector, although the agent is no longer listed.
  pumpUntil([&] { return !hub->connectorFor("fake")->isRunning(); });
  EXPECT_TRUE(run(hub->runningAgentIds()).empty());

  // Back within the capacity it takes commands again.
  agents.pop_back();
  run(hub->sync(agents));
  ASSERT_TRUE(listed("fake"));
  ConnectorOutcome again = run(
      hub->start({.projectPath = project().string(), .prompt = "again", .connectorId = "fake"}));
  waitForStatus(again.taskId, TaskStatus::completed);
}

TEST_F(AcpHubTest, TheLoopRefreshesOnItsFirstTickAndStartsOnce) {
  run(hub->sync({agent("fake", "Fake Agent")}));
  hub->startRefreshing();
  // The second call must not start another loop; the single list request awaited below depends on
  // that.
  hub->startRefreshing();
  pumpUntil([&] { return hub->lastListRefresh("fake").has_value(); });
  pumpUntil([&] { return logged("session/list") == 1; });
  const WallTime first = *hub->lastListRefresh("fake");
  // Ticks every 5 s; the idle agent is due again only after 600 s.
  pumpUntil([&] { return clock->sleeperCount() > 0 && !hub->connectorFor("fake")->isRunning(); });
  // 119 ticks of 5 s make 595 s, just short of the limit. Each tick is run to rest so that the
  // loop sleeps again before the next advance; the tick after the loop reaches 600 s.
  for (int i = 0; i < 119; ++i) {
    clock->advance(5s);
    runReady(context);
  }
  EXPECT_EQ(*hub->lastListRefresh("fake"), first);
  clock->advance(5s);
  pumpUntil([&] { return hub->lastListRefresh("fake") != first; });
  EXPECT_EQ(*hub->lastListRefresh("fake") - first, 600s);
  run(hub->shutdown());
  EXPECT_TRUE(run(hub->runningAgentIds()).empty());
  // A hub that has been shut down does not start refreshing again.
  hub->startRefreshing();
  EXPECT_FALSE(hub->isRefreshing());
}

TEST_F(AcpHubTest, OpenCodesHistoryReachesTheStoreThroughTheHostsFactory) {
  const auto file = dir / "opencode" / "opencode.db";
  std::filesystem::create_directories(file.parent_path());
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->wallNow().time_since_epoch())
          .count();
  {
    // The inner scope closes the database before the hub opens the same file.
    SQLiteDatabase db(file.string(), false);
    db.execute("CREATE TABLE session (id TEXT, directory TEXT, title TEXT, parent_id TEXT,"
               " time_created INTEGER, time_updated INTEGER, time_archived INTEGER);"
               "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
               "CREATE TABLE part (id TEXT, message_id TEXT, data TEXT);");
    const std::string now = std::to_string(nowMs - 60000);
    // Three sessions for three results: the assistant message of "busy" has no completed time, so
    // its turn still runs; that of "done" has one; "child" has a parent session and must not
    // become a task.
    db.execute("INSERT INTO session VALUES ('busy', '/work/demo', 'Busy', NULL, " + now + ", " +
               now + ", NULL), ('done', '/work/demo', 'Done', NULL, " + now + ", " + now +
               ", NULL), ('child', '/work/demo', 'Child', 'busy', " + now + ", " + now +
               ", NULL);"
               "INSERT INTO message VALUES ('m1', 'busy', " +
               now + R"(, '{"role":"assistant","time":{"created":1}}'), ('m2', 'done', )" + now +
               R"(, '{"role":"assistant","time":{"created":1,"completed":2}}');)");
  }
  AcpConnectorFactory factory;
  factory.store = store;
  factory.archive = archive;
  factory.registry = tokens;
  factory.clock = clock;
  factory.openCodeDatabase = file;
  auto openCodeHub =
      AcpHub::make(context.get_executor(), store, factory.make(context.get_executor()), clock);
  // The builtin origin is what lets this agent read the history file; the manifest agent at the
  // end has the same id and factory but does not.
  run(openCodeHub->sync({agent("opencode", "OpenCode", AcpAgentSpec::Origin::builtin)}));
  run(openCodeHub->refreshLocalSessions());
  EXPECT_EQ(statusOf("acp:opencode:busy"), TaskStatus::running);
  EXPECT_EQ(statusOf("acp:opencode:done"), TaskStatus::completed);
  EXPECT_FALSE(task("acp:opencode:child"));
  // The turn belongs to a process on the desktop, so a follow-up is refused until it ends.
  EXPECT_EQ(failureText(failureOf(begin(openCodeHub->followUp({"acp:opencode:busy", "hi", {}})))),
            "这个会话正在电脑上运行，等它这一轮结束再续聊");
  EXPECT_EQ(logged("start"), 0u); // reading the history starts no agent

  {
    SQLiteDatabase db(file.string(), false);
    db.execute("DELETE FROM session WHERE id = 'done'");
  }
  // A session that has vanished from the database loses its task on the next refresh, while the
  // others stay.
  run(openCodeHub->refreshLocalSessions());
  EXPECT_FALSE(task("acp:opencode:done"));
  EXPECT_TRUE(task("acp:opencode:busy"));
  run(openCodeHub->shutdown());
  // The store is shared with the next hub. Left in place, the "busy" task would make the final
  // check fail even though the manifest agent had read nothing.
  for (const char *id : {"acp:opencode:busy", "acp:opencode:done"}) {
    store->remove(id);
  }

  // An agent of the same id from a user manifest reads no OpenCode history.
  auto manifestHub =
      AcpHub::make(context.get_executor(), store, factory.make(context.get_executor()), clock);
  run(manifestHub->sync({agent("opencode", "OpenCode", AcpAgentSpec::Origin::manifest)}));
  run(manifestHub->refreshLocalSessions());
  EXPECT_FALSE(task("acp:opencode:busy"));
  run(manifestHub->shutdown());
}

} // namespace
} // namespace kestro::acp::harness
