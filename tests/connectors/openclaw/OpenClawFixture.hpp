#pragma once

// What the OpenClaw tests share: the fake gateway as a real child process on loopback, and an
// OpenClaw connector over a real task store on a context with a virtual clock (the sockets are
// real; time passes only when the test moves it).

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "connectors/ConnectorFixture.hpp"
#include "connectors/openclaw/OpenClawConnector.hpp"
#include "connectors/openclaw/OpenClawGateway.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/TempDir.hpp"

namespace kestro::openclaw::harness {

using namespace std::chrono_literals;

// The fake gateway program, killed with its process group when the object goes.
class FakeGateway {
public:
  explicit FakeGateway(std::vector<std::string> options = {}) {
    const auto portFile = folder_.path() / "port";
    std::vector<std::string> arguments{
        ::kestro::testing::builtProgram("fake_openclaw_gateway").string(), "--port-file",
        portFile.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    SpawnOptions spawn;
    spawn.arguments = arguments;
    spawn.standardInput = SpawnOptions::Stream::null;
    spawn.standardOutput = SpawnOptions::Stream::null;
    spawn.standardError = SpawnOptions::Stream::inherit;
    process_ = System::spawnProcess(spawn);
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < bound) {
      std::ifstream file(portFile);
      if (file >> port_) {
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the fake gateway did not start";
  }
  ~FakeGateway() {
    System::signalProcessGroup(process_.processId, SIGKILL);
    System::collectExitStatus(process_.processId, true);
  }
  FakeGateway(const FakeGateway &) = delete;
  FakeGateway &operator=(const FakeGateway &) = delete;

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
  ::kestro::testing::TempDir folder_{"openclaw-gateway"};
  SpawnedProcess process_;
  int port_ = 0;
};

// A loopback port nobody listens on (bound, then released).
inline int closedPort() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

using ::kestro::testing::Pending;

struct HealthReport {
  ConnectorInfo::Status status;
  std::optional<std::string> message;
  bool operator==(const HealthReport &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const HealthReport &report) {
  return out << static_cast<int>(report.status) << ":" << report.message.value_or("-");
}

class OpenClawTest : public ::kestro::testing::ConnectorFixture {
protected:
  ~OpenClawTest() override {
    if (connector) {
      runMain(loop.context, connector->shutdown());
    }
    connector.reset();
  }

  // The connector on the given port, with the given token; pings off.
  void make(int port, std::optional<std::string> token = std::nullopt) {
    config.port = port;
    config.token = std::move(token);
    config.workspaceDirectory = "/home/ana/.openclaw/workspace";
    OpenClawConnector::Dependencies deps;
    deps.store = store;
    deps.config = [this] {
      ++configReads;
      return config;
    };
    deps.transport = makeOpenClawWebSocketTransport(Clock::system());
    deps.clientVersion = "1.2.3";
    deps.onHealth = [this](ConnectorInfo::Status status,
                           std::optional<std::string> message) -> Awaitable<void> {
      health.push_back({status, std::move(message)});
      co_return;
    };
    deps.clock = loop.clock;
    deps.timing.pingInterval = Duration::zero();
    deps.home = "/home/ana";
    connector = OpenClawConnector::make(loop.context.get_executor(), std::move(deps));
  }

  // Starts the connector and waits until it reported `ok`.
  void connect() {
    connector->start();
    ASSERT_TRUE(loop.runUntil([&] { return connector->isConnected() && !health.empty(); }));
    ASSERT_EQ(health.back().status, ConnectorInfo::Status::ok);
  }

  // A request on a gateway session of the test's own, to the same fake.
  Json ask(const std::string &method, Json params = Json::object()) {
    auto gateway = OpenClawGateway::make(loop.context.get_executor(),
                                         makeOpenClawWebSocketTransport(Clock::system()), side(),
                                         Clock::system());
    auto task = [gateway, method, params]() -> Awaitable<Json> {
      co_await gateway->connect();
      Json answer = co_await gateway->request(method, params);
      gateway->close();
      co_return answer;
    };
    return runMain(loop.context, task());
  }

  OpenClawGateway::Configuration side() const {
    OpenClawGateway::Configuration configuration;
    configuration.url = "ws://127.0.0.1:" + std::to_string(config.port);
    configuration.token = config.token;
    configuration.pingInterval = Duration::zero();
    return configuration;
  }

  std::optional<TaskRecord> task(const std::string &key) { return store->task("openclaw:" + key); }

  OpenClawConfig config;
  int configReads = 0;
  std::vector<HealthReport> health;
  std::shared_ptr<OpenClawConnector> connector;
};

} // namespace kestro::openclaw::harness
