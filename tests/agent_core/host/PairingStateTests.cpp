// Pairing links, the phone lists and the pairing members that need no relay.

#include "agent_core/host/HostFixture.hpp"

#include "common/PairingLink.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro::testing {
namespace {

RelayCredentials offering() {
  RelayCredentials credentials;
  credentials.relayURL = "http://127.0.0.1:8787";
  credentials.agentId = "agent-7";
  credentials.agentToken = "token";
  return credentials.withNewOfferKey();
}

TEST(PairingLink, CarriesTheOfferKeyOrThePairKeyAndPlainlyWhatItCannot) {
  const PairingOffer newPair{PairingOffer::Kind::newPair, "K7Q2", "2024-05-01T10:00:00Z"};
  const PairingOffer join{PairingOffer::Kind::joinExisting, "J1 &2", "2024-05-01T10:00:00Z"};
  const RelayCredentials offered = offering();
  const PairKey key = PairKey::random();
  RelayCredentials paired = offered.adopting(key);
  RelayCredentials shortKey = paired;
  shortKey.pairKey = Base64URL::encode(Bytes(31, 7));

  auto linkOf = [](const PairingOffer &offer, const std::optional<RelayCredentials> &c) {
    return offer.link(c, "https://relay.example.org ");
  };
  const auto fresh = sim::PairingLink::parse(linkOf(newPair, offered));
  EXPECT_EQ(fresh.relay, "http://127.0.0.1:8787");
  EXPECT_EQ(fresh.code, "K7Q2");
  EXPECT_EQ(fresh.agentId, "agent-7");
  EXPECT_EQ(fresh.offerKey, offered.offerPrivateKey()->publicKey());
  EXPECT_EQ(linkOf(newPair, offered)
                .rfind("kestro://pair?relay=http://127.0.0.1:8787&code=K7Q2"
                       "&agent=agent-7&pk=",
                       0),
            0u);

  const auto joining = sim::PairingLink::parse(linkOf(join, paired));
  EXPECT_EQ(joining.code, "J1 &2");
  EXPECT_EQ(joining.pairKey, key);
  EXPECT_FALSE(joining.agentId);

  // Without a usable key only relay and code; without credentials the stored relay text.
  EXPECT_EQ(linkOf(newPair, paired), "kestro://pair?relay=http://127.0.0.1:8787&code=K7Q2");
  EXPECT_EQ(linkOf(join, shortKey), "kestro://pair?relay=http://127.0.0.1:8787&code=J1%20%262");
  EXPECT_EQ(linkOf(newPair, std::nullopt),
            "kestro://pair?relay=https://relay.example.org%20&code=K7Q2");
}

TEST(PairingLink, RelativeTimes) {
  const auto now = std::chrono::system_clock::from_time_t(1714556400); // 2024-05-01T09:40:00Z
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2024-05-01T09:39:01Z", "刚刚"},     {"2024-05-01T09:41:00Z", "刚刚"},
      {"2024-05-01T09:39:00Z", "1 分钟前"}, {"2024-05-01T08:40:01Z", "59 分钟前"},
      {"2024-05-01T08:40:00Z", "1 小时前"}, {"2024-04-30T09:40:00Z", "1 天前"},
      {"2024-04-28T09:40:00.5Z", "2 天前"}, {"yesterday", "yesterday"}};
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(relativeTime(text, now), expected) << text;
  }
}

TEST(PairedPhonesList, NamesOpenWithThePairKeyAndFallBackToThePlatformsDefault) {
  const PairKey key = PairKey::random();
  Sealer content(key, PairKey::Purpose::content, Sealer::randomNonce);
  auto sealedName = [&](const std::string &name) {
    return content.sealValue(name, SealingContext::clientName);
  };
  AgentDevicesResponse response;
  response.devices = {
      {sealedName("Ada's phone"), DeviceRegistration::Platform::ios, "2024-05-01T09:00:00Z",
       "client-1"},
      {sealedName("Wrist"), DeviceRegistration::Platform::watchos, "2024-05-01T09:30:00Z",
       "client-1"},
      {sealedName(""), DeviceRegistration::Platform::android, "2024-05-01T08:00:00Z", "client-9"},
      {sealedName("Loose"), DeviceRegistration::Platform::ios, "2024-05-01T07:00:00Z",
       std::nullopt}};
  response.clients = {{"client-1", sealedName("Ada"), "2024-04-01T00:00:00Z"},
                      {"client-2", std::nullopt, "2024-04-02T00:00:00Z"}};

  auto [devices, clients] = openPairedDevices(response, key);
  EXPECT_EQ(devices[0].name, "Ada's phone");
  EXPECT_EQ(devices[2].name, "Android");
  EXPECT_EQ(clients[0].name, "Ada");
  EXPECT_EQ(clients[1].name, "手机") << "a phone's platform is not guessed";

  auto phones = pairedPhones(clients, devices);
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].devices.size(), 2u);
  EXPECT_EQ(phones[0].lastSeenAt(), "2024-05-01T09:30:00Z");
  ASSERT_EQ(phones[0].watches().size(), 1u);
  EXPECT_EQ(phones[0].watches()[0].name, "Wrist");
  EXPECT_TRUE(phones[1].devices.empty());
  EXPECT_FALSE(phones[1].lastSeenAt());

  // Without the key (or with another) every device has its platform's name, a phone a neutral one.
  for (const std::optional<PairKey> &other :
       {std::optional<PairKey>(), std::optional(PairKey::random())}) {
    auto [unnamed, anonymous] = openPairedDevices(response, other);
    EXPECT_EQ(unnamed[0].name, "iPhone");
    EXPECT_EQ(unnamed[1].name, "Apple Watch");
    EXPECT_EQ(anonymous[0].name, "手机");
  }
}

