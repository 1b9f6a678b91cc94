// The preview manager with the daemon's tunnel transport against kestro-relay-sim: a folder, a
// local web server and a local WebSocket echo shared and visited from outside (curl, a WebSocket
// client on *.preview.localhost), and ended by the relay.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent_core/previews/HTTPPreviewRelayAPI.hpp"
#include "agent_core/previews/PreviewError.hpp"
#include "agent_core/previews/PreviewManager.hpp"
#include "agent_core/relay/RelayAPI.hpp"
#include "connector_kit/net/BeastPreviewTunnelTransport.hpp"
#include "support/HeadlessChromium.hpp"
#include "support/ScriptedHTTPServer.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"
#include "support/WebSocketTestServer.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

// One ended preview as reported by the manager; the origin that comes with the report is not kept.
struct Ended {
  std::string taskId;
  std::string previewId;
};

// Runs the preview manager on its own loop against a relay process. The constructor registers an
// agent, builds the configuration from the credentials it gets back and creates the manager on the
// loop. Tests then share an origin, visit it through the relay's port and read what onEnded
// recorded.
class ManagerThroughRelay : public ::testing::Test {
protected:
  ManagerThroughRelay() {
    auto session = std::make_shared<BeastHTTPClient>(Clock::system());
    RelayAPI relayAPI(relay.url(), session);
    // Registration comes first because the credentials need the agent id and token that the relay
    // hands out.
    auto registration = awaitOn(loop, relayAPI.registerAgent());
    RelayCredentials credentials{relay.url(),  registration.agentId, registration.agentToken,
                                 std::nullopt, std::nullopt,         std::nullopt};
    PreviewManager::Configuration configuration;
    configuration.api = std::make_shared<HTTPPreviewRelayAPI>(session);
    // Captures a copy, since the local variable is gone once the constructor returns while the
    // manager may still ask for credentials.
    configuration.credentials = [credentials]() -> Awaitable<std::optional<RelayCredentials>> {
      co_return credentials;
    };
    configuration.transport = std::make_shared<BeastPreviewTunnelTransport>(Clock::system());
    configuration.connectWaitTimeout = 20s;
    configuration.clock = Clock::system();
    // The list is filled by the manager and read by the test, hence the lock here and in
    // endedCount.
    configuration.onEnded = [this](std::string taskId, std::string previewId, PreviewOrigin) {
      std::lock_guard lock(mutex);
      ended.push_back({std::move(taskId), std::move(previewId)});
    };
    manager = loop.run([&] {
      return PreviewManager::create(loop.context().get_executor(), std::move(configuration));
    });
  }
  // Waits until all previews have stopped. The callback uses the list and its mutex, which are
  // destroyed before the manager and the loop.
  ~ManagerThroughRelay() override { awaitOn(loop, manager->stopAll()); }

  Artifact share(const std::string &taskId, PreviewOrigin origin) {
    return awaitOn(loop, manager->share(taskId, std::move(origin), std::nullopt));
  }
  // The relay finds the preview by the first label of this host name, so the same text serves in
  // URLs and in the WebSocket handshake.
  std::string host(const Artifact &preview) const {
    return preview.id + ".preview.localhost:" + std::to_string(relay.port());
  }
  std::string visitorURL(const Artifact &preview, const std::string &path) const {
    return "http://" + host(preview) + path;
  }
  // The option "-D -" writes the response headers to standard output, so status line and body are
  // found in one text. Without "-f" an HTTP error such as 404 is still a normal run for curl.
  ToolRun curl(const std::string &url) {
    return runTool("curl", {"-sS", "--max-time", "60", "-D", "-", url});
  }
  std::size_t endedCount() {
    std::lock_guard lock(mutex);
    return ended.size();
  }

  // Declared first, so the relay is up before the constructor asks for its address, and it is
  // destroyed after everything that talks to it.
  RelaySimProcess relay;
  LoopThread loop;
  std::shared_ptr<PreviewManager> manager;
  std::mutex mutex;
  std::vector<Ended> ended;
};

