// Reverse links end to end: the reverse server on a real socket in a temporary folder, the hub
// and its connectors over a real task store and connector registry, and on the agent's side
// either raw connections written by the test (for the link's opening rules) or the fake ACP
// agent in its reverse mode as a real process. Hello time limits run on the virtual clock.

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connector_kit/net/UnixSocketConnection.hpp"
#include "connectors/acp/AcpConnectorFixture.hpp"
#include "connectors/acp/AcpHub.hpp"
#include "connectors/acp/AcpReverseServer.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::acp::harness {
namespace {

using namespace std::chrono_literals;
using Decision = Command::Approve::Decision;

// One connection of the agent's side, written by the test: every line the host sends is kept.
struct RawLink {
  std::shared_ptr<UnixSocketConnection> socket;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
  std::shared_ptr<std::string> partial = std::make_shared<std::string>();

  void send(const nlohmann::json &message) { socket->write(message.dump()); }
  // The host's answer to the request with this id, if it came.
  std::optional<nlohmann::json> answer(int id) const {
    for (const auto &line : *lines) {
      auto message = nlohmann::json::parse(line, nullptr, false);
      if (message.is_object() && message.contains("id") && message["id"] == id &&
          !message.contains("method")) {
        return message;
      }
    }
    return std::nullopt;
  }
};

nlohmann::json hello(nlohmann::json params, int id = 1) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "_kestro/hello"}, {"params", params}};
}

nlohmann::json notification(const std::string &method, nlohmann::json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

class AcpReverseLinkTest : public AcpConnectorTest {
protected:
  AcpReverseLinkTest() {
    hub = AcpHub::make(
        context.get_executor(), store,
        [this](const AcpAgentSpec &agent, AcpConnector::HealthReport onHealth,
               AcpConnector::TasksChanged onTasksChanged) {
          auto configured = configuration(agent);
          configured.onHealth = std::move(onHealth);
          configured.onTasksChanged = std::move(onTasksChanged);
          return connectConfigured(std::move(configured));
        },
        clock);
    server = AcpReverseServer::make(context.get_executor(), socketPath(), hub,
                                    AcpReverseServer::defaultHelloTimeout, clock);
    server->start();
  }
  ~AcpReverseLinkTest() override {
    for (const auto &agent : agents) {
      agent->terminate();
    }
    server->stop();
    pumpUntil([&] { return server->openConnections() == 0; });
    run(hub->shutdown());
    // Lets the ends of the agents the hub started be read, so no stream reader is left waiting
    // when the context goes.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hasChildren() && std::chrono::steady_clock::now() < bound) {
      context.restart();
      context.run_one_for(std::chrono::milliseconds(20));
    }
    runReady(context);
  }

  // Whether a process this test started is still there (running or not yet collected).
  static bool hasChildren() {
    std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    std::string first;
    return static_cast<bool>(children >> first);
  }

  std::string socketPath() const { return (dir / "run" / "acp.sock").string(); }

  // The fake agent's spec without a start command: it can only link.
  AcpAgentSpec commandless() const {
    AcpAgentSpec out = spec();
    out.executable.reset();
    return out;
  }

  RawLink connectRaw() {
    RawLink link;
    link.socket = UnixSocketConnection::connect(context.get_executor(), socketPath());
    auto lines = link.lines;
    auto partial = link.partial;
    auto closed = link.closed;
    link.socket->start(
        [lines, partial](std::string_view bytes) {
          partial->append(bytes);
          for (auto end = partial->find('\n'); end != std::string::npos;
               end = partial->find('\n')) {
            lines->push_back(partial->substr(0, end));
            partial->erase(0, end + 1);
          }
        },
        [closed] { *closed = true; });
    return link;
  }

  std::optional<TaskRecord> taskNamed(const std::string &sessionId) {
    return task("acp:fake:" + sessionId);
  }

  std::optional<ConnectorInfo> listed(const std::string &id) const {
    for (const auto &info : registry->connectors({})) {
      if (info.kind == ConnectorKind::acp && info.connectorId == id) {
        return info;
      }
    }
    return std::nullopt;
  }

  // The fake agent in reverse mode, as a real process the test drives through its input.
  struct LinkedAgent {
    std::shared_ptr<AgentProcess> handle;
    std::shared_ptr<std::vector<std::string>> output = std::make_shared<std::vector<std::string>>();
    void terminate() const { handle->terminate(); }
  };
  std::shared_ptr<LinkedAgent> startLinkedAgent(Environment environment) {
    AcpLaunchRequest request;
    request.executable = kestro::testing::builtProgram("fake_acp_agent").string();
    request.environment = System::currentEnvironment();
    request.environment["FAKE_ACP_REVERSE"] = socketPath();
    request.environment["FAKE_ACP_LOG"] = logFile().string();
    for (auto &[name, value] : environment) {
      request.environment[name] = value;
    }
    request.workingDirectory = dir.path().string();
    auto agent = std::make_shared<LinkedAgent>();
    agent->handle =
        AcpLaunchRequest::subprocess(request, Clock::system())->launch(context.get_executor());
    auto output = agent->output;
    auto handle = agent->handle;
    auto reader = [handle, output]() -> Awaitable<void> {
      std::string partial;
      while (auto chunk = co_await handle->readStdout()) {
        partial += *chunk;
        for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
          output->push_back(partial.substr(0, end));
          partial.erase(0, end + 1);
        }
      }
    };
    spawnDetached(context.get_executor(), std::move(reader), "linked agent output");
    agents.push_back(agent);
    return agent;
  }
  void tell(const std::shared_ptr<LinkedAgent> &agent, const std::string &line) {
    run(agent->handle->writeStdin(line + "\n"));
  }
  bool saw(const std::shared_ptr<LinkedAgent> &agent, const std::string &prefix) const {
    for (const auto &line : *agent->output) {
      if (line.starts_with(prefix)) {
        return true;
      }
    }
    return false;
  }
  // The phone's list offers new tasks with the agent (absent means it can).
  bool linked() const {
    return listed("fake") && listed("fake")->canStartTask != std::optional<bool>(false);
  }

  std::shared_ptr<AcpHub> hub;
  std::shared_ptr<AcpReverseServer> server;
  std::vector<std::shared_ptr<LinkedAgent>> agents;
};