using HostPairing = HostFixture;

TEST_F(HostPairing, NothingHappensBeforeTheHostIsReadyAndABadRelayIsReported) {
  make([] { return CredentialLoad::unpaired(); });
  awaitHere(context, host->phonePairing()->beginPairing());
  host->phonePairing()->unpair();
  host->phonePairing()->switchRelay("https://relay.example.org");
  EXPECT_FALSE(host->lastError().get());
  EXPECT_EQ(host->settings()->relayURLString.get(), AgentSettings::defaultRelayURL);
  EXPECT_EQ(credentialStore->load().kind(), CredentialLoad::Kind::unpaired);

  startAndSettle();
  for (const char *relay : {"  \n", "http://relay.example.org"}) {
    host->settings()->relayURLString.set(relay);
    awaitHere(context, host->phonePairing()->beginPairing());
    EXPECT_EQ(host->lastError().get(), "Relay 地址无效");
    EXPECT_FALSE(host->phonePairing()->isPairing().get());
    EXPECT_FALSE(host->phonePairing()->offer().get());
  }
}

TEST_F(HostPairing, UnpairingANeverPairedHostStillClearsWhatItHolds) {
  int deletions = 0;
  dependencies.deleteCredentials = [&] { ++deletions; };
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  host->reportError("旧的错误");
  host->phonePairing()->unpair();
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(host->lastError().get());
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::idle);
  EXPECT_EQ(host->store()->identity().agentId, "");
}

TEST_F(HostPairing, SwitchingTheRelayWhileUnpairedOnlyStoresTheAddress) {
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  int changes = 0;
  auto watch = host->lastError().observe([&](const auto &) { ++changes; });
  host->phonePairing()->switchRelay("http://127.0.0.1:8787");
  EXPECT_EQ(host->phonePairing()->activeRelayURL(), "http://127.0.0.1:8787");
  EXPECT_EQ(host->settings()->defaults()->string("relayURL"), "http://127.0.0.1:8787");
  host->reportError("x");
  host->reportError("x");
  EXPECT_EQ(changes, 1);
}

TEST_F(HostPairing, DeveloperOptionsShowForAnyRelayButTheProductionOne) {
  make([] { return CredentialLoad::unpaired(); });
  const std::vector<std::pair<std::string, bool>> cases{
      {std::string(RelayEndpoint::defaultURLString), false},
      {std::string(RelayEndpoint::testURLString), true},
      {"https://relay.example.org", true},
      {"not a url", true}};
  for (const auto &[relay, shows] : cases) {
    host->settings()->relayURLString.set(relay);
    EXPECT_EQ(host->phonePairing()->showsDeveloperOptions(), shows) << relay;
  }
  host->settings()->relayURLString.set(std::string(RelayEndpoint::defaultURLString));
  host->settings()->developerMode.set(true);
  EXPECT_TRUE(host->phonePairing()->showsDeveloperOptions());
}

TEST_F(HostPairing, StoredCredentialsOfAnotherRelayAreTheActiveOnes) {
  make([] { return CredentialLoad::loaded(sampleCredentials()); });
  startAndSettle();
  EXPECT_EQ(host->phonePairing()->activeRelayURL(), "http://127.0.0.1:9");
  // Their pair key came from a phone: claimed, though the relay has not answered.
  EXPECT_EQ(host->phonePairing()->pairingStage(), PairingStage::claimed);
  EXPECT_EQ(host->phonePairing()->keyFingerprint(),
            host->credentials().get()->key()->fingerprint());
}

} // namespace
} // namespace kestro::testing
