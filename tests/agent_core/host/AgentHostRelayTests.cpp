// The host's relay session, pairing, phones, unpairing and relay switch, end to end: the host on
// a loop thread of its own, kestro-relay-sim on loopback and kestro-phone-sim as the phone. The
// relay session runs on the real clock with short retry intervals; only events are awaited.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "agent_core/host/AgentHost.hpp"
#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "common/PairingLink.hpp"
#include "common/PhoneState.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = RelayConnectionState;

class HostAgainstRelay : public ::testing::Test {
protected:
  void TearDown() override {
    if (host) {
      awaitOn(loop, host->shutdown());
    }
    loop.run([this] { host.reset(); });
  }

  AgentHost::Dependencies dependencies() {
    auto made = AgentHost::Dependencies::defaults(dir / "support", (dir / "home").string());
    made.clock = Clock::system();
    made.saveCredentials = [this](const RelayCredentials &credentials) {
      if (failSaves) {
        throw Error("the credential file is read-only", "凭据文件只读");
      }
      credentialStore->save(credentials);
    };
    made.deleteCredentials = [this] {
      ++deletions;
      credentialStore->remove();
    };
    made.relayTiming.initialBackoff = 20ms;
    made.relayTiming.maxBackoff = 100ms;
    made.relayTiming.awaitingClaimRetryInterval = 20ms;
    return made;
  }

  // A started host whose settings live in settings.json and name `relay` as the relay.
  void startHost() {
    loop.run([this] {
      settingsStore = std::make_shared<JSONFileKeyValueStore>(dir / "support" / "settings.json");
      settings =
          std::make_shared<AgentSettings>(settingsStore, Clock::system(), (dir / "home").string());
      settings->relayURLString.set(relay.url());
      host = AgentHost::make(
          loop.executor(), settings, [store = credentialStore] { return store->load(); },
          dependencies());
    });
    awaitOn(loop, host->start());
    ASSERT_TRUE(host->isReady().get());
  }

  // The host shows the state; the rest of that report is applied in the same turn of the loop.
  bool reaches(const State &state) {
    const bool reached = eventually([&] { return host->connectionState().get() == state; });
    loop.run([] {});
    return reached;
  }

  // The phone claims the host's new-pair offer and the host takes the key it sent.
  void pair(const std::filesystem::path &phone, const std::string &name = "Pixel") {
    awaitOn(loop, host->phonePairing()->beginPairing());
    ASSERT_TRUE(host->phonePairing()->offer().get());
    auto claim = runPhone({"claim", link(), "--state", phone.string(), "--name", name});
    ASSERT_EQ(claim.exitCode, 0) << claim.err;
    ASSERT_TRUE(reaches(State::connected()));
  }

  std::string link() {
    return loop.run([this] {
      return host->phonePairing()->pairingPayload(*host->phonePairing()->offer().get());
    });
  }

  PairKey phoneKey(const std::filesystem::path &phone) {
    return sim::PhoneState::load(phone)->pairKey;
  }

  // The requests the relay answered with this method, path and status.
  std::size_t answered(const std::string &method, const std::string &path, int status,
                       const std::string &relayURL) {
    std::size_t count = 0;
    const json state = relayState(loop, relayURL);
    for (const auto &request : state["requests"]) {
      count +=
          request["method"] == method && request["path"] == path && request["status"] == status;
    }
    return count;
  }

  json agentsAt(const std::string &relayURL) { return relayState(loop, relayURL)["agents"]; }

  RelaySimProcess relay;
  LoopThread loop;
  TempDir dir{"kestro-host-relay"};
  std::filesystem::path phone = dir / "phone";
  std::shared_ptr<InMemoryCredentialStore> credentialStore =
      std::make_shared<InMemoryCredentialStore>();
  std::atomic<bool> failSaves = false;
  std::atomic<int> deletions = 0;
  std::shared_ptr<JSONFileKeyValueStore> settingsStore;
  std::shared_ptr<AgentSettings> settings;
  std::shared_ptr<AgentHost> host;
};

