// The harness connector linked to the fake harness web service: attaching, the `$events`
// frames, answering approvals and interrupting over the link, settling a stopped turn, and
// losing the link; in virtual time over real loopback sockets.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "DshWebFixture.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connectors/dsh/DshConnector.hpp"
#include "support/AsyncExpect.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro::dsh {
namespace {

using namespace harness;
using ::kestro::testing::errorAs;
using ::kestro::testing::failureOf;

std::int64_t millis(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Loopback HTTP that can hold the answer of one call of a method until the test lets it go.
class GatedHTTP final : public DshHTTPTransport {
public:
  Awaitable<DshHTTPResponse> post(std::string url, DshHTTPHeaders headers,
                                  std::string body) override {
    auto inner = inner_;
    auto response = co_await inner->post(url, std::move(headers), std::move(body));
    if (hold && url.ends_with("/api/" + *hold)) {
      hold.reset();
      held = true;
      auto wait = gate;
      co_await wait.value();
    }
    co_return response;
  }

  std::optional<std::string> hold;
  bool held = false;
  OneShot<void> gate;

private:
  std::shared_ptr<DshHTTPTransport> inner_ =
      std::make_shared<LoopbackDshHTTPTransport>(Clock::system());
};

class DshWebLinkTest : public ::testing::Test {
protected:
  DshWebLinkTest() {
    auto registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                        std::map<ConnectorKind, bool>{},
                                                        std::map<std::string, bool>{});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.clock = loop.clock;
    store = TaskStore::make(loop.context.get_executor(), configuration);
    web.control("/debug/sessions",
                Json::array({Json{{"sessionId", "s-1"},
                                  {"cwd", folder("s-1")},
                                  {"projections", {{"values", {{"title", "Web one"}}}}},
                                  {"updatedAt", millis(loop.clock->wallNow() - 60s)}}}));
  }
  ~DshWebLinkTest() override {
    if (connector) {
      runMain(loop.context, connector->shutdown());
    }
    connector.reset();
    runMain(loop.context, store->shutdown());
  }

  void script(Json frames) const {
    web.control("/debug/script", Json{{"endpoint", "$events"}, {"frames", std::move(frames)}});
  }
  // Frames on the `$events` stream, the first stream the connector opens.
  void send(std::vector<Json> values) const {
    Json frames = Json::array();
    for (auto &value : values) {
      frames.push_back(Json{{"type", "item"}, {"streamId", "kestro-1"}, {"value", value}});
    }
    web.control("/debug/send", Json{{"frames", frames}});
  }
  // The harness asking the phone for approval of a tool call in session s-1.
  static Json approvalRequest(Json request) {
    return Json{{"type", "waterfall"},
                {"eventId", "e-1"},
                {"agentId", "s-1"},
                {"event", "approval/request"},
                {"request", std::move(request)}};
  }
  static Json status(bool running, const std::string &session = "s-1") {
    return Json{{"type", "emit"}, {"event", "api-session/status"}, {"args", {session, running}}};
  }
  void sessions(const std::vector<std::string> &ids, const std::set<std::string> &running = {}) {
    Json items = Json::array();
    for (const auto &id : ids) {
      items.push_back(Json{{"sessionId", id},
                           {"cwd", folder(id)},
                           {"running", running.contains(id)},
                           {"updatedAt", millis(loop.clock->wallNow() - 60s)}});
    }
    web.control("/debug/sessions", items);
  }
  // A session's folder, made on first use.
  std::string folder(const std::string &id) const {
    std::filesystem::create_directories(root.path() / id);
    return (root.path() / id).string();
  }
  void readyOnEvents() const {
    script(Json::array({Json{{"type", "item"},
                             {"streamId", "{stream}"},
                             {"value", {{"type", "ready"}, {"clientId", "c-1"}}}}}));
  }
  std::size_t followsOpened() const {
    const Json requests = web.requests();
    std::size_t count = 0;
    for (const auto &frame : requests["mux"]) {
      count += frame.value("type", "") == "open" && frame.value("endpoint", "") == "session/follow";
    }
    return count;
  }
  std::size_t rpcs(const std::string &method) const {
    const Json requests = web.requests();
    std::size_t count = 0;
    for (const auto &request : requests["rpc"]) {
      count += request["method"] == method;
    }
    return count;
  }

  void make() {
    DshConnector::Configuration c;
    c.store = store;
    c.paths = DshPaths{home.path()};
    c.installation = [] { return std::optional<DshInstallation>(); };
    c.registry = TaskContextRegistry::create(loop.clock);
    c.archive = std::make_shared<acp::AcpSessionArchive>(std::nullopt, loop.clock);
    c.http = http;
    BeastWebSocketTransport::Settings local;
    local.checksRelayVersion = false;
    local.clock = Clock::system();
    c.webSocket = std::make_shared<BeastWebSocketTransport>(local);
    c.listing = std::make_shared<SystemDshProcessListing>();
    c.clock = loop.clock;
    c.homeDirectory = home.path().string();
    c.onHealth = [](ConnectorInfo::Status, std::optional<std::string>) -> Awaitable<void> {
      co_return;
    };
    connector = DshConnector::make(loop.context.get_executor(), c);
  }

  std::optional<TaskStatus> statusOf(const std::string &id) const {
    auto task = store->task(id);
    return task ? std::optional<TaskStatus>(task->status) : std::nullopt;
  }
  template <typename T> std::exception_ptr failure(Awaitable<T> task) {
    return runMain(loop.context, failureOf(std::move(task)));
  }
  std::string message(const std::exception_ptr &error) {
    auto found = errorAs<ConnectorError>(error);
    return found ? found->message() : "no connector error";
  }

  ::kestro::testing::VirtualTimeLoop loop;
  ::kestro::testing::TempDir root{"dsh-link"};
  ::kestro::testing::TempDir home{"dsh-home"};
  bool keyWritten = (writeCredentials(home.path()), true);
  FakeDshWeb web{home.path()};
  std::shared_ptr<GatedHTTP> http = std::make_shared<GatedHTTP>();
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<DshConnector> connector;
};

TEST_F(DshWebLinkTest, AttachesAnswersApprovalsInterruptsAndSettlesAStoppedTurn) {
  script(Json::array({Json{{"type", "item"},
                           {"streamId", "{stream}"},
                           {"value", {{"type", "ready"}, {"clientId", "c-1"}}}}}));
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected() && statusOf("dsh:s-1"); }));
  EXPECT_EQ(connector->webPort(), web.port());
  EXPECT_EQ(store->task("dsh:s-1")->title, "Web one");
  EXPECT_TRUE(store->task("dsh:s-1")->controllable);

  // An approval the harness asks for shows on the task, and is answered over the link.
  send({approvalRequest({{"toolName", "Edit"}, {"reason", "write the file"}})});
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") == TaskStatus::waitingApproval; }));
  EXPECT_EQ(store->task("dsh:s-1")->pendingRequest->summary, "write the file");
  EXPECT_EQ(
      message(failure(connector->approve({"dsh:s-1", "e-2", Command::Approve::Decision::allow}))),
      "没有待审批的请求（可能已经处理过了）");
  auto outcome = runMain(loop.context,
                         connector->approve({"dsh:s-1", "e-1", Command::Approve::Decision::allow}));
  EXPECT_TRUE(outcome.runsUnderKestro);
  EXPECT_FALSE(connector->runsUnderKestro());
  const Json answered = web.requests()["rpc"].back()["envelope"]["payload"]["args"];
  EXPECT_EQ(answered, (Json{{"clientId", "c-1"},
                            {"eventId", "e-1"},
                            {"outcome", {{"kind", "result"}, {"value", "allowed-once"}}}}));
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") != TaskStatus::waitingApproval; }));

  // Idle: nothing to interrupt. Running on the server: the interrupt cancels it there.
  EXPECT_EQ(message(failure(connector->interrupt("dsh:s-1"))), "这个会话现在没有在运行");
  send({status(true)});
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") == TaskStatus::running; }));
  EXPECT_EQ(store->owner("dsh:s-1"), TaskOwner::live);
  runMain(loop.context, connector->interrupt("dsh:s-1"));
  EXPECT_EQ(rpcs("session/cancel"), 1u);

  // The server stops running it without a turn end: after the grace it counts as interrupted.
  send({status(false)});
  ASSERT_TRUE(loop.runUntil([&] { return loop.clock->nextDeadline() == loop.clock->now() + 3s; }));
  EXPECT_EQ(statusOf("dsh:s-1"), TaskStatus::running);
  loop.clock->advance(3s);
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") == TaskStatus::interrupted; }));
  EXPECT_EQ(store->owner("dsh:s-1"), TaskOwner::observer);

  // Losing the link falls back to the disk.
  web.control("/debug/drop");
  ASSERT_TRUE(loop.runUntil([&] { return !connector->isWebConnected(); }));
}

