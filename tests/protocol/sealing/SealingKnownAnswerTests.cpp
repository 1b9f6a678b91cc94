// Answers computed outside this code base, with python3-cryptography, by
// sealing_known_answers.py next to this file. They pin the derivations and formats that the
// phone must reproduce byte for byte.

#include <gtest/gtest.h>

#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"

namespace kestro {
namespace {

// Returns 32 consecutive byte values starting at from, so sequence(0x40) holds 0x40 to 0x5F. The
// length is fixed at 32 because the results serve as whole keys.
Bytes sequence(std::uint8_t from) {
  Bytes out(32);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(from + i);
  }
  return out;
}

// Every expected text in these tests depends on this value. Changing it means computing all the
// answers again outside the code base.
const PairKey root{sequence(0x00)};

TEST(SealingKnownAnswers, DerivedKeysAndFingerprint) {
  EXPECT_EQ(root.base64url(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  const std::pair<PairKey::Purpose, std::string_view> keys[] = {
      {PairKey::Purpose::content,
       "13d5f7adeb8666ae57bc66e8f61f2b48472ec81ed318a9c96022a4c302b34706"},
      {PairKey::Purpose::notify,
       "349d79cc316ffe38d0f62a01455c933f4693faee8648d157687706fb7b5f0170"},
      {PairKey::Purpose::remoteControl,
       "2b69d6fc3089556a64479edd6a0ef0f98833823deeba623d096a437edf7dbc12"},
      {PairKey::Purpose::artifactId,
       "2a802ea744d05a97d5027bf2f098fdc5df2e4340970dd2dfd1619e8a93fdd8fe"},
  };
  for (const auto &[purpose, expected] : keys) {
    // The streamed purpose names the key that differs, since the loop uses one assertion for all
    // four.
    EXPECT_EQ(crypto::hex(root.derived(purpose)), expected) << toWire(purpose);
  }
  EXPECT_EQ(root.fingerprint(), "630dcd29");
  // The 22 characters are 16 bytes in unpadded base64url.
  EXPECT_EQ(root.artifactId(crypto::bytesOf("hello")), "XSbvvwYc0saYqgg0H85XSQ");
}

TEST(SealingKnownAnswers, FixtureNonceSeal) {
  // The fixture nonce replaces a random one; without it the same record would seal to a different
  // text on each run and could not be compared with a constant.
  Sealer content(root, PairKey::Purpose::content, Sealer::fixtureNonce);
  const std::string expected =
      "Af1jJ1mPjr0fXICag7bWFS-LilDoG4wcSUctYQjBZNNS5i5boQbeqNpGZIBXdAdBVo6S0u6FJiOiOvI";
  // The record form writes sorted keys, an unescaped "/" and raw UTF-8.
  Json record = {{"text", "\xe4\xbd\xa0\xe5\xa5\xbd"}, {"path", "a/b"}};
  EXPECT_EQ(content.sealValue(record, "task:agent-1:claude:b").text, expected);
  // Sealing nothing still gives 39 characters, which is 29 bytes. The record above is 30 bytes of
  // JSON and gives 79 characters, or 59 bytes, so the overhead is 29 bytes in both cases.
  EXPECT_EQ(content.seal(Bytes{}, "client").text, "AZSP5gP2HcA2tcWW3PnLISF5_-eaNP-Qeg2MYuA");
  EXPECT_EQ(content.openValue<Json>(Sealed{expected}, "task:agent-1:claude:b"), record);
}

TEST(SealingKnownAnswers, KeyEnvelope) {
  // Both private keys are fixed and the fixture nonce is passed in, which makes the envelope
  // reproducible as text.
  X25519PrivateKey recipient{sequence(0x40)};
  X25519PrivateKey ephemeral{sequence(0x60)};
  EXPECT_EQ(recipient.publicKey().base64url(), "eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpRo");
  auto envelope =
      KeyEnvelope::seal(root, recipient.publicKey(), "agent-1", ephemeral, Sealer::fixtureNonce);
  EXPECT_EQ(envelope.epk, "Z13VdO13iTELPS52gfN5C0ZsdzsVIf7PNld5WDcepS8");
  EXPECT_EQ(envelope.sealed.text, "AariY8tLbrG9GfU864Lhq8jXr8Yy14KK-dnFRqGFMU6NIUA5MFR5RZG082gPt"
                                  "GU7xqQXh0BIFNqZSLkezw");
  // Opening takes the recipient's private key and the same agent id that was given to seal.
  EXPECT_EQ(envelope.open(recipient, "agent-1"), root);
}

} // namespace
} // namespace kestro
