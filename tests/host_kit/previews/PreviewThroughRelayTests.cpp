// A preview tunnel over the daemon's WebSocket client against kestro-relay-sim, forwarding
// visitors (curl on *.preview.localhost) to real local servers.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "agent_core/previews/HTTPPreviewRelayAPI.hpp"
#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "agent_core/previews/PreviewTunnel.hpp"
#include "agent_core/relay/RelayAPI.hpp"
#include "connector_kit/net/BeastPreviewTunnelTransport.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/ScriptedHTTPServer.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = PreviewTunnel::State;

// Binding to port 0 lets the kernel pick a free loopback port. The acceptor closes on return,
// which releases the number so that the server under test can bind it itself.
int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The error_code overload keeps a refused connection from throwing, so this can be polled while a
// server is still starting.
bool accepts(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// `python3 -m http.server` serving a folder on a free loopback port.
class PythonHTTPServer {
public:
  explicit PythonHTTPServer(const std::filesystem::path &folder) : port_(freePort()) {
    SpawnOptions spawn;
    spawn.arguments = {"python3",   "-m",          "http.server",   "--bind",
                       "127.0.0.1", "--directory", folder.string(), std::to_string(port_)};
    spawn.standardInput = SpawnOptions::Stream::null;
    spawn.standardOutput = SpawnOptions::Stream::null;
    spawn.standardError = SpawnOptions::Stream::null;
    process_ = System::spawnProcess(spawn);
    // The spawn returns before Python listens. Without this wait the first visit could reach a
    // closed port and look like a tunnel failure.
    if (!eventually([&] { return accepts(port_); })) {
      throw std::runtime_error("python3 -m http.server did not start");
    }
  }
  ~PythonHTTPServer() {
    // The group is signalled first and the exit status collected after it, so that the ended child
    // does not stay behind as a zombie.
    System::signalProcessGroup(process_.processId, SIGTERM);
    System::collectExitStatus(process_.processId, true);
  }
  int port() const { return port_; }

private:
  int port_;
  SpawnedProcess process_;
};

// Each test calls share() once its local server listens, then visits the preview through curl. The
// tunnel lives on the loop's thread: it is created, started and stopped there, and its callbacks
// write `observed` and `handlersMade`.
class PreviewThroughRelay : public ::testing::Test {
protected:
  // Registers this computer, creates a preview and starts its tunnel toward `port`.
  void share(int port, std::vector<std::string> extraRelayOptions = {}) {
    (void)extraRelayOptions;
    // One HTTP client serves both the registration and the preview calls.
    auto session = std::make_shared<BeastHTTPClient>(Clock::system());
    RelayAPI relayAPI(relay.url(), session);
    auto registration = awaitOn(loop, relayAPI.registerAgent());
    credentials = RelayCredentials{relay.url(),  registration.agentId, registration.agentToken,
                                   std::nullopt, std::nullopt,         std::nullopt};
    api = std::make_shared<HTTPPreviewRelayAPI>(session);
    auto created = awaitOn(loop, api->createPreview(std::string("trial"), credentials));
    previewId = created.previewId;
    // The endpoint callback captures its own copies rather than `this`, so the tunnel can ask for
    // its endpoint again on a reconnect without touching the fixture's fields.
    auto previews = api;
    auto credentialsCopy = credentials;
    auto id = previewId;
    auto endpoint = [previews, credentialsCopy,
                     id]() -> Awaitable<std::optional<PreviewTunnelEndpoint>> {
      co_return previews->tunnelEndpoint(id, credentialsCopy);
    };
    auto executor = loop.context().get_executor();
    // The tunnel asks for a handler for each connection, so the count tells a renewed connection
    // from the first one: 1 after share(), 2 after one drop.
    auto makeHandler = [this, executor, port](std::shared_ptr<PreviewFrameSink> sink) {
      ++handlersMade;
      return LocalHTTPForwarder::create(executor, port, std::move(sink),
                                        LocalHTTPForwarder::Settings{.clock = Clock::system()});
    };
    auto observer = [this](State state) { observed.push_back(state); };
    // Creating and starting on the loop's thread keeps the tunnel's state on the one thread where
    // state() later reads it.
    loop.run([&] {
      tunnel = PreviewTunnel::create(executor, previewId, std::chrono::system_clock::now() + 1h,
                                     endpoint,
                                     std::make_shared<BeastPreviewTunnelTransport>(Clock::system()),
                                     Clock::system(), {30s, 1s, 60s}, makeHandler, observer);
      tunnel->start();
      return 0;
    });
    // A failed ASSERT leaves only share(), not the test that called it.
    ASSERT_EQ(awaitOn(loop, tunnel->waitUntilSettled(20s)), State::connected());
  }
  ~PreviewThroughRelay() override {
    // The tunnel is null when a test ended before share() made one. Stopping happens in the
    // destructor's body because the loop, the relay and the lists its callbacks write to still
    // exist there.
    if (tunnel) {
      awaitOn(loop, tunnel->stop());
    }
  }

  // Hops to the loop's thread for the read, as the tunnel may change its state there at the same
  // moment.
  State state() {
    return loop.run([&] { return tunnel->state(); });
  }
  std::string visitorURL(const std::string &path) const {
    // The host name picks the preview while the port is the relay's own. Names under .localhost
    // lead curl to the loopback address, so no DNS entry is needed.
    return "http://" + previewId + ".preview.localhost:" + std::to_string(relay.port()) + path;
  }
  // curl's head and body of a visit.
  ToolRun curl(std::vector<std::string> arguments) {
    // "-D -" writes the response head to standard output ahead of the body, so tests search both
    // in `out`. "-sS" hides the progress meter but keeps error messages, and the time limit ends a
    // visit that never completes.
    std::vector<std::string> all = {"-sS", "--max-time", "60", "-D", "-"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runTool("curl", all);
  }

  // Members are destroyed in reverse order, so the tunnel and the API are released while the loop
  // and the relay are still there.
  RelaySimProcess relay;
  LoopThread loop;
  RelayCredentials credentials;
  std::shared_ptr<HTTPPreviewRelayAPI> api;
  std::string previewId;
  std::shared_ptr<PreviewTunnel> tunnel;
  std::vector<State> observed;
  int handlersMade = 0;
};

TEST_F(PreviewThroughRelay, ServesAFolderFromPythonsServer) {
  TempDir folder;
  std::filesystem::create_directories(folder.path() / "docs");
  std::ofstream(folder.path() / "index.html") << "<h1>hello preview</h1>";
  std::ofstream(folder.path() / "docs" / "a.txt") << "a";
  PythonHTTPServer python(folder.path());
  share(python.port());

  auto root = curl({visitorURL("/")});
  ASSERT_EQ(root.exitCode, 0) << root.err;
  EXPECT_NE(root.out.find("HTTP/1.1 200"), std::string::npos) << root.out;
  // Header names are expected in lower case here, although Python's server writes "Content-type"
  // and "Location".
  EXPECT_NE(root.out.find("content-type: text/html"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("<h1>hello preview</h1>"), std::string::npos);

  // Python answers a folder without its slash with a redirect. The location must stay a bare path,
  // so that the visitor's browser remains on the preview's host.
  auto folderWithoutSlash = curl({visitorURL("/docs")});
  EXPECT_NE(folderWithoutSlash.out.find("HTTP/1.1 301"), std::string::npos)
      << folderWithoutSlash.out;
  EXPECT_NE(folderWithoutSlash.out.find("location: /docs/\r\n"), std::string::npos)
      << folderWithoutSlash.out;

  // "-I" sends HEAD, whose answer announces a length but carries no body. The visit must finish
  // without waiting for those bytes.
  auto head = curl({"-I", visitorURL("/index.html")});
  EXPECT_NE(head.out.find("HTTP/1.1 200"), std::string::npos) << head.out;

  auto missing = curl({visitorURL("/nope")});
  EXPECT_NE(missing.out.find("HTTP/1.1 404"), std::string::npos);
  // Checked last, so that it covers the frames of all four visits.
  EXPECT_TRUE(relayState(loop, relay.url())["previews"][0]["refusedFrames"].empty());
}

TEST_F(PreviewThroughRelay, CarriesBodiesBothWaysAndCancelsAbandonedDownloads) {
  ScriptedHTTPServer server;
  share(server.port());
  TempDir folder;
  std::string body(1024 * 1024, '\0');
  // Since 13 is odd, the pattern runs through all 256 byte values before it repeats, zero bytes
  // and newlines included: index 20 gives 260, stored as 4. A body treated as text or joined in
  // the wrong order would be likely to differ.
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 13);
  }
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(folder.path() / "body.bin", std::ios::binary) << body;
  // "--data-binary" sends the file byte for byte, where plain "-d" would strip its newlines.
  auto posted = curl({"--data-binary", "@" + (folder.path() / "body.bin").string(), "-H",
                      "Content-Type: application/octet-stream", visitorURL("/echo")});
  ASSERT_EQ(posted.exitCode, 0) << posted.err;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
  EXPECT_TRUE(requests[0].body == body);

  // A visitor that stops reading mid-download: the relay aborts, the local request ends.
  auto stopped = runTool("sh", {"-c", "curl -s '" + visitorURL("/big?n=536870912&pace=1") +
                                          "' | head -c 100000 > /dev/null"});
  // A pipeline's status is that of its last command, so this is head's success; curl failing on
  // the closed pipe does not count.
  EXPECT_EQ(stopped.exitCode, 0);
  // The abort has to travel from the visitor through the relay and the tunnel to the local server,
  // so it is awaited rather than checked at once.
  ASSERT_TRUE(eventually([&] { return server.closedByPeer().size() >= 1; }));
  // Fewer bytes than the 512 MiB asked for shows that the download was cut short and did not
  // simply run to its end.
  EXPECT_LT(server.bigBytesWritten(), 536870912u);
}

TEST_F(PreviewThroughRelay, RelayClosesAndDropsEndOrRenewTheTunnel) {
  ScriptedHTTPServer server;
  share(server.port());
  EXPECT_EQ(handlersMade, 1);

  relayControl(loop, relay.url(), {{"dropTunnels", json::object()}});
  // The counter is read on the loop's thread, where the handler factory raises it.
  ASSERT_TRUE(eventually([&] { return loop.run([&] { return handlersMade; }) == 2; }));
  // A second handler alone does not say that the tunnel is connected again, and the visit below
  // needs it to be.
  ASSERT_TRUE(eventually([&] { return state() == State::connected(); }));
  auto visit = curl({visitorURL("/echo")});
  EXPECT_NE(visit.out.find("HTTP/1.1 200"), std::string::npos) << visit.out;

  relayControl(loop, relay.url(), {{"closeTunnels", {{"code", 4001}, {"reason", "revoked"}}}});
  // Unlike the drop above, this close is final: the tunnel reports the reason and does not connect
  // again.
  ASSERT_TRUE(eventually([&] { return state().isEnded(); }));
  EXPECT_EQ(state(), State::ended(PreviewTunnel::EndReason::revoked));
  auto observedStates = loop.run([&] { return observed; });
  // The single disconnect belongs to the drop. The revocation goes to the ended state without
  // passing through disconnected.
  EXPECT_EQ(std::count(observedStates.begin(), observedStates.end(), State::disconnected()), 1);

  // Without a tunnel a visitor waits a moment, then gets 502; an expired preview gives 410.
  auto noTunnel = curl({visitorURL("/echo")});
  EXPECT_NE(noTunnel.out.find("HTTP/1.1 502"), std::string::npos) << noTunnel.out;
  relayControl(loop, relay.url(), {{"expirePreview", json::object()}});
  // The tunnel is still gone here, so expiry takes precedence over the 502 that a missing tunnel
  // gives.
  EXPECT_NE(curl({visitorURL("/echo")}).out.find("HTTP/1.1 410"), std::string::npos);
  // The body is thrown away and only the status code printed, which allows an exact comparison.
  auto unknown =
      runTool("curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://nope.preview.localhost:" + std::to_string(relay.port()) + "/"});
  EXPECT_EQ(unknown.out, "404");
}

} // namespace
} // namespace kestro::testing