TEST_F(AcpReverseLinkTest, RefusedOrMalformedHellosAreAnsweredAndTheConnectionCloses) {
  run(hub->sync({spec()}));
  struct Case {
    nlohmann::json params;
    std::optional<std::string> reason; // a refusal; otherwise the error
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"id", "fake"}, {"version", 2}}, "Kestro 只支持扩展版本 1", ""},
      {{{"id", "nobody"}, {"version", 2}}, "Kestro 只支持扩展版本 1", ""},
      {{{"id", "nobody"}, {"version", 1}},
       "Kestro 没有发现 id 为 nobody 的 agent（清单放进 ~/.kestro/agents/ 了吗？）",
       ""},
      {{{"id", "fake"}, {"version", "1"}}, std::nullopt, "_kestro/hello 缺少 id 或 version"},
      {{{"version", 1}}, std::nullopt, "_kestro/hello 缺少 id 或 version"},
  };
  for (const auto &c : cases) {
    RawLink link = connectRaw();
    // A request and notifications before the hello: the request is refused, the notifications
    // are held and dropped with the refusal.
    link.send({{"jsonrpc", "2.0"},
               {"id", 7},
               {"method", "session/request_permission"},
               {"params", {{"sessionId", "s1"}}}});
    link.send(notification("_kestro/session", {{"sessionId", "s1"}, {"cwd", project().string()}}));
    link.send(hello(c.params));
    pumpUntil([&] { return *link.closed; });
    auto answer = link.answer(1);
    ASSERT_TRUE(answer) << c.params.dump();
    if (c.reason) {
      EXPECT_EQ(answer->at("result"), (nlohmann::json{{"accepted", false}, {"reason", *c.reason}}));
    } else {
      EXPECT_EQ(answer->at("error"), (nlohmann::json{{"code", -32602}, {"message", c.error}}));
    }
    auto early = link.answer(7);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->at("error").at("message"), "请先发 _kestro/hello");
  }
  pumpUntil([&] { return server->openConnections() == 0; });
  EXPECT_FALSE(taskNamed("s1"));
}

