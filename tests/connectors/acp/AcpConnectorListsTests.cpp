// The connector's task list: the fake agent's `session/list`, the archive and a local history.

#include <algorithm>

#include <gtest/gtest.h>

#include "connectors/acp/AcpConnectorFixture.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::acp::harness {
namespace {

using namespace std::chrono_literals;

// A history whose scans the test sets.
class ScriptedHistory : public AcpHistoryReader {
public:
  bool exists() const override { return true; }
  Scan scan(WallTime) const override { return next; }
  Awaitable<TranscriptPage> entries(std::string, int) override { co_return TranscriptPage{}; }
  Scan next;
};

class AcpConnectorListsTest : public AcpConnectorTest {
protected:
  std::filesystem::path listFile() const { return dir / "list.json"; }

  std::string at(Duration ago) const { return ProtocolJSON::timestamp(clock->wallNow() - ago); }

  // What `session/list` answers from now on.
  void agentLists(const std::vector<std::pair<std::string, std::optional<Duration>>> &sessions) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[id, ago] : sessions) {
      nlohmann::json info{{"sessionId", id}, {"cwd", project().string()}, {"title", "t " + id}};
      if (ago) {
        info["updatedAt"] = at(*ago);
      }
      list.push_back(info);
    }
    std::ofstream(listFile()) << list.dump();
  }

  std::shared_ptr<AcpConnector> listing(Environment environment = {}) {
    environment["FAKE_ACP_LIST"] = listFile().string();
    return connect(std::move(environment));
  }

  TaskRecord archived(const std::string &session, Duration ago,
                      TaskStatus status = TaskStatus::completed) const {
    TaskRecord out;
    out.id = AcpTaskId::make(agentId, session);
    out.source = TaskSource::acp;
    out.title = "archived " + session;
    out.projectPath = project().string();
    out.projectName = "demo";
    out.status = status;
    out.origin = TaskOrigin::watch;
    out.startedAt = at(ago);
    out.updatedAt = at(ago);
    out.connectorId = agentId;
    return out;
  }

  std::map<std::string, TaskRecord> tasksOf(const std::shared_ptr<AcpConnector> &connector) {
    std::map<std::string, TaskRecord> out;
    for (auto &task : run(connector->staticTasks())) {
      out[task.id] = task;
    }
    return out;
  }
  static std::string id(const std::string &session) { return AcpTaskId::make(agentId, session); }
};

TEST_F(AcpConnectorListsTest, ListsRecentSessionsAndForgetsThoseALaterCompleteListDropped) {
  archive->remember(agentId, archived("a", 1h));
  archive->remember(agentId, archived("old", 1h));
  agentLists({{"a", 10min}, {"old", 8 * 24h}, {"b", 3 * 24h}, {"no-time", std::nullopt}});
  auto connector = listing();
  EXPECT_FALSE(connector->isListBaselined());
  run(connector->refreshList());
  EXPECT_TRUE(connector->isListBaselined());
  EXPECT_GE(tasksChanged, 1);

  auto tasks = tasksOf(connector);
  ASSERT_TRUE(tasks.contains(id("b")));
  EXPECT_EQ(tasks[id("b")].status, TaskStatus::idle);
  EXPECT_EQ(tasks[id("b")].origin, TaskOrigin::desktop);
  EXPECT_EQ(tasks[id("b")].title, "t b");
  EXPECT_TRUE(tasks[id("b")].controllable); // the agent can load sessions
  EXPECT_EQ(tasks[id("no-time")].updatedAt, at(0s));
  // The archived record takes the newer listed time and title.
  EXPECT_EQ(tasks[id("a")].updatedAt, at(10min));
  EXPECT_EQ(tasks[id("a")].title, "t a");
  EXPECT_EQ(tasks[id("a")].origin, TaskOrigin::watch);
  // An old session is not listed, but its archived record still shows.
  EXPECT_EQ(tasks[id("old")].title, "archived old");

  agentLists({{"old", 8 * 24h}, {"no-time", std::nullopt}});
  run(connector->refreshList());
  tasks = tasksOf(connector);
  EXPECT_FALSE(tasks.contains(id("a")));
  EXPECT_FALSE(tasks.contains(id("b")));
  EXPECT_TRUE(tasks.contains(id("old"))); // present in the list, only too old to show
  auto records = archive->records(agentId);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id("old"));
}

