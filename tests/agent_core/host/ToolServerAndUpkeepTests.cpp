// The task tools' loopback server, and the upkeep loops of what is shared and of the inbox.

#include "agent_core/host/SharingFixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "agent_core/tool_api/LocalToolAPI.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"

namespace kestro::testing {
namespace {

using ToolServer = SharingFixture;
using Upkeep = SharingFixture;

// Waits until the tool server's start task has published the tools settings.
std::optional<AgentToolsConfiguration> publishedTools(boost::asio::io_context &context,
                                                      AgentHost &host) {
  runUntil(context, [&] { return host.toolsConfiguration()->get().has_value(); });
  return host.toolsConfiguration()->get();
}

TEST_F(ToolServer, ListensOnLoopbackPublishesItsURLAndHandsRequestsToTheToolAPI) {
  std::optional<ToolAPISettings> given;
  dependencies.toolsCLIPath = "/bin/sh";
  dependencies.toolAPI = [&](ToolAPISettings settings) {
    given = settings;
    ToolAPIRoutes routes;
    routes.handler = [](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
      co_return LocalHookServer::Response::json(R"({"path":")" + request.path + "\"}");
    };
    return routes;
  };
  make([] { return CredentialLoad::unpaired(); });
  ::testing::internal::CaptureStderr();
  startAndSettle();
  const auto tools = publishedTools(context, *host);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tools);
  const auto port = host->sharing()->toolServer()->port();
  ASSERT_TRUE(port);
  EXPECT_EQ(tools->toolsURL, "http://127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(tools->cliPath, "/bin/sh");
  EXPECT_NE(log.find("本机工具服务器已监听 127.0.0.1:" + std::to_string(*port)), std::string::npos);
  EXPECT_EQ(log.find("app 里没有嵌入 kestro CLI"), std::string::npos);

  ASSERT_TRUE(given);
  EXPECT_EQ(given->registry, host->taskContexts());
  EXPECT_EQ(given->store, host->store());
  EXPECT_EQ(given->resolveWait, std::chrono::seconds(5));
  EXPECT_FALSE(given->isPaired());
  EXPECT_EQ(given->previews(), nullptr);

  // A real request over loopback reaches the tool API's handler.
  BeastHTTPClient session(Clock::system());
  HTTPRequest request;
  request.method = "POST";
  request.url = tools->toolsURL + "/file";
  request.body = "{}";
  const HTTPResponse response = awaitHere(context, session.send(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"path":"/file"})");

  // A second start finds the server and makes nothing new.
  const auto server = host->sharing()->toolServer();
  host->sharing()->launchToolServer();
  EXPECT_EQ(host->sharing()->toolServer(), server);

  // Shutdown stops it and withdraws the settings.
  awaitHere(context, host->shutdown());
  EXPECT_FALSE(host->sharing()->toolServer());
  EXPECT_FALSE(host->toolsConfiguration()->get());
  EXPECT_THROW(awaitHere(context, session.send(request)), HTTPClientError);
}

// Any local process may connect. Callers without a task's token that send a whole head and then
// trickle their body keep no place when the connections run out: an agent with its token still
// gets its answer.
TEST_F(ToolServer, CallersWithoutATaskTokenCannotHoldEveryConnection) {
  using boost::asio::ip::tcp;
  dependencies.toolsCLIPath = "/bin/sh";
  dependencies.toolAPI = LocalToolAPI::fromSettings;
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  const auto tools = publishedTools(context, *host);
  ASSERT_TRUE(tools);
  const auto server = host->sharing()->toolServer();
  const std::uint16_t port = server->port().value_or(0);
  boost::asio::io_context raw;
  std::vector<tcp::socket> trickling;
  const std::string head = "POST /v1/share/list HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
  for (std::size_t i = 0; i < LocalHookServer::defaultMaxConnections; ++i) {
    tcp::socket socket(raw);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(socket, boost::asio::buffer(head));
    trickling.push_back(std::move(socket));
    // Accepted one by one: the listen queue is shorter than the connection limit.
    ASSERT_TRUE(runUntil(context, [&] {
      return server->statistics().openConnections == trickling.size() &&
             server->statistics().bufferedBytes == trickling.size() * head.size();
    }));
  }

  const std::string token = host->taskContexts()->issue("claude:task-1");
  BeastHTTPClient session(Clock::system());
  HTTPRequest request;
  request.method = "POST";
  request.url = tools->toolsURL + "/v1/share/list";
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.body = "{}";
  const HTTPResponse response = awaitHere(context, session.send(request));
  // The tool API itself answered: this computer is not paired.
  EXPECT_EQ(response.status, 503) << response.body;
  EXPECT_EQ(server->statistics().refusedConnections, 0u);
}

TEST_F(ToolServer, WithoutAToolsProgramOrToolAPIItStillListensAndSaysWhatIsMissing) {
  const std::string missingProgram = (dir / "no-such-kestro").string();
  dependencies.toolsCLIPath = missingProgram;
  make([] { return CredentialLoad::unpaired(); });
  ::testing::internal::CaptureStderr();
  host->sharing()->launchToolServer();
  // Kept at once, before it listens: a second call right away makes nothing.
  const auto server = host->sharing()->toolServer();
  ASSERT_TRUE(server);
  host->sharing()->launchToolServer();
  EXPECT_EQ(host->sharing()->toolServer(), server);
  const auto tools = publishedTools(context, *host);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tools);
  // Published all the same: the connectors decide whether the program is usable.
  EXPECT_EQ(tools->cliPath, missingProgram);
  const auto listening = log.find("本机工具服务器已监听 127.0.0.1:");
  const auto missing = log.find("app 里没有嵌入 kestro CLI，手机任务不会注入 agent 工具");
  ASSERT_NE(listening, std::string::npos);
  ASSERT_NE(missing, std::string::npos);
  EXPECT_LT(listening, missing);