TEST_F(AcpReverseLinkTest, AConnectionWithoutAnAcceptedHelloClosesAtTenSeconds) {
  run(hub->sync({spec()}));
  RawLink silent = connectRaw();
  pumpUntil([&] { return server->openConnections() == 1 && clock->sleeperCount() == 1; });
  RawLink greeted = connectRaw();
  pumpUntil([&] { return server->openConnections() == 2 && clock->sleeperCount() == 2; });
  clock->advance(3s);
  greeted.send(hello({{"id", "fake"}, {"version", 1}}));
  pumpUntil([&] { return greeted.answer(1).has_value(); });
  EXPECT_EQ(greeted.answer(1)->at("result"), (nlohmann::json{{"accepted", true}}));

  clock->advance(6900ms);
  runReady(context);
  EXPECT_FALSE(*silent.closed);
  clock->advance(200ms);
  pumpUntil([&] { return *silent.closed; });
  EXPECT_FALSE(*greeted.closed);
  EXPECT_EQ(server->openConnections(), 1u);

  // A second hello on the open link is refused and leaves it as it was.
  greeted.send(hello({{"id", "fake"}, {"version", 1}}, 2));
  pumpUntil([&] { return greeted.answer(2).has_value(); });
  EXPECT_EQ(greeted.answer(2)->at("result").at("reason"), "这条连接已经握过手了");
  clock->advance(60s);
  runReady(context);
  EXPECT_FALSE(*greeted.closed);
}

TEST_F(AcpReverseLinkTest, TheFirstHundredEarlyNotificationsAreHandledInOrderAfterTheHello) {
  run(hub->sync({spec()}));
  RawLink link = connectRaw();
  for (int i = 1; i <= 101; ++i) {
    link.send(notification("_kestro/session", {{"sessionId", "s1"},
                                               {"cwd", project().string()},
                                               {"title", "title " + std::to_string(i)}}));
  }
  pumpUntil([&] { return server->openConnections() == 1; });
  link.send(hello({{"id", "fake"}, {"version", 1}}));
  pumpUntil([&] { return link.answer(1).has_value(); });
  ASSERT_TRUE(taskNamed("s1"));
  EXPECT_EQ(taskNamed("s1")->title, "title 100");
  EXPECT_EQ(taskNamed("s1")->origin, TaskOrigin::desktop);
  EXPECT_FALSE(taskNamed("s1")->controllable); // the hello offered no prompts

  link.send(notification("_kestro/session",
                         {{"sessionId", "s1"}, {"cwd", "/elsewhere"}, {"title", "after"}}));
  pumpUntil([&] { return taskNamed("s1")->title == "after"; });
  EXPECT_EQ(taskNamed("s1")->projectPath, project().string()); // the folder stays
}

// An announcement of the session `id` padded to about `bytes`.
nlohmann::json paddedSession(const std::string &id, const std::string &cwd, std::size_t bytes) {
  return notification("_kestro/session",
                      {{"sessionId", id}, {"cwd", cwd}, {"pad", std::string(bytes, 'p')}});
}

TEST_F(AcpReverseLinkTest, EarlyNotificationsAreHeldUpToAMebibyteAndLongerLinesAreCut) {
  run(hub->sync({spec()}));
  RawLink link = connectRaw();
  const std::string cwd = project().string();
  const std::size_t third = 400 * 1024;
  link.send(paddedSession("s1", cwd, third));
  link.send(paddedSession("s2", cwd, third));
  link.send(paddedSession("s3", cwd, third));            // past the mebibyte held
  link.send(paddedSession("s4", cwd, 20 * 1024 * 1024)); // a line too long before the hello
  link.send(paddedSession("s5", cwd, 0));                // still fits
  link.send(hello({{"id", "fake"}, {"version", 1}}));
  pumpUntil([&] { return link.answer(1).has_value(); });
  EXPECT_EQ(link.answer(1)->at("result"), (nlohmann::json{{"accepted", true}}));
  EXPECT_TRUE(taskNamed("s1"));
  EXPECT_TRUE(taskNamed("s2"));
  EXPECT_FALSE(taskNamed("s3"));
  EXPECT_FALSE(taskNamed("s4"));
  EXPECT_TRUE(taskNamed("s5"));

  // Once the hello is accepted the same lines are taken.
  link.send(paddedSession("s3", cwd, third));
  link.send(paddedSession("s4", cwd, 2 * 1024 * 1024));
  pumpUntil([&] { return taskNamed("s4").has_value(); });
  EXPECT_TRUE(taskNamed("s3"));
}

