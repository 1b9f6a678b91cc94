// The harness connector's phone commands and transcripts with both of its sides real: the fake
// `dsh --profile acp` (the fake ACP agent behind the harness's log writing) as its ACP agent, and
// the fake harness web service, which the process listing shows or hides at the test's wish.
// Virtual time; real child processes and loopback sockets.
#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "DshWebFixture.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connectors/dsh/DshConnector.hpp"
#include "support/AsyncExpect.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro::dsh {
namespace {

namespace fs = std::filesystem;
using namespace harness;
using ::kestro::testing::errorAs;
using ::kestro::testing::failureOf;

// This user's processes, shown only while `visible`; with `desktop` the web service counts as
// the harness's desktop host. Counts the searches.
class SwitchedListing final : public DshProcessListing {
public:
  std::vector<DshProcessInfo> processes() const override {
    ++searches;
    if (!visible) {
      return {};
    }
    auto all = system_.processes();
    if (desktop) {
      for (auto &process : all) {
        if (DshWebLocator::isDshWeb(process.arguments)) {
          process.arguments.push_back("/opt/lib/node_modules" +
                                      std::string(DshWebLocator::desktopHostScript));
        }
      }
    }
    return all;
  }
  std::vector<std::int64_t> listeningPorts(std::int32_t pid) const override {
    return system_.listeningPorts(pid);
  }

  std::atomic<bool> visible{false};
  std::atomic<bool> desktop{false};
  mutable std::atomic<int> searches{0};

private:
  SystemDshProcessListing system_;
};

// The log records of a session as the fake harness wrote them.
std::vector<Json> logRecords(const fs::path &log) {
  std::vector<Json> records;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // A line still being written is not a record yet.
    Json record = Json::parse(line, nullptr, false);
    if (!record.is_discarded()) {
      records.push_back(std::move(record));
    }
  }
  return records;
}

std::size_t countOf(const std::vector<Json> &records, const std::string &type) {
  return static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [&](const Json &record) { return record["type"] == type; }));
}

class DshCommandRoutingTest : public ::testing::Test {
protected:
  DshCommandRoutingTest() {
    auto registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                        std::map<ConnectorKind, bool>{},
                                                        std::map<std::string, bool>{});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.clock = loop.clock;
    store = TaskStore::make(loop.context.get_executor(), configuration);
    fs::create_directories(project);
    script(Json::array({Json{{"type", "item"},
                             {"streamId", "{stream}"},
                             {"value", {{"type", "ready"}, {"clientId", "c-1"}}}}}));

    DshConnector::Configuration c;
    c.store = store;
    c.paths = DshPaths{home.path()};
    c.installation = [dsh = (bin / "dsh").string()] {
      return std::optional<DshInstallation>(DshInstallation{DshInstallation::Kind::binary, dsh});
    };
    c.registry = TaskContextRegistry::create(loop.clock);
    c.archive = std::make_shared<acp::AcpSessionArchive>(std::nullopt, loop.clock);
    c.http = std::make_shared<LoopbackDshHTTPTransport>(Clock::system());
    BeastWebSocketTransport::Settings local;
    local.checksRelayVersion = false;
    local.clock = Clock::system();
    c.webSocket = std::make_shared<BeastWebSocketTransport>(local);
    c.listing = listing;
    c.clock = loop.clock;
    c.homeDirectory = root.path().string();
    auto environment = System::currentEnvironment();
    environment["FAKE_ACP_LOG"] = (root.path() / "agent.log").string();
    c.baseEnvironment = environment;
    c.onHealth = [](ConnectorInfo::Status, std::optional<std::string>) -> Awaitable<void> {
      co_return;
    };
    connector = DshConnector::make(loop.context.get_executor(), c);
  }
  ~DshCommandRoutingTest() override {
    runMain(loop.context, connector->shutdown());
    connector.reset();
    runMain(loop.context, store->shutdown());
  }

  void script(Json frames) const {
    web.control("/debug/script", Json{{"endpoint", "$events"}, {"frames", std::move(frames)}});
  }
  std::size_t rpcs(const std::string &method) const {
    const Json requests = web.requests();
    std::size_t count = 0;
    for (const auto &request : requests["rpc"]) {
      count += request["method"] == method;
    }
    return count;
  }
  fs::path logOf(const std::string &taskId) const {
    return home.path() / "sessions" / "fake" / taskId.substr(4) / "session.jsonl";
  }
  // The session is out of the agent process: its turn ended and the idle process stopped.
  bool settled(const std::string &taskId) const {
    return !connector->acp()->isInProcess(taskId) && !connector->acp()->isRunning();
  }
  std::string message(const std::exception_ptr &error) {
    if (auto found = errorAs<ConnectorError>(error)) {
      return found->message();
    }
    if (auto found = errorAs<acp::AcpConnectorError>(error)) {
      return found->message();
    }
    return "no connector error";
  }
  // How many agent processes have started.
  std::size_t agentStarts() const {
    std::ifstream in(root.path() / "agent.log");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.starts_with("start ");
    }
    return count;
  }
  // A phone-started session whose first turn has ended.
  std::string startedSession() {
    auto outcome = runMain(loop.context, connector->start({project.string(), "hello", {}}));
    EXPECT_TRUE(loop.runUntil([&] { return settled(outcome.taskId); }));
    return outcome.taskId;
  }

  ::kestro::testing::VirtualTimeLoop loop;
  ::kestro::testing::TempDir root{"dsh-routing"};
  ::kestro::testing::TempDir home{"dsh-home"};
  fs::path bin = fakeDshFolder(root.path() / "bin");
  fs::path project = root.path() / "project";
  // The service reads the browser-session key when it starts.
  bool keyWritten = (writeCredentials(home.path()), true);
  FakeDshWeb web{home.path()};
  std::shared_ptr<SwitchedListing> listing = std::make_shared<SwitchedListing>();
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<DshConnector> connector;
};

