/*
 * Checks the JSON bodies exchanged with the relay: which keys are required, which may be absent or
 * null, and what exact text is written. Literal JSON is decoded to pin the reading side, encoded
 * values are compared with literal text to pin the writing side, and round trips cover the rest.
 * One test also seals a device name, to show that the body carries sealed text without judging its
 * content.
 */
#include <gtest/gtest.h>

#include "protocol/relay/RelayBodies.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro {
namespace {

// A round trip only proves that writing and reading agree with each other. A key renamed on both
// sides would still pass, which is why the tests also compare some bodies with literal text.
template <typename T> void expectRoundTrip(const T &value) {
  EXPECT_EQ(ProtocolJSON::decode<T>(ProtocolJSON::encode(value)), value)
      << ProtocolJSON::encode(value);
}

TEST(RelayBodies, ComputerAnswersReadAndIgnoreExtraKeys) {
  EXPECT_EQ(ProtocolJSON::decode<AgentRegisterResponse>(
                R"({"agentId":"a","agentToken":"t","code":"123456","expiresAt":"E","new":true})"),
            (AgentRegisterResponse{"a", "t", "123456", "E"}));
  EXPECT_EQ(ProtocolJSON::decode<AgentInviteResponse>(R"({"code":"c","expiresAt":"E","x":[1]})"),
            (AgentInviteResponse{"c", "E"}));
  EXPECT_EQ(ProtocolJSON::decode<ArtifactUploadResponse>(R"({"id":"u","size":12,"expiresAt":"E"})"),
            (ArtifactUploadResponse{"u", 12, "E"}));
  EXPECT_EQ(ProtocolJSON::decode<PreviewCreateResponse>(R"({"previewId":"p","expiresAt":"E"})"),
            (PreviewCreateResponse{"p", "E"}));
  EXPECT_EQ(ProtocolJSON::decode<CommandAccepted>(R"({"commandId":"c","delivered":false})"),
            (CommandAccepted{"c", false}));
  // The size must be a whole JSON number within 64 signed bits. 9223372036854775808 is one above
  // the largest such value, so it is refused rather than wrapped or rounded.
  for (std::string_view bad :
       {R"({"id":"u","size":2.5,"expiresAt":"E"})", R"({"id":"u","size":"12","expiresAt":"E"})",
        R"({"id":"u","size":9223372036854775808,"expiresAt":"E"})",
        R"({"id":"u","size":null,"expiresAt":"E"})"}) {
    EXPECT_THROW(ProtocolJSON::decode<ArtifactUploadResponse>(bad), DecodingError) << bad;
  }
  // The agentToken key is absent here; a required key has no default.
  EXPECT_THROW(
      ProtocolJSON::decode<AgentRegisterResponse>(R"({"agentId":"a","code":"c","expiresAt":"E"})"),
      DecodingError);
}

TEST(RelayBodies, Devices) {
  auto devices = ProtocolJSON::decode<AgentDevicesResponse>(R"({"devices":[],"clients":[]})");
  EXPECT_TRUE(devices.devices.empty() && devices.clients.empty());
  // An empty list is a valid answer, but an absent one is an error, so "no clients" cannot be
  // confused with a truncated body.
  EXPECT_THROW(ProtocolJSON::decode<AgentDevicesResponse>(R"({"devices":[]})"), DecodingError);

  // The first device leaves clientId out and the second sends null; both must read as an empty
  // optional. The two clients do the same for a missing and a present sealedName.
  auto read = ProtocolJSON::decode<AgentDevicesResponse>(R"({
    "devices":[{"sealedName":"n1","platform":"ios","lastSeenAt":"L"},
               {"sealedName":"n2","platform":"android","lastSeenAt":"L","clientId":null},
               {"sealedName":"n3","platform":"watchos","lastSeenAt":"L","clientId":"c1"}],
    "clients":[{"id":"c1","addedAt":"A"},{"id":"c2","sealedName":"n","addedAt":"A"}]})");
  ASSERT_EQ(read.devices.size(), 3u);
  EXPECT_FALSE(read.devices[0].clientId);
  EXPECT_FALSE(read.devices[1].clientId);
  EXPECT_EQ(read.devices[2].clientId, "c1");
  EXPECT_EQ(read.devices[2].platform, DeviceRegistration::Platform::watchos);
  EXPECT_FALSE(read.clients[0].sealedName);
  EXPECT_EQ(read.clients[1].sealedName, Sealed{"n"});
  expectRoundTrip(read);