TEST_F(HostAgainstRelay, PairsWithAPhoneAndServesItsSnapshotCommandsAndPhoneList) {
  startHost();
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::idle);
  EXPECT_EQ(host->statusText(), "未配对");

  awaitOn(loop, host->phonePairing()->beginPairing());
  const auto offer = host->phonePairing()->offer().get();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->kind, PairingOffer::Kind::newPair);
  EXPECT_FALSE(host->phonePairing()->isPairing().get());
  const auto offered = host->credentials().get();
  ASSERT_TRUE(offered && offered->offerKey && !offered->pairKey);
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::awaitingClaim);
  EXPECT_EQ(credentialStore->load().credentials(), offered);
  const auto parsed = sim::PairingLink::parse(link());
  EXPECT_EQ(parsed.relay, relay.url());
  EXPECT_EQ(parsed.code, offer->code);
  EXPECT_EQ(parsed.agentId, offered->agentId);
  EXPECT_EQ(parsed.offerKey, offered->offerPrivateKey()->publicKey());
  ASSERT_TRUE(reaches(State::awaitingClaim()));
  EXPECT_EQ(host->statusText(), "等待手机扫码…");

  auto claim = runPhone({"claim", link(), "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(eventually([&] { return host->credentials().get()->pairId.has_value(); }));
  const auto paired = host->credentials().get();
  EXPECT_EQ(paired->key(), phoneKey(phone));
  EXPECT_FALSE(paired->offerKey);
  EXPECT_EQ(paired->agentId, offered->agentId);
  EXPECT_EQ(credentialStore->load().credentials(), paired);
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::claimed);
  EXPECT_EQ(host->phonePairing()->keyFingerprint(), phoneKey(phone).fingerprint());
  EXPECT_FALSE(host->lastError().get());
  EXPECT_EQ(host->statusText(), "已连接 Relay");

  auto snapshot = runPhone({"snapshot", "--state", phone.string()});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.err;
  auto opened = ProtocolJSON::decode<Snapshot>(snapshot.out);
  ASSERT_EQ(opened.agents.size(), 1u);
  EXPECT_EQ(opened.agents[0].agentId, paired->agentId);
  EXPECT_EQ(opened.agents[0].name, AgentIdentity::localComputerName());

  // The command runs through the dispatcher and its result reaches the phone (this host has no
  // claude connector, so the result is a refusal).
  auto send = runPhone({"send", "--state", phone.string(), "--timeout", "30"},
                       R"({"kind":"followUp","followUp":{"taskId":"claude:t1","prompt":"hi"}})");
  EXPECT_EQ(send.exitCode, 1) << send.err;
  auto result = ProtocolJSON::decode<CommandResult>(send.out);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "本机没有 claude 连接器");
  EXPECT_TRUE(eventually([&] { return agentsAt(relay.url())[0]["unackedCommandIds"].empty(); }));
  // A connector switch the host refuses stores nothing.
  auto refused =
      runPhone({"send", "--state", phone.string(), "--timeout", "30"},
               R"({"kind":"setConnectorEnabled","setConnectorEnabled":{"connector":"codex",)"
               R"("enabled":false}})");
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_FALSE(settingsStore->object("connectorEnabled"));

  auto device =
      runPhone({"device", "--state", phone.string(), "--platform", "watchos", "--name", "Wrist"});
  ASSERT_EQ(device.exitCode, 0) << device.err;
  awaitOn(loop, host->phonePairing()->refreshDevices());
  auto phones = loop.run([this] { return host->phonePairing()->pairedPhones(); });
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].client.name, "Pixel");
  ASSERT_EQ(phones[0].watches().size(), 1u);
  EXPECT_EQ(phones[0].watches()[0].name, "Wrist");
  EXPECT_EQ(phones[0].lastSeenAt(), phones[0].devices[0].lastSeenAt);

  // A host started later from the stored credentials connects without a pairing and lists the
  // phone at once.
  awaitOn(loop, host->shutdown());
  EXPECT_TRUE(eventually([&] { return agentsAt(relay.url())[0]["online"] == false; }));
  startHost();
  ASSERT_TRUE(reaches(State::connected()));
  EXPECT_EQ(host->credentials().get(), paired);
  EXPECT_TRUE(eventually([&] { return host->phonePairing()->pairedClients().get().size() == 1; }));
}

