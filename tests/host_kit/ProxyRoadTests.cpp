// The relay road through an HTTP proxy: the relay's HTTP calls, the relay client's WebSocket and
// a preview tunnel reach kestro-relay-sim through a CONNECT proxy on loopback. The relay goes by
// a name only the proxy knows ("relay.kestro.test"), and the proxy ends its TLS with a test
// certificate in front of the simulator, so nothing can reach it but through the tunnel.

#include <gtest/gtest.h>

#include "agent_core/previews/HTTPPreviewRelayAPI.hpp"
#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "agent_core/previews/PreviewTunnel.hpp"
#include "agent_core/relay/RelayAPI.hpp"
#include "agent_core/relay/RelayClient.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "connector_kit/net/BeastPreviewTunnelTransport.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connector_kit/net/StreamConnector.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "support/AsyncExpect.hpp"
#include "support/ConnectProxy.hpp"
#include "support/ScriptedHTTPServer.hpp"
#include "support/SimHarness.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using State = RelayConnectionState;

constexpr const char *relayName = "relay.kestro.test";
// No port is written, so https means 443; that is why the proxy is expected to be asked for
// relay.kestro.test:443 and not for the simulator's real port.
constexpr const char *relayURL = "https://relay.kestro.test";
// "ann:s3cret"
constexpr const char *expectedAuthorization = "Basic YW5uOnMzY3JldA==";

// Gives each test a fresh simulator, a proxy in front of it and a loop. The client code runs on
// the loop's thread while the test body blocks in awaitOn or loop.run, and the helpers build every
// session and transport from the same certificate and proxy settings.
class ThroughAProxy : public ::testing::Test {
protected:
  // Called from the initializer of `proxy`, so it may read only members declared before that one:
  // `relay` for its port and `certificate`.
  ConnectProxy::Options proxyOptions() {
    ConnectProxy::Options options;
    // The route ties the relay's name to the simulator's loopback port and to the certificate the
    // proxy shows for it.
    options.routes[relayName] = ConnectProxy::Route{relay.port(), certificate};
    options.requiredAuthorization = expectedAuthorization;
    return options;
  }

  // The settings come from a map made here, not from the environment of the process, so a proxy
  // configured on the machine doesn't change the outcome.
  ProxySettings proxySettings(const ConnectProxy &through, const std::string &userinfo) {
    return ProxySettings::fromEnvironment({{"https_proxy", through.url(userinfo)}});
  }

  // Every call makes a new client, so no connection is shared between sessions. The tunnel counts
  // in the tests rest on this: a new session has to open a tunnel of its own.
  std::shared_ptr<BeastHTTPClient> session(const ProxySettings &settings) {
    BeastHTTPClient::Configuration configuration;
    configuration.clock = Clock::system();
    // The certificate is self-signed; without this entry the TLS handshake inside the tunnel would
    // fail verification.
    configuration.extraTrustedCertificates = certificate.certificatePEM;
    configuration.proxy = settings;
    return std::make_shared<BeastHTTPClient>(configuration);
  }

  // `base` is taken by value, so the preset from relay() or previewTunnel() keeps its other values
  // and only the copy gets the certificate, the proxy and the clock.
  BeastWebSocketTransport::Settings transport(BeastWebSocketTransport::Settings base,
                                              const ProxySettings &settings) {
    base.extraTrustedCertificates = certificate.certificatePEM;
    base.proxy = settings;
    base.clock = Clock::system();
    return base;
  }

  // Registers a new agent through the proxy, which costs one tunnel. `code` must not be null: it
  // receives the pairing code, while the credentials come back with a fresh offer key, whose
  // public half the phone later seals to.
  RelayCredentials registered(std::string *code) {
    RelayAPI api(relayURL, session(settings));
    auto registration = awaitOn(loop, api.registerAgent());
    *code = registration.code;
    RelayCredentials credentials{relayURL,     registration.agentId, registration.agentToken,
                                 std::nullopt, std::nullopt,         std::nullopt};
    return credentials.withNewOfferKey();
  }

  // Every request the proxy read asked for the relay, with the credentials of the setting.
  void expectEveryTunnelToTheRelay() {
    // Passes without checking anything when the proxy saw no request, so the callers compare the
    // tunnel count first.
    for (const auto &request : proxy.requests()) {
      EXPECT_EQ(request.target, std::string(relayName) + ":443");
      EXPECT_EQ(request.authorization, expectedAuthorization);
    }
  }