  for (std::string_view device : {R"({"platform":"ios","lastSeenAt":"L"})",
                                  R"({"sealedName":"n","platform":"macos","lastSeenAt":"L"})",
                                  R"({"sealedName":"n","platform":"Ios","lastSeenAt":"L"})"}) {
    // A valid device comes first, so the failure shows that one bad entry refuses the whole list
    // instead of being skipped. Platform names are matched with their case: "Ios" is not "ios".
    std::string text =
        R"({"clients":[],"devices":[{"sealedName":"ok","platform":"ios","lastSeenAt":"L"},)" +
        std::string(device) + "]}";
    EXPECT_THROW(ProtocolJSON::decode<AgentDevicesResponse>(text), DecodingError) << device;
  }
}

TEST(RelayBodies, RequestsWriteOnlyWhatTheyHold) {
  // Empty optionals leave their key out instead of writing null.
  EXPECT_EQ(ProtocolJSON::encode(PreviewCreateRequest{}), "{}");
  expectRoundTrip(PreviewCreateRequest{});
  EXPECT_EQ(ProtocolJSON::encode(PreviewCreateRequest{"Demo"}), R"({"title":"Demo"})");

  EXPECT_EQ(ProtocolJSON::encode(PairClaimRequest{"123456"}), R"({"code":"123456"})");
  PairClaimRequest join{"123456", std::nullopt, KeyEnvelope{"E", Sealed{"S"}}};
  EXPECT_EQ(ProtocolJSON::encode(join),
            R"({"code":"123456","keyEnvelope":{"epk":"E","sealed":"S"}})");
  expectRoundTrip(join);
  expectRoundTrip(PairClaimRequest{"1", Sealed{"n"}, std::nullopt});
}

TEST(RelayBodies, PhoneSideBodies) {
  DeviceRegistration registration{"tok", DeviceRegistration::Platform::android,
                                  DeviceRegistration::PushEnvironment::sandbox, Sealed{"n"}};
  // Keys are written in alphabetical order, not in the order of the fields, so the expected text
  // can be compared literally.
  EXPECT_EQ(ProtocolJSON::encode(registration),
            R"({"environment":"sandbox","platform":"android","sealedName":"n","token":"tok"})");
  expectRoundTrip(registration);
  EXPECT_THROW(ProtocolJSON::decode<DeviceRegistration>(
                   R"({"environment":"staging","platform":"ios","sealedName":"n","token":"t"})"),
               DecodingError);

  // The body does not enforce the name limit: a long name seals and reads back.
  Sealer content(PairKey::random(), PairKey::Purpose::content, Sealer::randomNonce);
  std::string longName(DeviceRegistration::maxNameLength + 10, 'x');
  // Sealing and opening are given the same context, SealingContext::clientName.
  registration.sealedName = content.sealValue(longName, SealingContext::clientName);
  auto read = ProtocolJSON::decode<DeviceRegistration>(ProtocolJSON::encode(registration));
  EXPECT_EQ(content.openValue<std::string>(read.sealedName, SealingContext::clientName), longName);
  // The plaintext of a sealed name is the JSON form of the name text.
  const std::string quoted = "\"" + longName + "\"";
  EXPECT_EQ(content.open(read.sealedName, SealingContext::clientName),
            Bytes(quoted.begin(), quoted.end()));

  expectRoundTrip(
      PairClientsResponse{{{"c1", std::nullopt, "A", true}, {"c2", Sealed{"n"}, "B", false}}});
  EXPECT_THROW(
      ProtocolJSON::decode<PairClientsResponse>(R"({"clients":[{"id":"c","addedAt":"A"}]})"),
      DecodingError);
  expectRoundTrip(PreviewSessionResponse{"https://p.example/x", "E"});
  expectRoundTrip(PairClaimResponse{"p", "tok", {SealedAgent{"a", true, "L", Sealed{"s"}}}});
  expectRoundTrip(PairAgentsResponse{SealedAgent{"a", false, "L", std::nullopt}});
  // The agent entry has only its id. A missing sealed copy would be accepted, as the nullopt round
  // trip above shows, but the other clear fields are required.
  EXPECT_THROW(ProtocolJSON::decode<PairClaimResponse>(
                   R"({"pairId":"p","clientToken":"t","agents":[{"agentId":"a"}]})"),
               DecodingError);
}

} // namespace
} // namespace kestro