TEST_F(HostAgainstRelay, InvitesAnotherPhoneIntoThePairAndRemovesOneButNotTheLast) {
  startHost();
  pair(phone, "Pixel");
  const auto paired = host->credentials().get();

  ::testing::internal::CaptureStderr();
  awaitOn(loop, host->phonePairing()->beginPairing());
  const auto invite = host->phonePairing()->offer().get();
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->kind, PairingOffer::Kind::joinExisting);
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::claimed);
  EXPECT_EQ(host->credentials().get(), paired);
  const auto parsed = sim::PairingLink::parse(link());
  EXPECT_EQ(parsed.pairKey, paired->key());
  EXPECT_FALSE(parsed.agentId);

  auto tablet = dir / "tablet";
  auto claim = runPhone({"claim", link(), "--state", tablet.string(), "--name", "Tablet"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  awaitOn(loop, host->phonePairing()->refreshDevices());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The key travels in the link only, never in a log line.
  EXPECT_EQ(log.find(paired->key()->base64url()), std::string::npos);

  auto clients = host->phonePairing()->pairedClients().get();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].name, "Pixel");
  EXPECT_EQ(clients[1].name, "Tablet");

  // An id the relay does not know is a failure naming it, never "already removed".
  EXPECT_EQ(awaitOn(loop, host->phonePairing()->removeClient("nosuch")),
            "没有这台手机：nosuch（id 见 kestro phones）");
  EXPECT_EQ(host->phonePairing()->pairedClients().get().size(), 2u);
  EXPECT_FALSE(host->phonePairing()->removingClientId().get());

  EXPECT_EQ(awaitOn(loop, host->phonePairing()->removeClient(clients[1].id)), std::nullopt);
  EXPECT_EQ(host->phonePairing()->pairedClients().get(), std::vector<PairedClient>{clients[0]});
  EXPECT_FALSE(host->phonePairing()->removingClientId().get());
  EXPECT_EQ(relayState(loop, relay.url())["clients"].size(), 1u);

  EXPECT_EQ(awaitOn(loop, host->phonePairing()->removeClient(clients[0].id)),
            "这是组里最后一台手机，不能单独移除。");
  EXPECT_EQ(host->phonePairing()->pairedClients().get(), std::vector<PairedClient>{clients[0]});
  EXPECT_FALSE(host->phonePairing()->removingClientId().get());
}

TEST_F(HostAgainstRelay, UnpairsLocallyEvenWhenTheRelayRefusesTheRevoke) {
  startHost();
  pair(phone);
  const std::string agentId = host->credentials().get()->agentId;
  relayControl(loop, relay.url(),
               {{"respond", {{"method", "POST"}, {"path", "/pair/revoke"}, {"status", 500}}}});

  loop.run([this] { host->phonePairing()->unpair(); });
  EXPECT_FALSE(host->credentials().get());
  EXPECT_EQ(credentialStore->load().kind(), CredentialLoad::Kind::unpaired);
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(host->connectionState().get(), State::disconnected());
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::idle);
  EXPECT_FALSE(host->phonePairing()->offer().get());
  EXPECT_TRUE(host->phonePairing()->pairedClients().get().empty());
  EXPECT_FALSE(host->lastError().get());
  EXPECT_EQ(loop.run([this] { return host->store()->identity().agentId; }), "");
  EXPECT_TRUE(host->isReady().get());

  // The relay refused; its pairing stays, and nothing here comes back.
  ASSERT_TRUE(eventually([&] { return answered("POST", "/pair/revoke", 500, relay.url()) == 1; }));
  EXPECT_EQ(agentsAt(relay.url())[0]["agentId"], agentId);
  loop.run([] {});
  EXPECT_FALSE(host->credentials().get());
  EXPECT_EQ(host->connectionState().get(), State::disconnected());
}

