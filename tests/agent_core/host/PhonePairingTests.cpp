// The phone pairing on its own: kestro-relay-sim on loopback, the test's context, and a host side
// that records what the pairing asks of the host. The phone poll's pause runs in virtual time.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "agent_core/host/PhonePairing.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {
namespace {

class PhonePairingRig : public ::testing::Test {
protected:
  void SetUp() override {
    settings->relayURLString.set(relay.url());
    state->isReady.set(true);
  }

  void TearDown() override { awaitHere(context, pairing->endTasks()); }

  static Awaitable<void> recordConfiguration(std::shared_ptr<std::vector<std::string>> calls) {
    calls->push_back("configure");
    co_return;
  }

  std::shared_ptr<PhonePairing> makePairing() {
    PhonePairing::Configuration configuration;
    configuration.state = state;
    configuration.settings = settings;
    configuration.api = [](const std::string &url) {
      return RelayAPI(url, std::make_shared<BeastHTTPClient>(Clock::system()));
    };
    configuration.saveCredentials = [this](const RelayCredentials &credentials) {
      saved = credentials;
    };
    configuration.deleteCredentials = [this] { calls->push_back("delete credentials"); };
    configuration.setAgentId = [this](const std::string &id) { agentIds.push_back(id); };
    configuration.clock = clock;
    configuration.host.setCredentials = [this](std::optional<RelayCredentials> credentials) {
      calls->push_back(credentials ? "credentials " + credentials->agentId : "no credentials");
      state->credentials.set(std::move(credentials));
    };
    configuration.host.configureForPairing = [calls = calls] { return recordConfiguration(calls); };
    configuration.host.detachRelay = [this]() -> std::shared_ptr<RelayClient> {
      calls->push_back("detach relay");
      return nullptr;
    };
    configuration.host.connect = [this](const RelayCredentials &credentials) {
      calls->push_back("connect " + credentials.agentId);
    };
    configuration.host.stopAllSharing = [this] { calls->push_back("stop sharing"); };
    return PhonePairing::make(context.get_executor(), std::move(configuration));
  }

  // The requests the relay answered with this method, path and status.
  std::size_t answered(const std::string &method, const std::string &path, int status) {
    std::size_t count = 0;
    const nlohmann::json seen = simState(context, relay.url());
    for (const auto &request : seen["requests"]) {
      count +=
          request["method"] == method && request["path"] == path && request["status"] == status;
    }
    return count;
  }

  RelaySimProcess relay;
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<AgentHostState> state = std::make_shared<AgentHostState>();
  std::shared_ptr<AgentSettings> settings = std::make_shared<AgentSettings>(
      std::make_shared<InMemoryKeyValueStore>(), clock, "/home/ada");
  RelayAPI api{relay.url(), std::make_shared<BeastHTTPClient>(Clock::system())};
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::optional<RelayCredentials> saved;
  std::vector<std::string> agentIds;
  std::shared_ptr<PhonePairing> pairing = makePairing();
};

TEST_F(PhonePairingRig, AFreshRegistrationHandsItsCredentialsToTheHostAndListsTheClaimingPhone) {
  awaitHere(context, pairing->beginPairing());
  const auto offer = pairing->offer().get();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->kind, PairingOffer::Kind::newPair);
  EXPECT_FALSE(pairing->isPairing().get());
  const auto offered = state->credentials.get();
  ASSERT_TRUE(offered && offered->offerKey && !offered->pairKey);
  EXPECT_EQ(saved, offered);
  EXPECT_EQ(agentIds, std::vector<std::string>{offered->agentId});
  // The old session goes first; the new one opens once the pairing's configuration ran.
  EXPECT_EQ(*calls, (std::vector<std::string>{"detach relay", "credentials " + offered->agentId,
                                              "configure", "connect " + offered->agentId}));
  EXPECT_EQ(pairing->pairingStage(), PairingStage::awaitingClaim);

  // The phone claims the code; the session's first connection lists it at once.
  claim(context, relay.url(), offer->code, *offered, PairKey::random());
  pairing->relayConnected();
  EXPECT_EQ(pairing->pairingStage(), PairingStage::claimed);
  ASSERT_TRUE(runUntil(context, [&] { return pairing->pairedClients().get().size() == 1; }));
  // Without the pair key here the phone has a neutral name, not a guessed platform's.
  EXPECT_EQ(pairing->pairedPhones()[0].client.name, "手机");
}