  // Without a tool API every request is refused as unavailable, never answered as if served.
  BeastHTTPClient session(Clock::system());
  HTTPRequest request;
  request.method = "POST";
  request.url = tools->toolsURL + "/file";
  request.body = "{}";
  const HTTPResponse response = awaitHere(context, session.send(request));
  EXPECT_EQ(response.status, 503);
}

TEST_F(ToolServer, WithoutAToolsPathTheProgramBesideTheRunningOneIsPublished) {
  make([] { return CredentialLoad::unpaired(); });
  host->sharing()->launchToolServer();
  const auto tools = publishedTools(context, *host);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->cliPath, HostSharing::embeddedCLIPath());
  EXPECT_EQ(std::filesystem::path(tools->cliPath).filename(), "kestro");
}

TEST_F(ToolServer, NothingStartsOnceShutdownHasBegun) {
  make([] { return CredentialLoad::unpaired(); });
  awaitHere(context, host->shutdown());
  host->sharing()->launchToolServer();
  EXPECT_FALSE(host->sharing()->toolServer());
}

TEST_F(Upkeep, TheSharingLoopRefreshesAtOnceThenEvery15SecondsUntilShutdown) {
  offerPreviewsAndWorkspace();
  previews->live = {preview("p10", "claude:1", 10), preview("p11", "claude:2", 11)};
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  EXPECT_EQ(previews->activeCalls, 1);
  // Latest expiry first.
  const auto listed = host->sharing()->activePreviews().get();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].previewId, "p11");
  EXPECT_EQ(listed[1].previewId, "p10");

  clock->advance(std::chrono::seconds(14));
  EXPECT_EQ(previews->activeCalls, 1);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(previews->activeCalls, 2);
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(previews->activeCalls, 4);

  // A restart replaces the loop: one refresh now, and still one pass per 15 s.
  host->sharing()->startSharingMaintenance();
  runReady(context);
  EXPECT_EQ(previews->activeCalls, 5);
  clock->advance(std::chrono::seconds(15));
  EXPECT_EQ(previews->activeCalls, 6);

  awaitHere(context, host->shutdown());
  const int afterShutdown = previews->activeCalls;
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(previews->activeCalls, afterShutdown);
  EXPECT_TRUE(host->sharing()->activePreviews().get().empty());
}

TEST_F(Upkeep, ARefreshPrunesExpiredArtifactsAndKeepsPreviewsOffWhenNotOffered) {
  offerPreviewsAndWorkspace();
  // The identity rules previews out for agents: the tunnels exist, the agents' service does not.
  HostCapabilities capabilities;
  capabilities.previews = false;
  dependencies.host.capabilities = capabilities;
  previews->live = {preview("p1", "claude:1", 1)};
  make([] { return CredentialLoad::unpaired(); });
  EXPECT_EQ(host->sharing()->previewTunnels(), previews);
  EXPECT_EQ(host->sharing()->previewSharing(), nullptr);

  Artifact expired = previewArtifact("old");
  expired.expiresAt = "2024-05-01T09:00:00Z";
  host->store()->addArtifact("claude:1", expired, std::nullopt);
  awaitHere(context, host->sharing()->refreshSharing());
  EXPECT_TRUE(host->store()->artifacts("claude:1").empty());
  EXPECT_EQ(previews->activeCalls, 0);
  EXPECT_TRUE(host->sharing()->activePreviews().get().empty());
}

class CountingInbox : public AttachmentInboxing {
public:
  Awaitable<ImageFiles> receive(std::string, std::vector<MessageAttachment>, std::string) override {
    throw Error("not used");
  }
  void cleanUp() override { ++cleanUps; }
  std::atomic<int> cleanUps = 0;
};

TEST_F(Upkeep, TheInboxIsCleanedAtOnceThenDailyAndNotWithoutAnInbox) {
  auto inbox = std::make_shared<CountingInbox>();
  std::optional<std::filesystem::path> root;
  dependencies.attachmentInbox = [&](std::filesystem::path given, CredentialsProvider,
                                     std::shared_ptr<MessageAttachmentResolving>) {
    root = given;
    return inbox;
  };
  make([] { return CredentialLoad::unpaired(); });
  EXPECT_EQ(root, dependencies.attachmentInboxRoot);
  startAndSettle();
  // The loop sleeps beside the sharing loop once its first clean-up is done.
  ASSERT_TRUE(
      runUntil(context, [&] { return inbox->cleanUps == 1 && clock->sleeperCount() == 2; }));
  clock->advance(std::chrono::hours(23));
  runReady(context);
  EXPECT_EQ(inbox->cleanUps, 1);
  clock->advance(std::chrono::hours(1));
  ASSERT_TRUE(runUntil(context, [&] { return inbox->cleanUps == 2; }));
  awaitHere(context, host->shutdown());
  clock->advance(std::chrono::hours(48));
  runReady(context);
  EXPECT_EQ(inbox->cleanUps, 2);

  // No inbox root: no inbox and no loop.
  dependencies.attachmentInboxRoot.reset();
  make([] { return CredentialLoad::unpaired(); });
  EXPECT_FALSE(host->inbox());
  host->sharing()->startInboxCleanup();
  EXPECT_EQ(inbox->cleanUps, 2);
}

} // namespace
} // namespace kestro::testing