TEST_F(ManagerThroughRelay, FoldersAndPortsAreServedToVisitors) {
  TempDir folder;
  // The temporary stream is closed at the end of the statement, so the page is on disk before the
  // folder is shared.
  std::ofstream(folder.path() / "index.html") << "<h1>folder preview</h1>";
  // The link leads out of the shared folder. Visitors must get 404 for it, and none of the
  // target's content.
  std::filesystem::create_symlink("/etc/passwd", folder.path() / "passwd");
  const Artifact site = share("t1", PreviewOrigin::forDirectory(folder.path().string()));
  EXPECT_FALSE(site.port);

  auto page = curl(visitorURL(site, "/"));
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_NE(page.out.find("HTTP/1.1 200"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<h1>folder preview</h1>"), std::string::npos);
  auto link = curl(visitorURL(site, "/passwd"));
  EXPECT_NE(link.out.find("HTTP/1.1 404"), std::string::npos) << link.out;
  EXPECT_EQ(link.out.find("root:"), std::string::npos);

  ScriptedHTTPServer server;
  const Artifact port = share("t1", PreviewOrigin::forPort(server.port()));
  EXPECT_EQ(port.port, server.port());
  auto echo = curl(visitorURL(port, "/echo"));
  EXPECT_NE(echo.out.find("HTTP/1.1 200"), std::string::npos) << echo.out;

  // The relay revokes the computer's tunnels: both previews end, without deletions.
  relayControl(loop, relay.url(), {{"closeTunnels", {{"code", 4001}, {"reason", "revoked"}}}});
  // The relay's close reaches the manager some time after the control call returns, so the test
  // waits for both reports.
  ASSERT_TRUE(eventually([&] { return endedCount() == 2; }));
  EXPECT_TRUE(awaitOn(loop, manager->active()).empty());
  // The relay still lists both previews: a revoked tunnel ends them on this computer without a
  // delete request to the relay.
  EXPECT_EQ(relayState(loop, relay.url())["previews"].size(), 2u);
}

TEST_F(ManagerThroughRelay, VisitorWebSocketsReachTheLocalEcho) {
  std::mutex seenMutex;
  std::vector<int> serverSawClose;
  WebSocketTestServer::Options options;
  // Accepts with the second of the two protocols the visitor offers, so the check of the answer
  // shows that the server's choice is passed back.
  options.decide = [](const WebSocketTestServer::Request &request) {
    if (request.target == "/refuse") {
      return WebSocketTestServer::Answer::refuse(403);
    }
    return WebSocketTestServer::Answer::accept({{"Sec-WebSocket-Protocol", "chat.v2"}});
  };
  options.handler = [&](WebSocketTestServer::Session &session) {
    // The loop ends when the connection is closed. The code the visitor's side sent is then
    // recorded, with -1 for a close without one.
    while (auto message = session.read()) {
      if (message->bytes == "big") {
        session.send(std::string(300 * 1024, 'b'), false);
      } else {
        // Keeps the kind of the message, so the test can tell whether text and binary survive the
        // way in both directions.
        session.send(message->bytes, message->text);
      }
    }
    std::lock_guard lock(seenMutex);
    serverSawClose.push_back(session.clientCloseCode().value_or(-1));
  };
  WebSocketTestServer echo(options);
  const Artifact preview = share("t1", PreviewOrigin::forPort(echo.port()));

  // Declared before the streams made from it, so it outlives them.
  boost::asio::io_context io;
  auto connect = [&](const std::string &path, websocket::response_type &response,
                     boost::system::error_code &ec) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    // Connects to the loopback address directly and needs no name lookup; the Host field of the
    // handshake selects the preview.
    ws->next_layer().connect(
        {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(relay.port())});
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type &request) {
      request.set(boost::beast::http::field::sec_websocket_protocol, "chat.v1, chat.v2");
    }));
    // The overload with an error code lets a refused upgrade return to the test, which then
    // inspects the response.
    ws->handshake(response, host(preview), path, ec);
    return ws;
  };

  websocket::response_type response;
  boost::system::error_code ec;
  auto ws = connect("/chat", response, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(response[boost::beast::http::field::sec_websocket_protocol], "chat.v2");
  ws->text(true);
  ws->write(boost::asio::buffer(std::string("hello")));
  boost::beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_TRUE(ws->got_text());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "hello");
  // The length is given because the first byte is zero. The last byte is not valid UTF-8, so the
  // data could not pass as a text message.
  const std::string binary("\x00\x01\xff", 3);
  ws->binary(true);
  ws->write(boost::asio::buffer(binary));
  // Reading appends to the buffer, so the previous message has to be removed first.
  buffer.clear();
  ws->read(buffer);
  EXPECT_FALSE(ws->got_text());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), binary);
  // The code lies in the range left to applications, from 4000 to 4999, and must reach the server
  // unchanged.
  ws->close(websocket::close_reason(static_cast<websocket::close_code>(4321), "done"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seenMutex);
    return serverSawClose.size() == 1;
  }));
  EXPECT_EQ(serverSawClose[0], 4321);

  // 300 KiB from the server cannot pass as one frame: both sides get 1009.
  auto big = connect("/big", response, ec);
  ASSERT_FALSE(ec) << ec.message();
  big->text(true);
  big->write(boost::asio::buffer(std::string("big")));
  buffer.clear();
  // Instead of the message the visitor sees the close, which a read reports as an error; 1009 is
  // the standard code for a message that is too big.
  big->read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(big->reason().code, 1009);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seenMutex);
    return serverSawClose.size() == 2;
  }));
  EXPECT_EQ(serverSawClose[1], 1009);

  // A refused upgrade reaches the visitor as a failed handshake.
  websocket::response_type refused;
  auto declined = connect("/refuse", refused, ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  // The local server answered 403, but the visitor gets 502 from the relay.
  EXPECT_EQ(refused.result_int(), 502u);
}