TEST_F(AcpConnectorListsTest, AListCutOffAfterFivePagesForgetsNothing) {
  archive->remember(agentId, archived("kept", 1h));
  agentLists({{"kept", 1h}});
  auto connector = listing({{"FAKE_ACP_PAGE", "1"}});
  run(connector->refreshList());
  agentLists({{"s1", 1h}, {"s2", 1h}, {"s3", 1h}, {"s4", 1h}, {"s5", 1h}, {"s6", 1h}});
  run(connector->refreshList());
  EXPECT_EQ(logged("session/list"), 6u);
  auto tasks = tasksOf(connector);
  EXPECT_TRUE(tasks.contains(id("s5")));
  EXPECT_FALSE(tasks.contains(id("s6")));
  EXPECT_TRUE(tasks.contains(id("kept")));
  EXPECT_EQ(archive->records(agentId).size(), 1u);
}

TEST_F(AcpConnectorListsTest, AnAgentThatCannotListIsNeverStartedForAListAgain) {
  auto connector = listing({{"FAKE_ACP_CAPS", "nolist"}});
  run(connector->refreshList()); // the first launch learns the capabilities
  EXPECT_TRUE(connector->isListBaselined());
  run(connector->stop());
  run(connector->refreshList());
  EXPECT_EQ(logged("start"), 1u);
  EXPECT_EQ(logged("session/list"), 0u);

  AcpAgentSpec noCommand = spec();
  noCommand.executable.reset();
  auto commandless = connectConfigured(configuration(noCommand));
  EXPECT_TRUE(commandless->isListBaselined());
  run(commandless->refreshList());
  EXPECT_EQ(logged("start"), 1u);
}

TEST_F(AcpConnectorListsTest, ArchivedRecordsAgeIntoInterruptedIdleAndOut) {
  archive->remember(agentId, archived("running", 1h, TaskStatus::waitingApproval));
  archive->remember(agentId, archived("day-old", 30h, TaskStatus::running));
  archive->remember(agentId, archived("week-old", 6 * 24h + 23h));
  auto connector = listing();
  clock->advance(2h);
  auto tasks = tasksOf(connector);
  EXPECT_EQ(tasks[id("running")].status, TaskStatus::interrupted);
  EXPECT_FALSE(tasks[id("running")].pendingRequest);
  EXPECT_EQ(tasks[id("day-old")].status, TaskStatus::idle);
  EXPECT_FALSE(tasks.contains(id("week-old")));
}

TEST_F(AcpConnectorListsTest, ALocalHistoryDecidesWhichListedSessionsShow) {
  auto history = std::make_shared<ScriptedHistory>();
  TaskRecord local = archived("both", 5min);
  local.title = "from history";
  local.origin = TaskOrigin::desktop;
  TaskRecord stale = archived("stale", 2h);
  stale.title = "stale history";
  history->next.tasks = {local, stale};
  archive->remember(agentId, archived("stale", 1h));
  agentLists({{"both", 10min}, {"only-listed", 10min}, {"stale", 1h}});
  auto configured = configuration(spec({{"FAKE_ACP_LIST", listFile().string()}}));
  configured.historyReader = history;
  auto connector = connectConfigured(configured);
  run(connector->refreshList());
  // Before the first scan every listed session shows.
  EXPECT_TRUE(tasksOf(connector).contains(id("only-listed")));

  run(connector->refreshLocalSessions());
  auto tasks = tasksOf(connector);
  EXPECT_FALSE(tasks.contains(id("only-listed")));
  EXPECT_EQ(tasks[id("both")].title, "from history");
  // The history's record is older than the archived one: the archived one stays.
  EXPECT_EQ(tasks[id("stale")].title, "archived stale");

  // A scan that hit its cap shows listed sessions older than what it covered.
  history->next.coverageStart = clock->wallNow() - 20min;
  agentLists({{"both", 10min}, {"only-listed", 10min}, {"older", 30min}, {"stale", 1h}});
  run(connector->refreshList());
  run(connector->refreshLocalSessions());
  tasks = tasksOf(connector);
  EXPECT_TRUE(tasks.contains(id("older")));
  EXPECT_FALSE(tasks.contains(id("only-listed")));

  // A session deleted from the history is forgotten at the next scan.
  history->next.coverageStart.reset();
  history->next.tasks = {local};
  run(connector->refreshLocalSessions());
  tasks = tasksOf(connector);
  EXPECT_FALSE(tasks.contains(id("stale")));
  EXPECT_TRUE(archive->records(agentId).empty());
}