TEST_F(DshWebLinkTest, AServiceThatNeverSaysReadyIsGivenUpAfterFiveSeconds) {
  script(Json::array());
  make();
  connector->start();
  // The attach waits for the ready frame.
  ASSERT_TRUE(loop.runUntil([&] { return web.requests()["handshakes"] == 1; }));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  EXPECT_FALSE(connector->isWebConnected());
  loop.clock->advance(5s);
  // The attach gave up and the tick went on to the disk; the loop sleeps again.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  EXPECT_FALSE(connector->isWebConnected());
  EXPECT_EQ(rpcs("session/list"), 0u);
}

TEST_F(DshWebLinkTest, AFollowUpAnswersAWaitingQuestionAndAPromptNeverStartedSettles) {
  script(Json::array({Json{{"type", "item"},
                           {"streamId", "{stream}"},
                           {"value", {{"type", "ready"}, {"clientId", "c-1"}}}}}));
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected() && statusOf("dsh:s-1"); }));

  // A question waits: the follow-up's text is its answer, and no prompt is sent.
  send({Json{
      {"type", "waterfall"},
      {"eventId", "q-1"},
      {"agentId", "s-1"},
      {"event", "user-questions/request"},
      {"request",
       {{"questions", Json::array({Json{{"id", "a"},
                                        {"question", "Which one?"},
                                        {"options", Json::array({Json{{"label", "A"}}})}}})}}}}});
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") == TaskStatus::waitingInput; }));
  auto answered = runMain(loop.context, connector->followUp({"dsh:s-1", "my own answer", {}}));
  EXPECT_TRUE(answered.runsUnderKestro);
  const Json args = web.requests()["rpc"].back()["envelope"]["payload"]["args"];
  EXPECT_EQ(args["outcome"]["value"],
            (Json{{"answers",
                   Json::array({Json{
                       {"id", "a"}, {"selected", Json::array()}, {"custom", "my own answer"}}})}}));
  EXPECT_EQ(rpcs("session/prompt"), 0u);

  // A prompt the service accepts but never starts keeps the task running for 20 s.
  auto prompted = runMain(loop.context, connector->followUp({"dsh:s-1", "go on", {}}));
  EXPECT_TRUE(prompted.retainsLiveOwnership);
  EXPECT_EQ(rpcs("session/prompt"), 1u);
  EXPECT_EQ(statusOf("dsh:s-1"), TaskStatus::running);
  EXPECT_EQ(store->owner("dsh:s-1"), TaskOwner::live);
  loop.clock->advance(19s);
  ASSERT_TRUE(loop.runUntil([&] { return true; }));
  EXPECT_EQ(statusOf("dsh:s-1"), TaskStatus::running);
  loop.clock->advance(1s);
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") != TaskStatus::running; }));
  EXPECT_EQ(store->owner("dsh:s-1"), TaskOwner::observer);
}

