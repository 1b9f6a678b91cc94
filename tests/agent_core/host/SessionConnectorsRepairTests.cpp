// The session connectors across an unpairing and a new pairing, with kestro-relay-sim on loopback
// and kestro-phone-sim as the phone: Pi and Hermes are made once for the host's life, stopped
// when the pairing ends and serve the new pairing without being made again; OpenClaw stops and
// starts again.

#include <gtest/gtest.h>

#include "agent_core/host/AgentHost.hpp"
#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"
#include "support/fakes/FakeHostSessionConnector.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro::testing {
namespace {

using State = RelayConnectionState;
using namespace std::chrono_literals;

// Runs a real host on a loop thread against a relay process and checks which connector objects
// live through a pairing cycle. SetUp replaces the session connector factories with ones that hand
// out fakes, pair claims the host's offer with the phone process, and reaches sends a StartTask
// through the dispatcher and reads the fake's start count. The host fills pis and hermeses on the
// loop thread, so their sizes tell how often the factory ran for each source.
class CountingOpenClaw : public HostOpenClawConnector {
public:
  Awaitable<void> reannounceHealth() override { co_return; }
  Awaitable<void> start() override {
    ++starts;
    co_return;
  }
  Awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  std::shared_ptr<TaskConnector> connector() override { return task; }
  std::shared_ptr<FakeTaskConnector> task =
      std::make_shared<FakeTaskConnector>(ConnectorKind::openclaw);
  // Atomic because the host calls start and stop on its loop while the test body reads both counts
  // directly from its own thread.
  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;
};

class SessionConnectorsAcrossPairings : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = AgentHost::Dependencies::defaults(dir / "support", (dir / "home").string());
    made.clock = Clock::system();
    // Saving, deleting and the load callback given to make share one in-memory store. Each lambda
    // holds its own shared pointer to it.
    made.saveCredentials = [store = credentialStore](const RelayCredentials &credentials) {
      store->save(credentials);
    };
    made.deleteCredentials = [store = credentialStore] { store->remove(); };
    // The host runs on the system clock here, so retries are really waited out; short intervals
    // keep them small beside the time eventually polls.
    made.relayTiming.initialBackoff = 20ms;
    made.relayTiming.maxBackoff = 100ms;
    made.relayTiming.awaitingClaimRetryInterval = 20ms;
    // Pi, Hermes and OpenClaw are installed; nothing else is.
    auto descriptors = ConnectorDescriptor::placeholders();
    for (auto &descriptor : descriptors) {
      const bool present = descriptor.kind == ConnectorKind::pi ||
                           descriptor.kind == ConnectorKind::hermes ||
                           descriptor.kind == ConnectorKind::openclaw;
      // Captures present by value, because the probe runs after this loop iteration has ended and
      // a reference would dangle.
      descriptor.probe = [present] {
        return ConnectorProbe{present, ConnectorInfo::Status::ok, std::nullopt, true};
      };
    }
    made.connectorDescriptors = descriptors;
    // A second call for the same source would grow its vector to 2, which the size checks in the
    // test would catch. The lambda uses the fixture's vectors, so the host must be gone before
    // they are.
    made.families.sessions.connector = [this](TaskSource source, SessionConnectorSettings) {
      auto connector = std::make_shared<FakeHostSessionConnector>(
          source == TaskSource::pi ? ConnectorKind::pi : ConnectorKind::hermes);
      (source == TaskSource::pi ? pis : hermeses).push_back(connector);
      return connector;
    };
    // Hands out the same object on each call, so its counters add up across both pairings.
    made.families.sessions.openClaw = [this](SessionConnectorSettings) { return openClaw; };
    made.families.sessions.dsh = nullptr;
    made.families.codex.connector = nullptr;
    made.families.claude.connector = nullptr;