TEST_F(HostAgainstRelay, SwitchingTheRelayUnpairsFromTheOldOneAndPairsWithTheNew) {
  startHost();
  pair(phone);
  const auto paired = host->credentials().get();

  // The relay already in force: the pairing stays, the address is written all the same.
  loop.run([this] { host->phonePairing()->switchRelay(relay.url()); });
  EXPECT_EQ(host->credentials().get(), paired);
  EXPECT_EQ(settingsStore->string("relayURL"), relay.url());

  RelaySimProcess other;
  loop.run([&] { host->phonePairing()->switchRelay(other.url()); });
  EXPECT_FALSE(host->credentials().get());
  EXPECT_EQ(settings->relayURLString.get(), other.url());
  EXPECT_EQ(JSONFileKeyValueStore(dir / "support" / "settings.json").string("relayURL"),
            other.url());
  // The old relay revoked the registration: the computer and its pair are gone there.
  EXPECT_TRUE(eventually([&] { return agentsAt(relay.url()).empty(); }));

  awaitOn(loop, host->phonePairing()->beginPairing());
  ASSERT_TRUE(host->phonePairing()->offer().get());
  EXPECT_EQ(host->credentials().get()->relayURL, other.url());
  const auto agents = agentsAt(other.url());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["agentId"], host->credentials().get()->agentId);
}

TEST_F(HostAgainstRelay, ARelaySwitchThatCannotBeStoredKeepsThePairing) {
  startHost();
  pair(phone);
  const auto paired = host->credentials().get();
  RelaySimProcess other;

  // The disk is full: the new address cannot be stored, so the switch fails before it unpairs;
  // after a restart the stored (old) relay would be the one in force anyway.
  System::simulateWriteFailure(dir / "support", ENOSPC);
  EXPECT_THROW(loop.run([&] { host->phonePairing()->switchRelay(other.url()); }),
               SettingsSaveError);
  System::endSimulatedWriteFailure();
  EXPECT_EQ(host->credentials().get(), paired);
  EXPECT_EQ(credentialStore->load().credentials(), paired);
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(settings->relayURLString.get(), relay.url());
  EXPECT_EQ(host->connectionState().get(), State::connected());
  EXPECT_EQ(answered("POST", "/pair/revoke", 204, relay.url()), 0u);

  // With room again the switch goes through.
  loop.run([&] { host->phonePairing()->switchRelay(other.url()); });
  EXPECT_FALSE(host->credentials().get());
  EXPECT_EQ(JSONFileKeyValueStore(dir / "support" / "settings.json").string("relayURL"),
            other.url());
}

TEST_F(HostAgainstRelay, APairingTheRelayRevokesIsForgottenHere) {
  startHost();
  pair(phone);
  relayControl(loop, relay.url(), {{"closeAgents", {{"code", 4001}}}});
  ASSERT_TRUE(reaches(State::revoked()));
  EXPECT_FALSE(host->credentials().get());
  EXPECT_EQ(host->lastError().get(), "配对已被撤销，请重新配对");
  EXPECT_EQ(credentialStore->load().kind(), CredentialLoad::Kind::unpaired);
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::idle);
  EXPECT_TRUE(host->phonePairing()->pairedClients().get().empty());
  EXPECT_EQ(host->statusText(), "未配对");
}