// A session whose folder was removed takes no prompt over the link, in the words every family
// uses; once the folder is back it does.
TEST_F(DshWebLinkTest, AFollowUpInAFolderThatWentAwayIsRefusedBeforeAnythingIsSent) {
  readyOnEvents();
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected() && statusOf("dsh:s-1"); }));
  const std::string gone = folder("s-1");
  std::filesystem::remove_all(gone);

  auto refused = failure(connector->followUp({"dsh:s-1", "go on", {}}));
  auto error = errorAs<ConnectorError>(refused);
  ASSERT_TRUE(error) << message(refused);
  EXPECT_EQ(error->message(), "项目目录不存在：" + gone);
  EXPECT_EQ(error->failureDiagnosis(), FailureDiagnosis::projectMissing());
  EXPECT_EQ(rpcs("session/prompt"), 0u);

  folder("s-1");
  runMain(loop.context, connector->followUp({"dsh:s-1", "go on", {}}));
  EXPECT_EQ(rpcs("session/prompt"), 1u);
}

TEST_F(DshWebLinkTest, AListAnsweredForAnOlderLinkChangesNothing) {
  readyOnEvents();
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected() && statusOf("dsh:s-1"); }));

  // An unknown session's activity asks for the list; its answer names the session running but
  // is held back while the link goes and a new one comes.
  sessions({"s-1", "s-9"}, {"s-9"});
  http->hold = "session/list";
  send({Json{{"type", "emit"}, {"event", "api-session/activity"}, {"args", {"s-9", 1}}}});
  ASSERT_TRUE(loop.runUntil([&] { return http->held; }));
  sessions({"s-1"});
  web.control("/debug/drop");
  ASSERT_TRUE(loop.runUntil([&] { return !connector->isWebConnected(); }));
  loop.clock->advance(5s);
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected(); }));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));

  http->gate.resume();
  ASSERT_TRUE(loop.runUntil([&] { return loop.context.poll() == 0; }));
  EXPECT_FALSE(statusOf("dsh:s-9"));
  EXPECT_EQ(followsOpened(), 0u);
  EXPECT_TRUE(connector->isWebConnected());
}