TEST_F(AcpConnectorListsTest, ATurnThisConnectorSawEndStandsAgainstTheHistoryOfTheSameMoment) {
  auto history = std::make_shared<ScriptedHistory>();
  auto configured = configuration(spec({{"FAKE_ACP_CANCEL", "end_turn"}}));
  configured.historyReader = history;
  auto connector = connectConfigured(configured);
  ConnectorOutcome outcome = run(connector->start(project().string(), "permission", {}));
  waitForStatus(outcome.taskId, TaskStatus::waitingApproval);
  run(connector->interrupt(outcome.taskId));
  waitForStatus(outcome.taskId, TaskStatus::interrupted);
  const std::string endedAt = task(outcome.taskId)->updatedAt;

  // The history holds the step that asked as the last thing of the session, at the same second.
  TaskRecord recorded = *task(outcome.taskId);
  recorded.status = TaskStatus::completed;
  recorded.origin = TaskOrigin::desktop;
  history->next.tasks = {recorded};
  run(connector->refreshLocalSessions());
  EXPECT_EQ(tasksOf(connector)[outcome.taskId].status, TaskStatus::interrupted);

  // A later record is a turn run since, at the desk.
  clock->advance(1s);
  recorded.updatedAt = at(Duration::zero());
  ASSERT_NE(recorded.updatedAt, endedAt);
  history->next.tasks = {recorded};
  run(connector->refreshLocalSessions());
  EXPECT_EQ(tasksOf(connector)[outcome.taskId].status, TaskStatus::completed);
}

// The host stops with a permission pending: the agent ends with it and never writes the turn's
// end, so its history reads the step that asked as still running. The turn the host saw cut
// takes a follow-up at once; one written at the desk after the cut is still running there.
TEST_F(AcpConnectorListsTest, ATurnCutByTheHostsStopTakesAFollowUpWhileItsHistoryReadsItRunning) {
  auto history = std::make_shared<ScriptedHistory>();
  auto configured = configuration(spec());
  configured.historyReader = history;
  std::string taskId;
  {
    auto first = connectConfigured(configured);
    taskId = run(first->start(project().string(), "hello", {})).taskId;
    waitForStatus(taskId, TaskStatus::completed);
    run(first->followUp(taskId, "permission", {}));
    waitForStatus(taskId, TaskStatus::waitingApproval);
    clock->advance(1s);
    run(first->shutdown());
  }
  ASSERT_EQ(task(taskId)->status, TaskStatus::interrupted);
  TaskRecord asked = *task(taskId);
  asked.status = TaskStatus::waitingApproval;
  asked.origin = TaskOrigin::desktop;
  asked.updatedAt = at(1s);
  history->next.tasks = {asked};

  auto connector = connectConfigured(configured);
  clock->advance(2min);
  // Written after the cut: a turn someone runs at the desk now.
  TaskRecord desk = asked;
  desk.status = TaskStatus::running;
  desk.updatedAt = at(Duration::zero());
  history->next.tasks = {desk};
  EXPECT_EQ(describeForUser(failureOf(begin(connector->followUp(taskId, "more", {})))),
            "这个会话正在电脑上运行，等它这一轮结束再续聊");
  EXPECT_EQ(logged("session/load"), 0u);

  history->next.tasks = {asked};
  const auto followed = run(connector->followUp(taskId, "again", {}));
  EXPECT_EQ(followed.taskId, taskId);
  waitForStatus(taskId, TaskStatus::completed);
}

} // namespace
} // namespace kestro::acp::harness