TEST_F(HostAgainstRelay, APairKeyThatCouldNotBeStoredStaysShownUntilAReconnectStoresIt) {
  startHost();
  awaitOn(loop, host->phonePairing()->beginPairing());
  ASSERT_TRUE(host->phonePairing()->offer().get());
  const auto offered = host->credentials().get();
  ASSERT_TRUE(reaches(State::awaitingClaim()));

  // The disk fills up before the phone claims: the key it sends cannot be stored.
  failSaves = true;
  auto claim = runPhone({"claim", link(), "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(reaches(State::connected()));
  EXPECT_EQ(host->credentials().get()->key(), phoneKey(phone));
  EXPECT_EQ(credentialStore->load().credentials(), offered);
  EXPECT_EQ(host->lastError().get(), std::string(PlatformTexts::pairKeyNotSaved));

  // The relay ends the connection and the session connects again; the rest of that report is
  // applied in the same turn of the loop.
  auto connections = std::make_shared<std::atomic<int>>(0);
  Subscription watching = loop.run([&] {
    return host->connectionState().observe(
        [connections](const State &state) { *connections += state == State::connected(); });
  });
  auto reconnect = [&] {
    const int before = *connections;
    relayControl(loop, relay.url(), {{"closeAgents", {{"code", 1011}}}});
    const bool connected = eventually([&] { return *connections > before; });
    loop.run([] {});
    return connected;
  };

  // Connecting again while the disk is still full stores nothing and keeps saying so.
  ASSERT_TRUE(reconnect());
  EXPECT_EQ(credentialStore->load().credentials(), offered);
  EXPECT_EQ(host->lastError().get(), std::string(PlatformTexts::pairKeyNotSaved));

  // Once there is room again, the next connection stores the key and the error goes.
  failSaves = false;
  ASSERT_TRUE(reconnect());
  EXPECT_EQ(credentialStore->load().credentials(), host->credentials().get());
  EXPECT_EQ(credentialStore->load().credentials()->key(), phoneKey(phone));
  loop.run([&] { watching.reset(); });
  EXPECT_FALSE(host->lastError().get());
}

TEST_F(HostAgainstRelay, AHostRestartedWhileTheRelayRefusesItKnowsWhetherAPhoneClaimedIt) {
  startHost();
  pair(phone);
  awaitOn(loop, host->shutdown());

  // Started again from a pairing a phone has claimed while the relay refuses every session: the
  // stored pair key came from that phone, so the pairing is claimed, not waiting for a scan.
  relayControl(loop, relay.url(), {{"refuseHandshake", {{"status", 503}}}});
  startHost();
  EXPECT_NE(host->connectionState().get(), State::connected());
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::claimed);
  relayControl(loop, relay.url(), {{"reset", true}});
  ASSERT_TRUE(reaches(State::connected()));
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::claimed);
  EXPECT_TRUE(eventually([&] { return host->phonePairing()->pairedClients().get().size() == 1; }));

  // A registration no phone has claimed yet still waits for one after a restart.
  loop.run([this] { host->phonePairing()->unpair(); });
  awaitOn(loop, host->phonePairing()->beginPairing());
  ASSERT_TRUE(host->phonePairing()->offer().get());
  awaitOn(loop, host->shutdown());
  relayControl(loop, relay.url(), {{"refuseHandshake", {{"status", 503}}}});
  startHost();
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::awaitingClaim);
}

TEST_F(HostAgainstRelay, ARegistrationAnsweredAfterUnpairingIsRevokedAtTheRelay) {
  startHost();
  relayControl(loop, relay.url(), {{"delayMs", 300}});
  auto pairing = startOn(loop, host->phonePairing()->beginPairing());
  ASSERT_TRUE(eventually([&] { return host->phonePairing()->isPairing().get(); }));
  loop.run([this] { host->phonePairing()->unpair(); });
  pairing.get();
  relayControl(loop, relay.url(), {{"delayMs", 0}});
  EXPECT_TRUE(eventually([&] { return answered("POST", "/pair/revoke", 204, relay.url()) == 1; }));
  EXPECT_TRUE(agentsAt(relay.url()).empty());
  EXPECT_FALSE(host->credentials().get());
  EXPECT_FALSE(host->phonePairing()->offer().get());
  EXPECT_FALSE(host->phonePairing()->isPairing().get());
  EXPECT_EQ(credentialStore->load().kind(), CredentialLoad::Kind::unpaired);
}