TEST_F(DshWebLinkTest, AnApprovalDecidedInTheSessionStreamIsNoLongerPending) {
  readyOnEvents();
  // The session's stream shows a running turn that asked for approval of call-7.
  web.control(
      "/debug/script",
      Json{{"endpoint", "session/follow"},
           {"frames",
            Json::array({Json{
                {"type", "item"},
                {"streamId", "{stream}"},
                {"value",
                 {{"type", "snapshot"},
                  {"records",
                   Json::array({Json{{"type", "turn/start"}, {"seq", 1}},
                                Json{{"type", "approval/asked"},
                                     {"seq", 2},
                                     {"data", {{"id", "a-1"}, {"callId", "call-7"}}}}})}}}}})}});
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected() && statusOf("dsh:s-1"); }));
  send({approvalRequest({{"toolName", "Edit"}, {"callId", "call-7"}, {"reason", "write"}})});
  ASSERT_TRUE(loop.runUntil(
      [&] { return statusOf("dsh:s-1") == TaskStatus::waitingApproval && followsOpened() == 1; }));

  // Decided on the computer: the turn still runs, and nothing waits for the phone.
  Json decided{
      {"type", "item"},
      {"streamId", "kestro-2"},
      {"value",
       {{"type", "event"},
        {"event", {{"type", "approval/decided"}, {"seq", 3}, {"data", {{"id", "a-1"}}}}}}}};
  web.control("/debug/send", Json{{"frames", Json::array({decided})}});
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") == TaskStatus::running; }));
  EXPECT_FALSE(store->task("dsh:s-1")->pendingRequest);
  EXPECT_EQ(
      message(failure(connector->approve({"dsh:s-1", "e-1", Command::Approve::Decision::allow}))),
      "没有待审批的请求（可能已经处理过了）");
  EXPECT_EQ(rpcs("$events/result"), 0u);
}