TEST_F(AcpReverseLinkTest,
       LinesBeyondTheirValueLimitOrNotJSONAreAnsweredWithoutAnIdAndTheLinkStays) {
  run(hub->sync({spec()}));
  RawLink link = connectRaw();
  link.send(hello({{"id", "fake"}, {"version", 1}}));
  pumpUntil([&] { return link.answer(1).has_value(); });
  // The flood line of the issue: a million empty objects, about 3 MB.
  std::string flood = R"({"jsonrpc":"2.0","method":"session/update","params":[)";
  for (int i = 0; i < 1'000'000; ++i) {
    flood += "{},";
  }
  flood += "{}]}";
  link.socket->write(flood);
  link.socket->write("not json");
  link.send(notification("_kestro/session", {{"sessionId", "after"}, {"cwd", project().string()}}));
  pumpUntil([&] { return taskNamed("after").has_value(); });
  std::vector<nlohmann::json> idless;
  for (const auto &line : *link.lines) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object() && message.contains("id") && message["id"].is_null()) {
      idless.push_back(message.at("error").at("code"));
    }
  }
  EXPECT_EQ(idless, (std::vector<nlohmann::json>{-32600, -32700}));
  EXPECT_FALSE(*link.closed);
}

TEST_F(AcpReverseLinkTest, TheLinksUnfinishedLinesShareOneBudget) {
  run(hub->sync({spec()}));
  const std::string cwd = project().string();
  auto greeted = [&] {
    RawLink link = connectRaw();
    link.send(hello({{"id", "fake"}, {"version", 1}}));
    pumpUntil([&] { return link.answer(1).has_value(); });
    return link;
  };
  // Two links each hold 15 MiB of a line not finished yet: 30 of the 32 MiB.
  const std::size_t held = 15 * 1024 * 1024;
  const std::string head = R"({"jsonrpc":"2.0","method":"_kestro/session","params":{)"
                           R"("sessionId":"a","cwd":)" +
                           nlohmann::json(cwd).dump() + R"(,"pad":")";
  RawLink first = greeted();
  RawLink second = greeted();
  const std::string unfinished = head + std::string(held - head.size(), 'p');
  first.socket->writeBytes(unfinished);
  second.socket->writeBytes(unfinished);
  pumpUntil([&] { return server->heldLineBytes() == 2 * held; });

  // A third link's line of 3 MiB goes past what is left, and is cut; a short one is not.
  RawLink third = greeted();
  third.send(paddedSession("big", cwd, 3 * 1024 * 1024));
  third.send(paddedSession("small", cwd, 0));
  pumpUntil([&] { return taskNamed("small").has_value(); });
  EXPECT_FALSE(taskNamed("big"));

  // Once a held line ends the room is back.
  first.socket->write(R"("}})");
  pumpUntil([&] { return taskNamed("a").has_value(); });
  EXPECT_EQ(server->heldLineBytes(), held);
  third.send(paddedSession("big", cwd, 3 * 1024 * 1024));
  pumpUntil([&] { return taskNamed("big").has_value(); });
  EXPECT_FALSE(*second.closed);
}

