#include <gtest/gtest.h>

#include "agent_core/relay/CredentialStore.hpp"
#include "agent_core/relay/RelayCredentials.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "util/Base64URL.hpp"

namespace kestro {
namespace {

RelayCredentials sample() {
  return RelayCredentials{
      "https://relay.example.com", "agent-1", "token-1", std::nullopt, std::nullopt, std::nullopt};
}

TEST(RelayCredentials, PairKeyIsUsableOnlyAsThirtyTwoBytesOfBase64URL) {
  const PairKey key = PairKey::random();
  const Bytes bytes31(31, 7);
  const Bytes bytes33(33, 7);
  struct Case {
    std::optional<std::string> text;
    bool usable;
  } cases[] = {
      {key.base64url(), true},
      {key.base64url() + "=", true},
      {Base64URL::encode(bytes31), false},
      {Base64URL::encode(bytes33), false},
      {"not base64url!", false},
      {std::nullopt, false},
  };
  for (const auto &c : cases) {
    auto credentials = sample();
    credentials.pairKey = c.text;
    auto decoded = credentials.key();
    EXPECT_EQ(decoded.has_value(), c.usable) << c.text.value_or("(absent)");
    if (c.usable && decoded) {
      EXPECT_EQ(*decoded, key);
    }
  }
}

TEST(RelayCredentials, HeadersCarryTokenAgentVersionAndANonEmptyPairHint) {
  auto credentials = sample();
  const std::map<std::string, std::string> base{{"Authorization", "Bearer token-1"},
                                                {"X-Agent-Id", "agent-1"},
                                                {"X-Protocol-Version", "3.9"}};
  EXPECT_EQ(credentials.headers(), base);
  credentials.pairId = "";
  EXPECT_EQ(credentials.headers(), base);
  credentials.pairId = "pair-9";
  auto withHint = base;
  withHint["X-Pair-Hint"] = "pair-9";
  EXPECT_EQ(credentials.headers(), withHint);
}

TEST(RelayCredentials, WebSocketURLAppendsAgentWsAndPicksTheScheme) {
  struct Case {
    const char *relay;
    const char *expected;
  } cases[] = {
      {"https://relay.example.com", "wss://relay.example.com/agent/ws"},
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/agent/ws"},
      {"HTTP://127.0.0.1:8787/", "ws://127.0.0.1:8787/agent/ws"},
      {"https://relay.example.com/base", "wss://relay.example.com/base/agent/ws"},
      {"https://relay.example.com/base/?x=1", "wss://relay.example.com/base/agent/ws?x=1"},
      {"custom://relay.example.com:9000", "wss://relay.example.com:9000/agent/ws"},
      {"not a url", ""},
  };
  for (const auto &c : cases) {
    auto credentials = sample();
    credentials.relayURL = c.relay;
    EXPECT_EQ(credentials.webSocketURL(), c.expected) << c.relay;
  }
}

TEST(RelayCredentials, AdoptingAKeyKeepsThePairIdAndDropsTheOffer) {
  auto credentials = sample().withNewOfferKey();
  credentials.pairId = "pair-9";
  const PairKey key = PairKey::random();
  auto adopted = credentials.adopting(key);
  EXPECT_EQ(adopted.pairId, "pair-9");
  EXPECT_EQ(adopted.pairKey, key.base64url());
  EXPECT_FALSE(adopted.offerKey);
  EXPECT_FALSE(adopted.offerPrivateKey());

  auto otherOffer = adopted;
  otherOffer.offerKey = "x";
  EXPECT_NE(otherOffer, adopted);
}

TEST(RelayCredentials, NewOfferKeysAreFreshAndOpenTheirEnvelopes) {
  auto first = sample().withNewOfferKey();
  auto second = first.withNewOfferKey();
  ASSERT_TRUE(first.offerKey && second.offerKey);
  EXPECT_EQ(first.offerKey->size(), 43u);
  EXPECT_EQ(second.offerKey->size(), 43u);
  EXPECT_NE(*first.offerKey, *second.offerKey);

  // What a phone seals to the offer's public key opens with the stored private key.
  const PairKey key = PairKey::random();
  auto privateKey = second.offerPrivateKey();
  ASSERT_TRUE(privateKey);
  auto envelope = KeyEnvelope::seal(key, privateKey->publicKey(), "agent-1");
  EXPECT_EQ(envelope.open(*second.offerPrivateKey(), "agent-1"), key);

  auto broken = second;
  broken.offerKey = Base64URL::encode(Bytes(31, 1));
  EXPECT_FALSE(broken.offerPrivateKey());
}

TEST(RelayCredentials, JSONFormOmitsAbsentFieldsAndReadsNullAsAbsent) {
  auto credentials = sample();
  credentials.pairId = "pair-9";
  credentials.pairKey = PairKey::random().base64url();
  const std::string text = ProtocolJSON::encode(credentials);
  EXPECT_EQ(text.find("offerKey"), std::string::npos);
  EXPECT_EQ(ProtocolJSON::decode<RelayCredentials>(text), credentials);

  auto read = ProtocolJSON::decode<RelayCredentials>(
      R"({"relayURL":"https://r.example","agentId":"","agentToken":"t","pairKey":null,)"
      R"("pairId":null,"extra":1})");
  EXPECT_FALSE(read.pairKey);
  EXPECT_FALSE(read.pairId);
  EXPECT_EQ(read.agentId, "");

  for (const char *broken : {
           R"({"relayURL":"https://r.example","agentId":"a"})",
           R"({"relayURL":"https://r.example","agentId":"a","agentToken":5})",
           R"({"relayURL":"no url at all","agentId":"a","agentToken":"t"})",
       }) {
    EXPECT_THROW(ProtocolJSON::decode<RelayCredentials>(broken), DecodingError) << broken;
  }
}

TEST(CredentialStores, UnconfiguredStoresNothingAndInMemoryKeepsTheLastSave) {
  UnconfiguredCredentialStore unconfigured;
  EXPECT_EQ(unconfigured.load(), CredentialLoad::failed("没有配置凭据存储"));
  try {
    unconfigured.save(sample());
    ADD_FAILURE() << "saving must fail";
  } catch (const UnconfiguredCredentialStoreError &error) {
    EXPECT_EQ(error.userMessage(), "没有配置凭据存储");
  }
  unconfigured.remove();

  InMemoryCredentialStore memory;
  EXPECT_EQ(memory.load().kind(), CredentialLoad::Kind::unpaired);
  memory.save(sample());
  EXPECT_EQ(memory.load(), CredentialLoad::loaded(sample()));
  memory.remove();
  EXPECT_EQ(memory.load().kind(), CredentialLoad::Kind::unpaired);
}

} // namespace
} // namespace kestro
