// The daemon behind an HTTP proxy named by `https_proxy` in its environment: registration and the
// relay link go through the proxy's CONNECT tunnels. The relay's name ("relay.kestro.test") is
// known only to the proxy, which ends TLS in front of kestro-relay-sim with a test certificate
// that the daemon trusts through SSL_CERT_FILE.

#include "DaemonFixture.hpp"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "common/PairingLink.hpp"
#include "support/ConnectProxy.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;

class DaemonBehindProxy : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    const auto certificate = testing::makeSelfSignedCertificate({"relay.kestro.test"});
    dir.write("relay-certificate.pem", certificate.certificatePEM);
    testing::ConnectProxy::Options options;
    options.routes["relay.kestro.test"] = testing::ConnectProxy::Route{relay.port(), certificate};
    options.requiredAuthorization = "Basic YW5uOnMzY3JldA=="; // ann:s3cret
    proxy = std::make_unique<testing::ConnectProxy>(options);
    environment["KESTRO_RELAY_URL"] = "https://relay.kestro.test";
    environment["https_proxy"] = proxy->url("ann:s3cret");
    environment["SSL_CERT_FILE"] = (dir / "relay-certificate.pem").string();
  }

  // Pairs a phone, which reaches the relay itself, and waits for the daemon's relay link.
  void pairAndConnect() {
    Outcome offer = kestro({"pair", "--json", "--no-wait"});
    ASSERT_EQ(offer.exitCode, 0) << offer.out << offer.err;
    auto link = sim::PairingLink::parse(json::parse(offer.out)["link"].get<std::string>());
    EXPECT_EQ(link.relay, "https://relay.kestro.test");
    link.relay = relay.url();
    auto claim =
        testing::runPhone({"claim", link.text(), "--state", phone.string(), "--name", "Pixel"});
    ASSERT_EQ(claim.exitCode, 0) << claim.err;
    ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));
  }

  // The registration and the relay link at least went through the proxy, with its password.
  void expectTunnels() {
    EXPECT_GE(proxy->tunnels(), 2);
    for (const auto &request : proxy->requests()) {
      EXPECT_EQ(request.target, "relay.kestro.test:443");
      EXPECT_EQ(request.authorization, "Basic YW5uOnMzY3JldA==");
    }
    // A daemon of the unit logs to the user manager's journal instead.
    std::error_code ec;
    if (std::filesystem::exists(support / "daemon.log", ec)) {
      const std::string log = testing::readFile(support / "daemon.log");
      EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    }
  }

  std::unique_ptr<testing::ConnectProxy> proxy;
};

TEST_F(DaemonBehindProxy, TheDaemonReachesItsRelayThroughTheProxyOfItsEnvironment) {
  environment["no_proxy"] = "elsewhere.test";
  Outcome up = kestro({"up", "--no-pair"});
  ASSERT_EQ(up.exitCode, 0) << up.out << up.err;
  pairAndConnect();
  expectTunnels();
}

TEST_F(DaemonBehindProxy, TheLogonUnitsDaemonTakesTheProxyFromItsEnvironmentFile) {
  namespace fs = std::filesystem;
  // The user manager, played by fake_systemctl, starts the unit with an environment of its own:
  // the shell's proxy variables reach the daemon only through the unit's environment file.
  fs::create_directories(dir / "tools");
  fs::create_symlink(testing::builtProgram("fake_systemctl"), dir / "tools" / "systemctl");
  const char *path = std::getenv("PATH");
  environment["PATH"] = (dir / "tools").string() + ":" + (path ? path : "/usr/bin:/bin");
  environment["KESTRO_FAKE_SYSTEMCTL_MANAGER"] = "1";
  environment["KESTRO_FAKE_SYSTEMCTL_KEEP"] =
      "SSL_CERT_FILE:KESTRO_NO_TRAY:KESTRO_NO_APP_ENTRY:ASAN_OPTIONS:LSAN_OPTIONS:UBSAN_OPTIONS";
  environment["KESTRO_FAKE_SYSTEMCTL_LOG"] = (dir / "systemctl.log").string();
  environment.erase("KESTRO_NO_SCHEDULED_TASK");

  Outcome up = kestro({"up", "--no-pair"});
  ASSERT_EQ(up.exitCode, 0) << up.out << up.err;
  EXPECT_NE(testing::readFile(dir / "systemctl.log").find("--user start kestro.service"),
            std::string::npos);
  const fs::path unit = dir / "config" / "systemd" / "user" / "kestro.service";
  EXPECT_EQ(testing::readFile(unit).find("s3cret"), std::string::npos);
  EXPECT_NE(testing::readFile(dir / "config" / "kestro" / "daemon.env").find("s3cret"),
            std::string::npos);
  // The daemon is the unit's, not a direct start that inherited the console's environment.
  const auto lock = InstanceLock::probe(support / "daemon.lock");
  ASSERT_TRUE(lock.held && lock.pid);
  std::string daemonEnvironment =
      testing::readFile("/proc/" + std::to_string(*lock.pid) + "/environ");
  std::replace(daemonEnvironment.begin(), daemonEnvironment.end(), '\0', '\n');
  EXPECT_EQ(daemonEnvironment.find("KESTRO_FAKE_SYSTEMCTL_MANAGER"), std::string::npos)
      << daemonEnvironment;
  EXPECT_NE(daemonEnvironment.find("\nhttps_proxy=" + proxy->url("ann:s3cret") + "\n"),
            std::string::npos);

  pairAndConnect();
  expectTunnels();
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