TEST_F(PhonePairingRig, UnpairingWhileTheRegistrationIsInFlightRevokesItWhenItArrives) {
  simControl(context, relay.url(), {{"delayMs", 300}});
  bool done = false;
  boost::asio::co_spawn(context, pairing->beginPairing(), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(runUntil(context, [&] { return pairing->isPairing().get(); }));
  state->lastError.set(std::string("旧的错误"));
  pairing->unpair();
  EXPECT_FALSE(pairing->isPairing().get());
  ASSERT_TRUE(runUntil(context, [&] { return done; }));
  simControl(context, relay.url(), {{"delayMs", 0}});
  ASSERT_TRUE(runUntil(context, [&] { return answered("POST", "/pair/revoke", 204) == 1; }));

  // Nothing of the late registration reached the host: no credentials, no offer, no session.
  // The stored credentials went first, before anything else was given up.
  EXPECT_FALSE(state->credentials.get());
  EXPECT_FALSE(saved);
  EXPECT_FALSE(pairing->offer().get());
  EXPECT_EQ(*calls,
            (std::vector<std::string>{"detach relay", "delete credentials", "detach relay",
                                      "stop sharing", "no credentials", "configure"}));
  EXPECT_EQ(agentIds, std::vector<std::string>{""});
  EXPECT_EQ(state->connectionState.get(), RelayConnectionState::disconnected());
  EXPECT_FALSE(state->lastError.get());
  EXPECT_TRUE(simState(context, relay.url())["agents"].empty());
}

TEST_F(PhonePairingRig, RemovalsRunOneAtATimeAndSayWhyTheyCannot) {
  EXPECT_EQ(awaitHere(context, pairing->removeClient("client-1")), "这台电脑还没有配对");

  const PairKey key = PairKey::random();
  const auto computer = pairedComputer(context, api, key);
  state->credentials.set(computer.credentials);
  const auto invitation = awaitHere(context, api.invite(computer.credentials));
  sim::PhoneRelayAPI tablet(relay.url());
  PairClaimRequest join;
  join.code = invitation.code;
  awaitHere(context, tablet.claim(join));
  awaitHere(context, pairing->refreshDevices());
  const auto clients = pairing->pairedClients().get();
  ASSERT_EQ(clients.size(), 2u);

  EXPECT_EQ(awaitHere(context, pairing->removeClient("nosuch")), unknownPhoneText("nosuch"));

  // A second removal while one waits for the relay is turned away without a request.
  simControl(context, relay.url(), {{"delayMs", 200}});
  std::optional<std::optional<std::string>> first;
  auto removal = [&]() -> Awaitable<void> {
    first = co_await pairing->removeClient(clients[1].id);
  };
  boost::asio::co_spawn(context, removal(), boost::asio::detached);
  ASSERT_TRUE(runUntil(context, [&] { return pairing->removingClientId().get().has_value(); }));
  EXPECT_EQ(awaitHere(context, pairing->removeClient(clients[0].id)),
            "正在移除另一台手机，稍后再试");
  ASSERT_TRUE(runUntil(context, [&] { return first.has_value(); }));
  EXPECT_EQ(*first, std::nullopt);
  simControl(context, relay.url(), {{"delayMs", 0}});
  EXPECT_EQ(pairing->pairedClients().get(), std::vector<PairedClient>{clients[0]});
  EXPECT_FALSE(pairing->removingClientId().get());

  EXPECT_EQ(awaitHere(context, pairing->removeClient(clients[0].id)),
            "这是组里最后一台手机，不能单独移除。");
  EXPECT_EQ(pairing->pairedClients().get(), std::vector<PairedClient>{clients[0]});
}

TEST_F(PhonePairingRig, ForgettingDropsALatePollAnswerAndEverythingTheOfferHeld) {
  const auto computer = pairedComputer(context, api, PairKey::random());
  state->credentials.set(computer.credentials);
  awaitHere(context, pairing->beginPairing());
  ASSERT_EQ(pairing->offer().get()->kind, PairingOffer::Kind::joinExisting);
  EXPECT_EQ(pairing->pairingStage(), PairingStage::claimed);
  EXPECT_EQ(pairing->keyFingerprint(), computer.credentials.key()->fingerprint());

  simControl(context, relay.url(), {{"delayMs", 200}});
  bool polled = false;
  boost::asio::co_spawn(context, pairing->refreshDevices(),
                        [&](std::exception_ptr) { polled = true; });
  // The poll takes the credentials and sends its request; the answer comes late.
  context.restart();
  context.poll();
  calls->clear();
  pairing->forget();
  ASSERT_TRUE(runUntil(context, [&] { return polled; }));

  EXPECT_TRUE(pairing->pairedClients().get().empty());
  EXPECT_FALSE(pairing->offer().get());
  EXPECT_EQ(pairing->pairingStage(), PairingStage::idle);
  EXPECT_FALSE(pairing->keyFingerprint());
  EXPECT_EQ(*calls,
            (std::vector<std::string>{"delete credentials", "no credentials", "configure"}));
}

} // namespace
} // namespace kestro::testing