TEST_F(DshWebLinkTest, AnApprovalIsAnsweredOnceEvenWhenASecondAnswerComesWhileTheFirstIsOnItsWay) {
  readyOnEvents();
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected() && statusOf("dsh:s-1"); }));
  send({approvalRequest({{"toolName", "Edit"}, {"reason", "write the file"}})});
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") == TaskStatus::waitingApproval; }));
  auto answers = [&] {
    std::vector<Json> sent;
    const Json requests = web.requests();
    for (const auto &request : requests["rpc"]) {
      if (request["method"] == "$events/result") {
        sent.push_back(request["envelope"]["payload"]["args"]["outcome"]["value"]);
      }
    }
    return sent;
  };

  // An answer the service refuses leaves the request waiting for another.
  web.answerNext("$events/result", 500, "{}");
  EXPECT_EQ(
      message(failure(connector->approve({"dsh:s-1", "e-1", Command::Approve::Decision::allow}))),
      "DeepSeek Harness 网页端返回 HTTP 500");
  EXPECT_EQ(statusOf("dsh:s-1"), TaskStatus::waitingApproval);

  // While an answer is on its way, a second one for the same request is refused, not sent.
  http->hold = "$events/result";
  auto first =
      loop.begin(connector->approve({"dsh:s-1", "e-1", Command::Approve::Decision::allow}));
  ASSERT_TRUE(loop.runUntil([&] { return http->held; }));
  EXPECT_EQ(
      message(failure(connector->approve({"dsh:s-1", "e-1", Command::Approve::Decision::deny}))),
      "没有待审批的请求（可能已经处理过了）");
  http->gate.resume();
  EXPECT_TRUE(loop.finish(first).runsUnderKestro);
  ASSERT_TRUE(loop.runUntil([&] { return statusOf("dsh:s-1") != TaskStatus::waitingApproval; }));
  EXPECT_EQ(answers(), (std::vector<Json>{"allowed-once", "allowed-once"}));
  EXPECT_EQ(
      message(failure(connector->approve({"dsh:s-1", "e-1", Command::Approve::Decision::deny}))),
      "没有待审批的请求（可能已经处理过了）");
}

TEST_F(DshWebLinkTest, EachEpisodeClaimsItsTaskAndLosingTheLinkReleasesEveryClaim) {
  readyOnEvents();
  sessions({"s-1", "s-2"});
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected() && statusOf("dsh:s-2"); }));
  EXPECT_EQ(store->owner("dsh:s-1"), TaskOwner::observer);

  // One episode: claimed while it runs, released once it settled.
  send({status(true)});
  ASSERT_TRUE(loop.runUntil([&] { return store->owner("dsh:s-1") == TaskOwner::live; }));
  send({status(false)});
  ASSERT_TRUE(loop.runUntil([&] { return loop.clock->nextDeadline() == loop.clock->now() + 3s; }));
  loop.clock->advance(3s);
  ASSERT_TRUE(loop.runUntil([&] { return store->owner("dsh:s-1") == TaskOwner::observer; }));

  // The next episode claims it again, alongside another session's.
  send({status(true), status(true, "s-2")});
  ASSERT_TRUE(loop.runUntil([&] {
    return store->owner("dsh:s-1") == TaskOwner::live && store->owner("dsh:s-2") == TaskOwner::live;
  }));

  // The link goes: both claims are given up, without waiting for the sessions to settle.
  web.control("/debug/drop");
  ASSERT_TRUE(loop.runUntil([&] { return !connector->isWebConnected(); }));
  ASSERT_TRUE(loop.runUntil([&] {
    return store->owner("dsh:s-1") == TaskOwner::observer &&
           store->owner("dsh:s-2") == TaskOwner::observer;
  }));
}

TEST_F(DshWebLinkTest, TheEventsStreamComingToItsEndLosesTheLink) {
  readyOnEvents();
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return connector->isWebConnected(); }));
  // The service ends the stream in order, with no error and the socket still open.
  web.control("/debug/send",
              Json{{"frames", Json::array({Json{{"type", "end"}, {"streamId", "kestro-1"}}})}});
  EXPECT_TRUE(loop.runUntil([&] { return !connector->isWebConnected(); }));
}

} // namespace
} // namespace kestro::dsh