// A permission request waits for the phone, one a session. All links' waiting requests hold
// together 16 MiB beyond the mebibyte each link may still fill: past that, a request is answered
// at once with an error and never reaches the phone; the room comes back when they end.
TEST_F(AcpReverseLinkTest, RequestsWaitingForThePhoneShareOneBudget) {
  run(hub->sync({spec()}));
  const std::string cwd = project().string();
  auto greeted = [&](const std::string &prefix, int sessions) {
    RawLink link = connectRaw();
    // A link that takes prompts drives its sessions: their permission requests go to the phone.
    link.send(hello({{"id", "fake"}, {"version", 1}, {"capabilities", {{"prompt", true}}}}));
    pumpUntil([&] { return link.answer(1).has_value(); });
    for (int n = 0; n < sessions; ++n) {
      const std::string session = prefix + std::to_string(n);
      link.send(notification("_kestro/session", {{"sessionId", session}, {"cwd", cwd}}));
      link.send(notification("_kestro/turn", {{"sessionId", session}, {"state", "started"}}));
    }
    return link;
  };
  auto ask = [](int id, const std::string &session, std::size_t pad) {
    return nlohmann::json{
        {"jsonrpc", "2.0"},
        {"id", id},
        {"method", "session/request_permission"},
        {"params",
         {{"sessionId", session},
          {"toolCall", {{"toolCallId", "call-" + std::to_string(id)}, {"title", "Write"}}},
          {"options", {{{"optionId", "once"}, {"name", "Once"}, {"kind", "allow_once"}}}},
          {"pad", std::string(pad, 'p')}}}};
  };
  auto refused = [](const RawLink &link, int id) {
    auto answer = link.answer(id);
    return answer && answer->contains("error") && answer->at("error").at("code") == -32000;
  };
  // Lines are handled in order: once the marker's session is listed, every line before it was.
  auto handled = [&](RawLink &link, const std::string &marker) {
    link.send(notification("_kestro/session", {{"sessionId", marker}, {"cwd", cwd}}));
    pumpUntil([&] { return taskNamed(marker).has_value(); });
  };

  // Seven requests of 2 MiB fill the shared 16 MiB; the eighth is refused.
  RawLink large = greeted("b", 8);
  const std::size_t pad = 2 * 1024 * 1024;
  for (int n = 0; n < 8; ++n) {
    large.send(ask(100 + n, "b" + std::to_string(n), pad));
  }
  pumpUntil([&] { return large.answer(107).has_value(); });
  EXPECT_TRUE(refused(large, 107));
  for (int id = 100; id < 107; ++id) {
    EXPECT_FALSE(large.answer(id).has_value()) << id;
  }
  EXPECT_EQ(statusOf("acp:fake:b0"), TaskStatus::waitingApproval);
  EXPECT_LE(server->waitingRequestBytes(),
            AcpReverseServer::requestBudgetBytes + AcpReverseServer::ownRequestBytes);

  // Another link's small request still fits in its own mebibyte; a large one does not.
  RawLink small = greeted("c", 2);
  small.send(ask(100, "c0", 0));
  small.send(ask(101, "c1", pad));
  pumpUntil([&] { return small.answer(101).has_value(); });
  EXPECT_TRUE(refused(small, 101));
  handled(small, "marker-1");
  EXPECT_FALSE(small.answer(100).has_value());

  // The requests of a link that goes stop counting, and the room is back.
  large.socket->close();
  pumpUntil([&] { return server->waitingRequestBytes() < AcpReverseServer::ownRequestBytes; });
  small.send(ask(102, "c1", pad));
  handled(small, "marker-2");
  EXPECT_FALSE(small.answer(102).has_value());
  EXPECT_EQ(statusOf("acp:fake:c1"), TaskStatus::waitingApproval);
  EXPECT_FALSE(*small.closed);
}

TEST_F(AcpReverseLinkTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  const std::size_t limit = AcpReverseServer::maxConnections;
  std::vector<RawLink> links;
  for (std::size_t i = 0; i < limit + 8; ++i) {
    links.push_back(connectRaw());
    if (i < limit) {
      pumpUntil([&] { return server->openConnections() == i + 1; });
    } else {
      pumpUntil([&] { return *links.back().closed; });
    }
  }
  EXPECT_EQ(server->openConnections(), limit);
  for (std::size_t i = 0; i < limit; ++i) {
    EXPECT_FALSE(*links[i].closed) << i;
  }
  // A place given up is taken again.
  links.front().socket->close();
  pumpUntil([&] { return server->openConnections() == limit - 1; });
  RawLink again = connectRaw();
  pumpUntil([&] { return server->openConnections() == limit; });
  EXPECT_FALSE(*again.closed);
}

TEST_F(AcpReverseLinkTest, AConnectionThatDoesNotReadItsAnswersIsClosed) {
  // Never started: nothing the host writes is read.
  auto deaf = UnixSocketConnection::connect(context.get_executor(), socketPath());
  pumpUntil([&] { return server->openConnections() == 1; });
  // Each request before the hello is refused with its id of about 1 KiB echoed: 6 MB in all.
  const std::string id(1000, 'i');
  for (int i = 0; i < 6000; ++i) {
    deaf->write(nlohmann::json{{"jsonrpc", "2.0"},
                               {"id", id + std::to_string(i)},
                               {"method", "session/request_permission"},
                               {"params", nlohmann::json::object()}}
                    .dump());
  }
  pumpUntil([&] { return server->openConnections() == 0; });
  deaf->close();
}