TEST_F(DshCommandRoutingTest, AFollowUpGoesToWhoeverHoldsTheSession) {
  connector->start();
  const std::string taskId = startedSession();
  auto records = logRecords(logOf(taskId));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["cwd"], fs::canonical(project).string());
  EXPECT_EQ(countOf(records, "turn/end"), 1u);

  // Nobody holds it and no web service runs: the session resumes in a new agent process.
  runMain(loop.context, connector->followUp({taskId, "again", {}}));
  ASSERT_TRUE(loop.runUntil([&] { return settled(taskId); }));
  records = logRecords(logOf(taskId));
  EXPECT_EQ(countOf(records, "turn/end"), 2u);
  EXPECT_EQ(records.back()["data"]["reason"]["kind"], "completed");

  // Held by another harness program and no web service: the web link is searched for once, and
  // the agent's refusal reaches the phone.
  std::ofstream(home.path() / "fake-dsh-locked") << "*\n";
  const int before = listing->searches;
  auto busy = runMain(loop.context, failureOf(connector->followUp({taskId, "more", {}})));
  auto refusal = errorAs<acp::AcpConnectorError>(busy);
  ASSERT_TRUE(refusal) << message(busy);
  EXPECT_EQ(refusal->reason(), acp::AcpConnectorError::Reason::sessionBusyElsewhere);
  EXPECT_EQ(refusal->message(), "这个会话正开在电脑上的 DeepSeek Harness 里");
  EXPECT_EQ(listing->searches - before, 1);
  EXPECT_FALSE(connector->isWebConnected());

  // The same while the web service runs: the prompt goes over the link found then.
  listing->visible = true;
  auto overWeb = runMain(loop.context, connector->followUp({taskId, "more", {}}));
  EXPECT_TRUE(overWeb.runsUnderKestro);
  EXPECT_TRUE(connector->isWebConnected());
  EXPECT_EQ(rpcs("session/prompt"), 1u);
  EXPECT_EQ(countOf(logRecords(logOf(taskId)), "turn/end"), 2u);

  // With the link up, a session nobody holds takes the link without trying the agent.
  fs::remove(home.path() / "fake-dsh-locked");
  ASSERT_TRUE(loop.runUntil([&] { return settled(taskId); }));
  const std::size_t starts = agentStarts();
  runMain(loop.context, connector->followUp({taskId, "and more", {}}));
  EXPECT_EQ(rpcs("session/prompt"), 2u);
  EXPECT_EQ(agentStarts(), starts);

  // A turn running in the agent process holds the session even though the link exists: the
  // follow-up and the interrupt go to the agent.
  const std::string held =
      runMain(loop.context, connector->start({project.string(), "hang", {}})).taskId;
  auto running = runMain(loop.context, failureOf(connector->followUp({held, "meanwhile", {}})));
  EXPECT_EQ(message(running), "这个会话正在运行，等它这一轮结束再续聊");
  runMain(loop.context, connector->interrupt(held));
  ASSERT_TRUE(loop.runUntil([&] { return settled(held); }));
  EXPECT_EQ(logRecords(logOf(held)).back()["data"]["reason"]["kind"], "interrupted");
  EXPECT_EQ(rpcs("session/prompt"), 2u);
  EXPECT_EQ(rpcs("session/cancel"), 0u);
}