TEST_F(ManagerThroughRelay, ABrowserPageTalksToItsServerThroughThePreview) {
  ScriptedHTTPServer server;
  const Artifact preview = share("t1", PreviewOrigin::forPort(server.port()));
  // The browser resolves *.localhost to this computer, so the page and its WebSocket go
  // through the relay's visitor side and the tunnel; the page reports what it shows.
  auto chromium = testing::HeadlessChromium::find();
  ASSERT_TRUE(chromium) << "chromium is not installed (scripts/setup installs it)";
  TempDir work;
  testing::HeadlessChromium browser(*chromium, visitorURL(preview, "/page"), work.path());
  // The text is put together by the page itself, so it proves that the page loaded, its socket
  // opened with the chosen protocol and the echo came back. The browser's log is added on failure.
  EXPECT_EQ(server.pageReport(std::chrono::seconds(120)), "echo:ping protocol:chat.v2")
      << browser.log();
  // The browser's own handshake fields were not passed on.
  bool sawUpgrade = false;
  for (const auto &request : server.requests()) {
    if (request.target == "/ws-echo") {
      sawUpgrade = true;
      // Browsers offer compression for WebSockets on their own. That offer must end at the relay's
      // side, while the page's protocol list below arrives as it was sent.
      EXPECT_TRUE(request.values("Sec-WebSocket-Extensions").empty());
      EXPECT_EQ(request.values("Sec-WebSocket-Protocol"),
                std::vector<std::string>{"chat.v1, chat.v2"});
      EXPECT_EQ(request.values("Accept-Encoding"), std::vector<std::string>{"identity"});
    }
  }
  // Without this check the loop would pass unnoticed if no upgrade request had arrived.
  EXPECT_TRUE(sawUpgrade);
}

} // namespace
} // namespace kestro::testing