TEST_F(AcpReverseLinkTest, AnAgentWithoutACommandTakesPhoneTasksOnlyWhileALinkOffersThem) {
  run(hub->sync({commandless()}));
  EXPECT_EQ(listed("fake")->canStartTask, false);
  auto agent = startLinkedAgent({});
  pumpUntil([&] { return linked(); });

  // A phone start goes over the link: session/new, then the first prompt.
  run(hub->checkAvailable("fake"));
  ConnectorOutcome started = run(
      hub->start({.projectPath = project().string(), .prompt = "hello", .connectorId = "fake"}));
  waitForStatus(started.taskId, TaskStatus::completed);
  EXPECT_EQ(task(started.taskId)->origin, TaskOrigin::watch);
  EXPECT_EQ(task(started.taskId)->lastMessage, "you said: hello");
  EXPECT_EQ(statusesSeen(started.taskId).front(), TaskStatus::running);

  // A follow-up over the link, with a permission the phone answers.
  run(hub->followUp({started.taskId, "permission please", {}}));
  waitForStatus(started.taskId, TaskStatus::waitingApproval);
  run(hub->approve({started.taskId, "call-1", Decision::allow}));
  waitForStatus(started.taskId, TaskStatus::completed);
  EXPECT_EQ(task(started.taskId)->lastMessage, "wrote notes.txt (once)");

  // The agent ends mid-turn: the turn is cut off and the agent no longer takes phone tasks.
  run(hub->followUp({started.taskId, "hang on", {}}));
  waitForStatus(started.taskId, TaskStatus::running);
  agent->terminate();
  pumpUntil([&] {
    return statusOf(started.taskId) == TaskStatus::interrupted ||
           statusOf(started.taskId) == TaskStatus::failed;
  });
  if (statusOf(started.taskId) == TaskStatus::failed) {
    EXPECT_EQ(task(started.taskId)->lastMessage, "反向连接已断开");
  }
  pumpUntil([&] { return !linked(); });
  EXPECT_EQ(failureOf(begin(hub->followUp({started.taskId, "more", {}}))) != nullptr, true);
}

TEST_F(AcpReverseLinkTest, APromptThatFailsOverALinkEndsTheTurnWithTheAgentsText) {
  run(hub->sync({commandless()}));
  auto agent = startLinkedAgent({});
  pumpUntil([&] { return linked(); });
  run(hub->checkAvailable("fake"));

  // The agent answers the phone's prompt with an error: the turn fails with what it said.
  ConnectorOutcome started = run(
      hub->start({.projectPath = project().string(), .prompt = "auth", .connectorId = "fake"}));
  waitForStatus(started.taskId, TaskStatus::failed);
  const std::string failure = task(started.taskId)->lastMessage.value_or("");
  EXPECT_NE(failure.find("Authentication required"), std::string::npos) << failure;

  // The link stays, and the next prompt over it runs.
  run(hub->followUp({started.taskId, "hello", {}}));
  waitForStatus(started.taskId, TaskStatus::completed);
  EXPECT_EQ(task(started.taskId)->lastMessage, "you said: hello");
}