TEST_F(DshCommandRoutingTest, ATranscriptComesFromTheAgentWhileItHoldsTheSessionThenFromTheLog) {
  const std::string taskId =
      runMain(loop.context, connector->start({project.string(), "hang on", {}})).taskId;
  // The header, the turn's start and the prompt are written.
  ASSERT_TRUE(loop.runUntil([&] { return logRecords(logOf(taskId)).size() == 3; }));
  // A record only the log has.
  const Json note{
      {"type", "assistant/message"},
      {"seq", 3},
      {"data",
       {{"message",
         {{"content", Json::array({Json{{"type", "text"}, {"text", "from the log"}}})}}}}}};
  std::ofstream(logOf(taskId), std::ios::app) << note.dump() << '\n';
  auto texts = [&](const TranscriptPage &page) {
    std::vector<std::string> found;
    for (const auto &entry : page.entries) {
      found.push_back(entry.message.text);
    }
    return found;
  };
  auto inMemory = texts(runMain(loop.context, connector->transcript(taskId, 10)));
  EXPECT_EQ(inMemory, std::vector<std::string>{"hang on"});

  runMain(loop.context, connector->interrupt(taskId));
  ASSERT_TRUE(loop.runUntil([&] { return settled(taskId); }));
  auto fromLog = texts(runMain(loop.context, connector->transcript(taskId, 10)));
  ASSERT_EQ(fromLog.size(), 2u);
  EXPECT_EQ(fromLog[1], "from the log");

  // The cached location no longer exists: the log is searched for again.
  const auto moved = home.path() / "sessions" / "other" / taskId.substr(4);
  fs::create_directories(moved.parent_path());
  fs::rename(logOf(taskId).parent_path(), moved);
  auto again = texts(runMain(loop.context, connector->transcript(taskId, 10)));
  EXPECT_EQ(again, fromLog);
}

TEST_F(DshCommandRoutingTest, APhoneStartedSessionIsHandedOnlyToTheDesktopHostAndRetriedAfter30s) {
  // A plain web service first.
  listing->visible = true;
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected(); }));
  const std::string taskId = startedSession();
  ASSERT_TRUE(store->task(taskId));
  auto tick = [&] {
    loop.clock->advance(5s);
    return loop.awaitOnlyDeadlineIn(5s);
  };
  ASSERT_TRUE(tick());
  EXPECT_EQ(rpcs("workspace/create"), 0u);

  // Linked to the desktop host, the queued session is handed over; the first try fails.
  web.answerNext("workspace/create", 500, "{}");
  listing->desktop = true;
  web.control("/debug/drop");
  ASSERT_TRUE(loop.runUntil([&] { return !connector->isWebConnected(); }));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  // The tick attaches (its wait for the ready frame sleeps 5 s too) and then hands off.
  loop.clock->advance(5s);
  ASSERT_TRUE(loop.runUntil([&] { return rpcs("workspace/create") == 1; }));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  EXPECT_TRUE(connector->isWebConnected());
  EXPECT_EQ(rpcs("session/create"), 0u);

  // Five ticks later it is still 25 s after the failure; the sixth tries again and succeeds.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tick());
  }
  EXPECT_EQ(rpcs("workspace/create"), 1u);
  const std::size_t lists = rpcs("session/list");
  ASSERT_TRUE(tick());
  EXPECT_EQ(rpcs("workspace/create"), 2u);
  ASSERT_EQ(rpcs("session/create"), 1u);
  const Json requests = web.requests();
  for (const auto &request : requests["rpc"]) {
    if (request["method"] == "session/create") {
      EXPECT_EQ(request["envelope"]["payload"]["args"]["request"]["sessionId"], taskId.substr(4));
    }
    if (request["method"] == "workspace/create") {
      EXPECT_NE(request["envelope"].dump().find(project.string()), std::string::npos);
    }
  }
  // The adoption refreshed the session list; the queue is empty now.
  EXPECT_GT(rpcs("session/list"), lists);
  ASSERT_TRUE(tick());
  EXPECT_EQ(rpcs("workspace/create"), 2u);
}

} // namespace
} // namespace kestro::dsh
