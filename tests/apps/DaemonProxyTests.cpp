// The daemon behind an HTTP proxy named by `https_proxy` in its environment: registration and the
// relay link go through the proxy's CONNECT tunnels. The relay's name ("relay.kestro.test") is
// known only to the proxy, which ends TLS in front of kestro-relay-sim with a test certificate
// that the daemon trusts through SSL_CERT_FILE.

#include "DaemonFixture.hpp"

#include <gtest/gtest.h>

#include "common/PairingLink.hpp"
#include "support/ConnectProxy.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;

TEST_F(DaemonEndToEnd, TheDaemonReachesItsRelayThroughTheProxyOfItsEnvironment) {
  const auto certificate = testing::makeSelfSignedCertificate({"relay.kestro.test"});
  dir.write("relay-certificate.pem", certificate.certificatePEM);
  testing::ConnectProxy::Options options;
  options.routes["relay.kestro.test"] = testing::ConnectProxy::Route{relay.port(), certificate};
  options.requiredAuthorization = "Basic YW5uOnMzY3JldA=="; // ann:s3cret
  testing::ConnectProxy proxy(options);
  environment["KESTRO_RELAY_URL"] = "https://relay.kestro.test";
  environment["https_proxy"] = proxy.url("ann:s3cret");
  environment["no_proxy"] = "elsewhere.test";
  environment["SSL_CERT_FILE"] = (dir / "relay-certificate.pem").string();

  Outcome up = kestro({"up", "--no-pair"});
  ASSERT_EQ(up.exitCode, 0) << up.out << up.err;
  Outcome offer = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(offer.exitCode, 0) << offer.out << offer.err;
  // The phone reaches the relay itself.
  auto link = sim::PairingLink::parse(json::parse(offer.out)["link"].get<std::string>());
  EXPECT_EQ(link.relay, "https://relay.kestro.test");
  link.relay = relay.url();
  auto claim =
      testing::runPhone({"claim", link.text(), "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));

  EXPECT_GE(proxy.tunnels(), 2); // the registration and the relay link at least
  for (const auto &request : proxy.requests()) {
    EXPECT_EQ(request.target, "relay.kestro.test:443");
    EXPECT_EQ(request.authorization, "Basic YW5uOnMzY3JldA==");
  }
  const std::string log = testing::readFile(support / "daemon.log");
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

} // namespace
} // namespace kestro