  // The order of these members matters, since each initializer uses earlier ones: the proxy needs
  // the simulator's port and the certificate, and the settings need the proxy's port. `loop` comes
  // last and is therefore destroyed first, while what its work talks to still exists.
  RelaySimProcess relay;
  TestCertificate certificate = makeSelfSignedCertificate({relayName});
  ConnectProxy proxy{proxyOptions()};
  ProxySettings settings = proxySettings(proxy, "ann:s3cret");
  LoopThread loop;
};

TEST_F(ThroughAProxy, TheRelayClientRegistersConnectsAndDeliversThroughTheTunnel) {
  std::string code;
  const RelayCredentials offered = registered(&code);
  EXPECT_EQ(proxy.tunnels(), 1); // the registration

  // The client is built, started, read and stopped on the loop's thread, so its state is not
  // touched from two threads at once.
  std::shared_ptr<RelayClient> client = loop.run([&] {
    RelayClient::Configuration c;
    c.credentials = offered;
    c.transport = std::make_shared<BeastWebSocketTransport>(
        transport(BeastWebSocketTransport::relay(), settings));
    c.snapshotProvider = []() -> Awaitable<Snapshot> {
      Snapshot snapshot;
      snapshot.generatedAt = "2024-05-01T09:30:00Z";
      co_return snapshot;
    };
    c.commandHandler = [](Command command) -> Awaitable<CommandResult> {
      CommandResult result;
      result.commandId = command.id;
      result.ok = true;
      co_return result;
    };
    // Short waits, so that the retries after a refused upgrade and after the claim come within a
    // fraction of a second.
    c.initialBackoff = 20ms;
    c.maxBackoff = 100ms;
    c.awaitingClaimRetryInterval = 100ms;
    c.clock = Clock::system();
    auto made = RelayClient::make(loop.context().get_executor(), std::move(c));
    made->start();
    return made;
  });
  auto state = [&] { return loop.run([&] { return client->state(); }); };
  // The claim must wait for this state. It shows that the relay has already turned the client away
  // once as unclaimed, which is one of the tunnels counted at the end.
  ASSERT_TRUE(eventually([&] { return state() == State::awaitingClaim(); }));

  // The phone claims the offer at the relay itself.
  sim::PhoneRelayAPI phone(relay.url());
  // The envelope is sealed to the public half of the offer key and bound to the agent's id, so it
  // has to be made from the same `offered` credentials the client is running with.
  PairClaimRequest request;
  request.code = code;
  request.keyEnvelope =
      KeyEnvelope::seal(PairKey::random(), offered.offerPrivateKey()->publicKey(), offered.agentId);
  awaitOn(loop, phone.claim(request));
  ASSERT_TRUE(eventually([&] { return state() == State::connected(); }));

  // The snapshot went out over the tunnelled WebSocket.
  EXPECT_TRUE(eventually([&] {
    // Asks the simulator directly at its own address, so polling here adds no tunnels to the
    // proxy's count.
    const auto held = relayState(loop, relay.url());
    for (const auto &agent : held["agents"]) {
      if (agent["agentId"] == offered.agentId) {
        const auto kinds = agent.value("eventKinds", std::vector<std::string>{});
        return std::find(kinds.begin(), kinds.end(), "snapshot") != kinds.end();
      }
    }
    return false;
  }));
  // A lower bound, because the client retries every 100 ms while unclaimed: a slow claim adds
  // further refused upgrades to the three that must occur.
  EXPECT_GE(proxy.tunnels(), 3); // the registration, a refused upgrade while unclaimed, the link
  expectEveryTunnelToTheRelay();

  loop.run([&] {
    client->stop();
    return 0;
  });
  awaitOn(loop, client->shutdown());
}