TEST_F(HostAgainstRelay, RefusedInvitesLeadToAFreshRegistration) {
  for (int status : {409, 401}) {
    SCOPED_TRACE(status);
    startHost();
    pair(phone / std::to_string(status));
    const std::string before = host->credentials().get()->agentId;
    relayControl(
        loop, relay.url(),
        {{"respond",
          {{"method", "POST"}, {"path", "/agent/invite"}, {"status", status}, {"count", 1}}}});
    awaitOn(loop, host->phonePairing()->beginPairing());
    ASSERT_TRUE(host->phonePairing()->offer().get());
    EXPECT_EQ(host->phonePairing()->offer().get()->kind, PairingOffer::Kind::newPair);
    EXPECT_NE(host->credentials().get()->agentId, before);
    EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::awaitingClaim);
    EXPECT_FALSE(host->lastError().get());
    awaitOn(loop, host->shutdown());
  }
}

TEST_F(HostAgainstRelay, AFailedRegistrationKeepsThePreviousPairing) {
  startHost();
  pair(phone);
  const auto paired = host->credentials().get();
  const auto offer = host->phonePairing()->offer().get();
  // Every error the host shows, in order: the session connecting again right after a failure
  // clears the last one, so it is looked for among those shown.
  auto shown = std::make_shared<std::vector<std::string>>();
  Subscription watching = loop.run([&] {
    return host->lastError().observe([shown](const std::optional<std::string> &error) {
      if (error) {
        shown->push_back(*error);
      }
    });
  });
  auto wasShown = [&](const std::string &prefix) {
    return loop.run([&] {
      return std::any_of(shown->begin(), shown->end(),
                         [&](const std::string &error) { return error.rfind(prefix, 0) == 0; });
    });
  };

  // The registration itself fails.
  relayControl(loop, relay.url(),
               {{"respond",
                 {{"method", "POST"}, {"path", "/agent/invite"}, {"status", 409}, {"count", 1}}}});
  relayControl(
      loop, relay.url(),
      {{"respond",
        {{"method", "POST"}, {"path", "/agent/register"}, {"status", 503}, {"count", 1}}}});
  awaitOn(loop, host->phonePairing()->beginPairing());
  EXPECT_TRUE(wasShown("配对失败："));
  EXPECT_EQ(host->credentials().get(), paired);
  EXPECT_EQ(host->phonePairing()->offer().get(), offer);
  EXPECT_FALSE(host->phonePairing()->isPairing().get());
  EXPECT_TRUE(reaches(State::connected()));

  // The registration works but its credentials cannot be stored: it is revoked again.
  failSaves = true;
  relayControl(loop, relay.url(),
               {{"respond",
                 {{"method", "POST"}, {"path", "/agent/invite"}, {"status", 409}, {"count", 1}}}});
  loop.run([&] { shown->clear(); });
  awaitOn(loop, host->phonePairing()->beginPairing());
  EXPECT_TRUE(wasShown("配对失败：凭据文件只读"));
  EXPECT_EQ(host->credentials().get(), paired);
  EXPECT_EQ(loop.run([this] { return host->store()->identity().agentId; }), paired->agentId);
  EXPECT_TRUE(reaches(State::connected()));
  EXPECT_TRUE(eventually([&] {
    auto agents = agentsAt(relay.url());
    return agents.size() == 1 && agents[0]["agentId"] == paired->agentId;
  }));
  loop.run([&] { watching.reset(); });
}

} // namespace
} // namespace kestro::testing