    // Built on the loop thread because the host is bound to that loop's executor. The relay URL is
    // set before the host exists, so start already finds the simulator's address.
    loop.run([&] {
      auto store = std::make_shared<JSONFileKeyValueStore>(dir / "support" / "settings.json");
      auto settings =
          std::make_shared<AgentSettings>(store, Clock::system(), (dir / "home").string());
      settings->relayURLString.set(relay.url());
      host = AgentHost::make(
          loop.executor(), settings, [store = credentialStore] { return store->load(); }, made);
    });
    awaitOn(loop, host->start());
    ASSERT_TRUE(host->isReady().get());
  }

  // The null check covers a SetUp that ended before the host was made. Shutdown has to finish
  // before the reference is dropped, and the drop happens on the loop so that it cannot race with
  // work there.
  void TearDown() override {
    if (host) {
      awaitOn(loop, host->shutdown());
    }
    loop.run([this] { host.reset(); });
  }

  // A phone claims the host's new-pair offer; returns once the session is connected.
  void pair(const std::string &phoneName) {
    awaitOn(loop, host->phonePairing()->beginPairing());
    ASSERT_TRUE(host->phonePairing()->offer().get());
    const std::string link = loop.run([this] {
      return host->phonePairing()->pairingPayload(*host->phonePairing()->offer().get());
    });
    // Each phone name gets its own state directory, which is what makes Pixel and Tablet two
    // different phones.
    auto claim =
        runPhone({"claim", link, "--state", (dir / phoneName).string(), "--name", phoneName});
    ASSERT_EQ(claim.exitCode, 0) << claim.err;
    // The phone process can exit before the host has connected, so the state is polled. A failed
    // ASSERT only leaves this function; callers need ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(eventually([&] { return host->connectionState().get() == State::connected(); }));
    loop.run([] {});
  }

  // Whether a phone's new task of `source` reaches `connector` through the dispatcher.
  bool reaches(TaskSource source, const std::shared_ptr<FakeTaskConnector> &connector) {
    std::filesystem::create_directories(dir / "home");
    // Only a rise of exactly one passes: 1 before and 2 after is true, 1 and 1 or 1 and 3 is
    // false.
    const std::size_t before = loop.run([&] { return connector->count("start"); });
    Command::StartTask payload;
    payload.source = source;
    payload.projectPath = (dir / "home").string();
    payload.prompt = "hello";
    const std::string agentId = loop.run([&] { return host->store()->identity().agentId; });
    // Ids run c1, c2 and so on across the whole test, so no two commands share one.
    awaitOn(loop, host->dispatcher()->handle(Command::makeStartTask(
                      payload, "2024-05-01T09:29:00Z", "c" + std::to_string(++serial), agentId)));
    return loop.run([&] { return connector->count("start"); }) == before + 1;
  }

  // Members are destroyed in reverse order, so the relay and the loop, declared first, outlast the
  // host and the fakes.
  RelaySimProcess relay;
  LoopThread loop;
  TempDir dir{"kestro-session-repair"};
  std::shared_ptr<InMemoryCredentialStore> credentialStore =
      std::make_shared<InMemoryCredentialStore>();
  std::vector<std::shared_ptr<FakeHostSessionConnector>> pis;
  std::vector<std::shared_ptr<FakeHostSessionConnector>> hermeses;
  std::shared_ptr<CountingOpenClaw> openClaw = std::make_shared<CountingOpenClaw>();
  std::shared_ptr<AgentHost> host;
  int serial = 0;
};

TEST_F(SessionConnectorsAcrossPairings, UnpairingAndPairingAgainKeepsTheConnectorsMadeOnce) {
  EXPECT_TRUE(pis.empty());
  ASSERT_NO_FATAL_FAILURE(pair("Pixel"));
  // Read on the loop because the factory appends there, and polled because the connected state may
  // show before the connectors are made.
  ASSERT_TRUE(eventually([&] { return loop.run([&] { return pis.size() == 1; }); }));
  ASSERT_EQ(hermeses.size(), 1u);
  ASSERT_TRUE(eventually([&] { return openClaw->starts == 1; }));
  EXPECT_TRUE(reaches(TaskSource::pi, pis[0]->task));
  EXPECT_TRUE(reaches(TaskSource::hermes, hermeses[0]->task));
  // Stops are compared with these baselines, not with fixed numbers, so a stop made earlier cannot
  // pass for the one caused by unpairing.
  const int piStops = pis[0]->stops;
  const int hermesStops = hermeses[0]->stops;

  // Unpaired: their runs end and OpenClaw stops; nothing is made or unmade.
  loop.run([this] { host->phonePairing()->unpair(); });
  EXPECT_TRUE(eventually([&] {
    return pis[0]->stops > piStops && hermeses[0]->stops > hermesStops && openClaw->stops == 1;
  }));
  // Running and registered are separate states: OpenClaw is down while the session connectors stay
  // registered.
  EXPECT_FALSE(loop.run([this] { return host->connectors()->sessions().openClawRunning(); }));
  EXPECT_TRUE(loop.run([this] { return host->connectors()->sessions().connectorsRegistered(); }));

  // Paired again, with another phone: the same connectors take the phone's tasks.
  ASSERT_NO_FATAL_FAILURE(pair("Tablet"));
  // The count carries over from the first pairing, so 2 means one start for each.
  EXPECT_TRUE(eventually([&] { return openClaw->starts == 2; }));
  EXPECT_TRUE(loop.run([this] { return host->connectors()->sessions().openClawRunning(); }));
  // Lets work already queued on the loop run first, so a connector made late would show in the
  // sizes below.
  loop.run([] {});
  EXPECT_EQ(pis.size(), 1u);
  EXPECT_EQ(hermeses.size(), 1u);
  // Index 0 is still the object from the first pairing, so a task arriving there proves reuse.
  EXPECT_TRUE(reaches(TaskSource::pi, pis[0]->task));
  EXPECT_TRUE(reaches(TaskSource::hermes, hermeses[0]->task));
  EXPECT_TRUE(reaches(TaskSource::openclaw, openClaw->task));
}

} // namespace
} // namespace kestro::testing