TEST_F(AcpReverseLinkTest, AnAgentWithACommandTakesPhoneTasksOverALinkOnlyWhenItOffersNewSessions) {
  run(hub->sync({spec()}));
  const std::string accepted = "recv {\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"accepted\":true}}";
  auto askedForASession = [](const std::shared_ptr<LinkedAgent> &agent) {
    for (const auto &line : *agent->output) {
      if (line.starts_with("recv ") &&
          line.find("\"method\":\"session/new\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };

  // A link that cannot make sessions leaves the phone's task to a copy started here.
  auto promptOnly = startLinkedAgent({{"FAKE_ACP_LINK_CAPS", "prompt,cancel"}});
  pumpUntil([&] { return saw(promptOnly, accepted); });
  const int promptOnlyProcess = agentProcess();
  ConnectorOutcome headless = run(
      hub->start({.projectPath = project().string(), .prompt = "hello", .connectorId = "fake"}));
  waitForStatus(headless.taskId, TaskStatus::completed);
  EXPECT_NE(agentProcess(), promptOnlyProcess) << "a copy of the agent was started";
  EXPECT_EQ(headless.taskId, "acp:fake:ses_" + std::to_string(agentProcess()) + "_1");
  EXPECT_FALSE(askedForASession(promptOnly));

  // Once a running agent offers new sessions over its link, it takes the phone's next task,
  // although the copy started here is still running.
  auto offering = startLinkedAgent({});
  pumpUntil([&] { return saw(offering, accepted); });
  const int offeringProcess = agentProcess();
  ConnectorOutcome linked = run(
      hub->start({.projectPath = project().string(), .prompt = "again", .connectorId = "fake"}));
  EXPECT_TRUE(askedForASession(offering));
  EXPECT_EQ(linked.taskId, "acp:fake:ses_" + std::to_string(offeringProcess) + "_1");
  waitForStatus(linked.taskId, TaskStatus::completed);
  EXPECT_EQ(task(linked.taskId)->lastMessage, "you said: again");
  EXPECT_EQ(agentProcess(), offeringProcess) << "no further copy was started";
  EXPECT_FALSE(askedForASession(promptOnly));
}

TEST_F(AcpReverseLinkTest, AnnouncedSessionsFollowTheTurnsAndPermissionsReportedOnTheComputer) {
  run(hub->sync({spec()}));
  auto agent = startLinkedAgent({{"FAKE_ACP_LINK_CAPS", "prompt"}});
  pumpUntil([&] {
    return saw(agent, "recv {\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"accepted\":true}}");
  });
  const std::string folder = project().string();
  tell(agent, "turn s1 started"); // not announced yet: nothing
  tell(agent, "session s1 " + folder + " Fix the parser");
  pumpUntil([&] { return taskNamed("s1").has_value(); });
  EXPECT_EQ(taskNamed("s1")->status, TaskStatus::idle);
  EXPECT_TRUE(taskNamed("s1")->controllable);

  tell(agent, "turn s1 started");
  waitForStatus("acp:fake:s1", TaskStatus::running);
  tell(agent, "ask s1");
  waitForStatus("acp:fake:s1", TaskStatus::waitingApproval);
  // Answered on the computer: the request leaves the phone and the agent hears "no answer".
  tell(agent, "resolved s1 call-1");
  waitForStatus("acp:fake:s1", TaskStatus::running);
  pumpUntil([&] { return saw(agent, "answer 1 "); });
  EXPECT_TRUE(saw(agent, "answer 1 {\"error\":{\"code\":-32001,\"message\":\"Kestro 没有答案\"}"));
  EXPECT_EQ(failureOf(begin(hub->approve({"acp:fake:s1", "call-1", Decision::allow}))) != nullptr,
            true);

  // The same request again is answered at once; a new one is answered from the phone.
  tell(agent, "ask s1");
  pumpUntil([&] { return saw(agent, "answer 2 "); });
  EXPECT_TRUE(saw(agent, "answer 2 {\"error\":{\"code\":-32001"));
  tell(agent, "ask s1 call-2");
  waitForStatus("acp:fake:s1", TaskStatus::waitingApproval);
  run(hub->approve({"acp:fake:s1", "call-2", Decision::allow}));
  pumpUntil([&] { return saw(agent, "answer 3 "); });
  EXPECT_TRUE(saw(agent, "answer 3 {\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"outcome\""));

  tell(agent, "turn s1 ended max_tokens");
  waitForStatus("acp:fake:s1", TaskStatus::failed);
  EXPECT_EQ(taskNamed("s1")->lastMessage, "回复达到了 token 上限");
  tell(agent, "turn s1 started");
  waitForStatus("acp:fake:s1", TaskStatus::running);
  tell(agent, "turn s1 ended");
  waitForStatus("acp:fake:s1", TaskStatus::completed);

  // The link offers no cancellation; the phone cannot interrupt.
  EXPECT_EQ(describeForUser(failureOf(begin(hub->interrupt("acp:fake:s1")))),
            "这个会话正在电脑上运行，只能在电脑上中断");
}

// The ownership rules, on a connector with links attached directly.
TEST_F(AcpReverseLinkTest, ASecondLinkCannotClaimALiveLinksSessionButTakesOverAClosedOnes) {
  auto connector = connect();
  auto quiet = [](std::string) {};
  auto peerA = JSONRPCPeer::create(context.get_executor(), quiet, clock);
  auto peerB = JSONRPCPeer::create(context.get_executor(), quiet, clock);
  const UUID a = UUID::random();
  const UUID b = UUID::random();
  int closedA = 0;
  connector->attachReverse(a, {peerA, {true, true, false}, [&] { ++closedA; }});
  connector->attachReverse(b, {peerB, {false, false, false}, [] {}});
  auto announce = [&](const UUID &link, const std::string &title) {
    JSONValue params =
        JSONValue::object({{"sessionId", "s1"}, {"cwd", project().string()}, {"title", title}});
    run(connector->handleAgentNotification("_kestro/session", params, link));
  };
  announce(a, "from A");
  announce(b, "from B");
  EXPECT_EQ(connector->reverseOwner("s1"), a);
  EXPECT_EQ(taskNamed("s1")->title, "from A");
  EXPECT_TRUE(taskNamed("s1")->controllable);

  peerA->close("gone");
  announce(b, "from B");
  EXPECT_EQ(connector->reverseOwner("s1"), b);
  EXPECT_FALSE(connector->hasReverseLink(a));
  EXPECT_EQ(taskNamed("s1")->title, "from B");
  EXPECT_FALSE(taskNamed("s1")->controllable);
  EXPECT_EQ(closedA, 0); // releasing does not close

  // A link owns at most 50 announced sessions; re-announcing one of them still works.
  for (int i = 2; i <= 51; ++i) {
    JSONValue params =
        JSONValue::object({{"sessionId", "s" + std::to_string(i)}, {"cwd", project().string()}});
    run(connector->handleAgentNotification("_kestro/session", params, b));
  }
  EXPECT_FALSE(connector->reverseOwner("s51"));
  announce(b, "renamed");
  EXPECT_EQ(taskNamed("s1")->title, "renamed");

  EXPECT_FALSE(run(connector->releaseReverse(UUID::random())));
  EXPECT_TRUE(run(connector->releaseReverse(b)));
  EXPECT_FALSE(connector->reverseOwner("s1"));
}

TEST_F(AcpReverseLinkTest, AnInterruptOverALinkCancelsTheHeldRequestAndSendsTheCancel) {
  auto connector = connect();
  auto sent = std::make_shared<std::vector<std::string>>();
  auto peer = JSONRPCPeer::create(
      context.get_executor(), [sent](std::string line) { sent->push_back(std::move(line)); },
      clock);
  const UUID link = UUID::random();
  connector->attachReverse(link, {peer, {true, true, false}, [] {}});
  JSONValue announced = JSONValue::object({{"sessionId", "s1"}, {"cwd", project().string()}});
  run(connector->handleAgentNotification("_kestro/session", announced, link));
  JSONValue started = JSONValue::object({{"sessionId", "s1"}, {"state", "started"}});
  run(connector->handleAgentNotification("_kestro/turn", started, link));

  JSONValue asked = JSONValue::parse(
      R"({"sessionId":"s1","toolCall":{"toolCallId":"call-1","title":"Write notes.txt"},)"
      R"("options":[{"optionId":"once","name":"Once","kind":"allow_once"}]})");
  auto answer = begin(connector->handleAgentRequest("session/request_permission", asked, link));
  waitForStatus("acp:fake:s1", TaskStatus::waitingApproval);
  run(connector->interrupt("acp:fake:s1"));
  EXPECT_EQ(finish(answer), AcpPermissionOutcome::cancelled().json());
  EXPECT_EQ(statusOf("acp:fake:s1"), TaskStatus::running); // the turn ends when the agent says
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(*sent,
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"}));

  // The link's end cuts the turn off and hands the session back.
  EXPECT_TRUE(run(connector->releaseReverse(link)));
  EXPECT_EQ(statusOf("acp:fake:s1"), TaskStatus::interrupted);
  EXPECT_FALSE(taskNamed("s1")->controllable);
}

} // namespace
} // namespace kestro::acp::harness
