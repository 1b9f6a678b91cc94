// The phone pairing on its own: kestro-relay-sim on loopback, the test's context, and a host side
// that records what the pairing asks of the host. The phone poll's pause runs in virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent_core/host/PhonePairing.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {
namespace {

using boost::asio::ip::tcp;

// A stand-in of the relay's phone list on loopback, on a thread of its own: it answers the first
// request with `first` only once released, and every later one with `later` at once.
class HeldFirstAnswerRelay {
public:
  HeldFirstAnswerRelay(std::string first, std::string later)
      : first_(std::move(first)), later_(std::move(later)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    boost::asio::co_spawn(io_, accept(this), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HeldFirstAnswerRelay() {
    io_.stop();
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int arrived() const { return arrived_; }
  void releaseFirst() {
    boost::asio::post(io_, [this] {
      if (held_) {
        boost::asio::co_spawn(io_, answer(std::move(held_), first_), boost::asio::detached);
      }
    });
  }

private:
  // Every temporary is named before its co_await (GCC 12).
  static Awaitable<void> accept(HeldFirstAnswerRelay *self) {
    for (;;) {
      tcp::socket accepted = co_await self->acceptor_.async_accept(boost::asio::use_awaitable);
      auto socket = std::make_shared<tcp::socket>(std::move(accepted));
      boost::asio::co_spawn(self->io_, serve(self, socket), boost::asio::detached);
    }
  }

  static Awaitable<void> serve(HeldFirstAnswerRelay *self, std::shared_ptr<tcp::socket> socket) {
    std::string head;
    auto buffer = boost::asio::dynamic_buffer(head);
    const std::string_view end = "\r\n\r\n";
    co_await boost::asio::async_read_until(*socket, buffer, end, boost::asio::use_awaitable);
    if (++self->arrived_ == 1) {
      self->held_ = socket;
      co_return;
    }
    std::string body = self->later_;
    co_await answer(socket, std::move(body));
  }

  static Awaitable<void> answer(std::shared_ptr<tcp::socket> socket, std::string body) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
        std::string(ProtocolVersion::header) + ": " + std::string(ProtocolVersion::current) +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    const auto bytes = boost::asio::buffer(reply);
    co_await boost::asio::async_write(*socket, bytes, boost::asio::use_awaitable);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::string first_;
  std::string later_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<int> arrived_{0};
  std::shared_ptr<tcp::socket> held_;
  std::thread thread_;
};

// The relay's answer listing phones of these ids.
std::string phoneList(const std::vector<std::string> &ids) {
  AgentDevicesResponse response;
  for (const auto &id : ids) {
    AgentDevicesResponse::Client client;
    client.id = id;
    client.addedAt = "2026-12-01T08:00:00Z";
    response.clients.push_back(client);
  }
  return response.toJSON().dump();
}

std::vector<std::string> idsOf(const std::vector<PairedClient> &clients) {
  std::vector<std::string> ids;
  for (const auto &client : clients) {
    ids.push_back(client.id);
  }
  return ids;
}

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
  EXPECT_EQ(*calls, (std::vector<std::string>{"detach relay", "delete credentials", "detach relay",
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

// Two polls in flight, the first answered last: its older list never replaces the newer one.
TEST_F(PhonePairingRig, AnOlderPollAnswerLandingLastIsDropped) {
  HeldFirstAnswerRelay standIn(phoneList({"phone-1"}), phoneList({"phone-1", "phone-2"}));
  RelayCredentials credentials;
  credentials.relayURL = standIn.url();
  credentials.agentId = "agent-1";
  credentials.agentToken = "token-1";
  state->credentials.set(credentials);

  bool firstDone = false;
  bool secondDone = false;
  boost::asio::co_spawn(context, pairing->refreshDevices(),
                        [&](std::exception_ptr) { firstDone = true; });
  ASSERT_TRUE(runUntil(context, [&] { return standIn.arrived() == 1; }));
  boost::asio::co_spawn(context, pairing->refreshDevices(),
                        [&](std::exception_ptr) { secondDone = true; });
  ASSERT_TRUE(runUntil(context, [&] { return secondDone; }));
  const std::vector<std::string> newer{"phone-1", "phone-2"};
  ASSERT_EQ(idsOf(pairing->pairedClients().get()), newer);

  standIn.releaseFirst();
  ASSERT_TRUE(runUntil(context, [&] { return firstDone; }));
  EXPECT_EQ(idsOf(pairing->pairedClients().get()), newer);
}

} // namespace
} // namespace kestro::testing