TEST_F(ThroughAProxy, APreviewTunnelCarriesVisitsThroughTheProxy) {
  std::string code;
  const RelayCredentials credentials = registered(&code);
  auto previews = std::make_shared<HTTPPreviewRelayAPI>(session(settings));
  const std::string previewId =
      awaitOn(loop, previews->createPreview(std::string("trial"), credentials)).previewId;
  // The registration and the creation of the preview used sessions of their own, so the count is
  // taken after both; the tunnel itself must then add exactly one.
  const int tunnelsBefore = proxy.tunnels();

  ScriptedHTTPServer server;
  // Captures by value, because the tunnel keeps this function and calls it from the loop whenever
  // it needs an endpoint.
  auto endpoint = [previews, credentials,
                   previewId]() -> Awaitable<std::optional<PreviewTunnelEndpoint>> {
    co_return previews->tunnelEndpoint(previewId, credentials);
  };
  auto executor = loop.context().get_executor();
  const int port = server.port();
  auto makeHandler = [executor, port](std::shared_ptr<PreviewFrameSink> sink) {
    return LocalHTTPForwarder::create(executor, port, std::move(sink),
                                      LocalHTTPForwarder::Settings{.clock = Clock::system()});
  };
  auto tunnelTransport = std::make_shared<BeastPreviewTunnelTransport>(
      transport(BeastWebSocketTransport::previewTunnel(), settings));
  auto tunnel = loop.run([&] {
    auto made = PreviewTunnel::create(executor, previewId, std::chrono::system_clock::now() + 1h,
                                      endpoint, tunnelTransport, Clock::system(), {30s, 1s, 60s},
                                      makeHandler, [](PreviewTunnel::State) {});
    made->start();
    return made;
  });
  // Checked before the visit, since a tunnel that settled in another state could not carry it.
  ASSERT_EQ(awaitOn(loop, tunnel->waitUntilSettled(20s)), PreviewTunnel::State::connected());
  EXPECT_EQ(proxy.tunnels(), tunnelsBefore + 1);
  expectEveryTunnelToTheRelay();

  // A visitor at the relay reaches the local server through the tunnel.
  auto visit = runTool("curl", {"-sS", "--max-time", "60",
                                "http://" + previewId + ".preview.localhost:" +
                                    std::to_string(relay.port()) + "/echo"});
  EXPECT_EQ(visit.exitCode, 0) << visit.err;
  // The body comes from the scripted local server, so it proves the whole way there and back:
  // relay, proxied tunnel, forwarder, server.
  EXPECT_EQ(visit.out, "ok");
  awaitOn(loop, tunnel->stop());
}

// A proxy that refuses, asks for other credentials or hangs up ends the attempt with a text that
// says so, for the WebSocket and for HTTP alike; the proxy's status never passes for the
// relay's own answer, and the password never shows.
TEST_F(ThroughAProxy, ARefusingProxyGivesAClearErrorAndNoRelayStatus) {
  struct Case {
    const char *name;
    ConnectProxy::Options options;
    std::string userinfo;
    std::string expected; // after "the proxy 127.0.0.1:<port> "
  };
  // Each variant starts from the working options, so the route and the required credentials stay
  // right and the one changed field is what makes the attempt fail.
  ConnectProxy::Options forbidding = proxyOptions();
  forbidding.refuseWith = 403;
  ConnectProxy::Options hangingUp = proxyOptions();
  hangingUp.hangUp = true;
  // The last two cases both end in HTTP 407. The text differs by whether the client had sent
  // credentials: refused ones were "not accepted", missing ones are "asked for".
  const Case cases[] = {
      {"403", forbidding, "ann:s3cret", "refused the tunnel to relay.kestro.test:443 (HTTP 403)"},
      {"hang-up", hangingUp, "ann:s3cret",
       "closed the connection without granting the tunnel to relay.kestro.test:443"},
      {"wrong password", proxyOptions(), "ann:wrong-guess",
       "did not accept its credentials (HTTP 407)"},
      {"no credentials", proxyOptions(), "", "asks for credentials (HTTP 407)"},
  };
  for (const auto &c : cases) {
    ConnectProxy refusing(c.options);
    const ProxySettings through = proxySettings(refusing, c.userinfo);
    const std::string expected =
        "the proxy 127.0.0.1:" + std::to_string(refusing.port()) + " " + c.expected;

    BeastWebSocketTransport webSocket(transport(BeastWebSocketTransport::relay(), through));
    auto opened = awaitOn(loop, failureOf(webSocket.connect("wss://relay.kestro.test/agent", {})));
    auto failed = errorAs<WebSocketHandshakeFailed>(opened);
    ASSERT_TRUE(failed) << c.name << ": " << describe(opened);
    // A status here would read as the relay's answer, and a 403 from the proxy could then pass for
    // a rejection by the relay. The proxy's status stays in the underlying ProxyTunnelError.
    EXPECT_FALSE(failed->status()) << c.name;
    auto cause = errorAs<ProxyTunnelError>(failed->underlying());
    ASSERT_TRUE(cause) << c.name << ": " << describe(opened);
    EXPECT_EQ(std::string(cause->what()), expected) << c.name;

    RelayAPI api(relayURL, session(through));
    auto registration = awaitOn(loop, failureOf(api.registerAgent()));
    const std::string text = describe(registration);
    // HTTP wraps the proxy's text in a description of its own, so it is searched for, while the
    // WebSocket's cause above is compared whole.
    EXPECT_NE(text.find(expected), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("wrong-guess"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // Counts the WebSocket and the HTTP attempt together: neither got a tunnel, so no byte reached
    // the relay.
    EXPECT_EQ(refusing.tunnels(), 0) << c.name;
  }
}

} // namespace
} // namespace kestro::testing
