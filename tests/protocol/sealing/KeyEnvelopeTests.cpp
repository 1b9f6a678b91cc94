/*
 * Tests the envelope that carries a pair key to the holder of an X25519 private key. Sealing
 * combines an ephemeral key with the recipient's public key, derives a wrapping key from the
 * shared secret and seals the pair key under a context that names the agent. Opening repeats this
 * from the envelope's epk field, so a wrong private key, agent id or altered byte ends in the same
 * cannotOpen error. The tests change one input at a time and compare the exact SealingError.
 */
#include <gtest/gtest.h>

#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro {
namespace {

// Ignores the context it is given, so two seals with the same keys can be compared for equality.
Bytes fixedNonce(std::string_view) { return Bytes(12, 0x11); }

// Returns the error by value so that callers can compare it. If the envelope opens, the test is
// marked failed and a mismatch error is returned, which none of the callers expects. Exceptions of
// other types pass through.
SealingError openFailure(const KeyEnvelope &envelope, const X25519PrivateKey &key,
                         std::string_view agentId) {
  try {
    envelope.open(key, agentId);
  } catch (const SealingError &error) {
    return error;
  }
  ADD_FAILURE() << "opened";
  return SealingError::mismatch("none");
}

// Members are initialised in the order they are declared, so envelope must stay after the two keys
// it is built from. GoogleTest makes a new fixture for each test, so keys are not shared between
// tests.
struct KeyEnvelopeTest : ::testing::Test {
  PairKey pairKey = PairKey::random();
  X25519PrivateKey offer = X25519PrivateKey::generate();
  KeyEnvelope envelope = KeyEnvelope::seal(pairKey, offer.publicKey(), "agent-1");

  // The envelope with its sealed blob rewritten.
  KeyEnvelope withBlob(const Bytes &blob) const {
    return KeyEnvelope{envelope.epk, Sealed{Base64URL::encode(blob)}};
  }
  Bytes blob() const { return *Base64URL::decode(envelope.sealed.text); }
};

TEST_F(KeyEnvelopeTest, OpensWithTheMatchingKeyAndAgentIdOnly) {
  EXPECT_EQ(envelope.epk.size(), 43u);
  // The blob is 1 version byte, 12 of nonce, 32 of key and 16 of tag, 61 in all. Unpadded
  // base64url turns 60 bytes into 80 characters and the last one into 2.
  EXPECT_EQ(envelope.sealed.text.size(), 82u);
  EXPECT_EQ(envelope.open(offer, "agent-1"), pairKey);
  EXPECT_EQ(openFailure(envelope, offer, "agent-2"), SealingError::cannotOpen());
  EXPECT_EQ(openFailure(envelope, X25519PrivateKey::generate(), "agent-1"),
            SealingError::cannotOpen());
  // Starts at 1 because byte 0 is the version, and changing that gives unsupportedVersion instead.
  for (std::size_t i = 1; i < blob().size(); ++i) {
    Bytes altered = blob();
    altered[i] ^= 0x01;
    EXPECT_EQ(openFailure(withBlob(altered), offer, "agent-1"), SealingError::cannotOpen())
        << "byte " << i;
  }
  // Two envelopes of one key differ (fresh ephemeral key and nonce).
  EXPECT_NE(KeyEnvelope::seal(pairKey, offer.publicKey(), "agent-1"), envelope);
}

TEST_F(KeyEnvelopeTest, SealingIsRepeatableWithFixedInputs) {
  X25519PrivateKey ephemeral = X25519PrivateKey::generate();
  auto first = KeyEnvelope::seal(pairKey, offer.publicKey(), "agent-1", ephemeral, fixedNonce);
  auto second = KeyEnvelope::seal(pairKey, offer.publicKey(), "agent-1", ephemeral, fixedNonce);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.epk, ephemeral.publicKey().base64url());
  // Opening takes no nonce source: the nonce travels in the blob and the ephemeral public key in
  // epk.
  EXPECT_EQ(first.open(offer, "agent-1"), pairKey);
}

TEST_F(KeyEnvelopeTest, EphemeralKeyText) {
  EXPECT_EQ(KeyEnvelope({envelope.epk + "=", envelope.sealed}).open(offer, "agent-1"), pairKey);
  Bytes raw = *Base64URL::decode(envelope.epk);
  Bytes longer = raw;
  longer.push_back(0);
  // The texts fail in different ways: 44 characters that decode to 33 bytes, a character outside
  // the alphabet, and well-formed text for 31 or 33 bytes. Each must be malformed before any key
  // agreement is tried.
  for (std::string epk :
       {envelope.epk + "A", envelope.epk.substr(0, 42) + "*", std::string(),
        Base64URL::encode(Bytes(raw.begin(), raw.end() - 1)), Base64URL::encode(longer)}) {
    EXPECT_EQ(openFailure({epk, envelope.sealed}, offer, "agent-1"), SealingError::malformed())
        << epk;
  }
  // Low-order points give an all-zero secret: refused, never used as a key.
  Bytes one(32, 0);
  one[0] = 1;
  for (const Bytes &point : {Bytes(32, 0), one}) {
    EXPECT_EQ(openFailure({Base64URL::encode(point), envelope.sealed}, offer, "agent-1"),
              SealingError::cannotOpen());
  }
  // The sender's side refuses such a point too, but by throwing from seal.
  EXPECT_THROW(KeyEnvelope::seal(pairKey, *X25519PublicKey::fromRaw(Bytes(32, 0)), "agent-1"),
               SealingError);
}

TEST_F(KeyEnvelopeTest, SealedBlobFailuresPassThrough) {
  Bytes blob28 = blob();
  // The shortest possible blob is 1 + 12 + 16 = 29 bytes, so 28 is one too few.
  blob28.resize(28);
  Bytes version2 = blob();
  version2[0] = 2;
  EXPECT_EQ(openFailure(withBlob(blob28), offer, "agent-1"), SealingError::malformed());
  EXPECT_EQ(openFailure(withBlob(version2), offer, "agent-1"), SealingError::unsupportedVersion(2));
  // One character carries 6 bits, not enough for a byte, so the text itself is malformed.
  EXPECT_EQ(openFailure({envelope.epk, Sealed{"A"}}, offer, "agent-1"), SealingError::malformed());

  // Authenticates, but holds 16 bytes instead of a pair key.
  X25519PrivateKey ephemeral = X25519PrivateKey::generate();
  auto shared = ephemeral.sharedSecret(offer.publicKey());
  // Repeats the envelope's own key derivation by hand. It has to match KeyEnvelope exactly: with
  // any other wrapping key, open would stop at cannotOpen and never reach the length check that
  // gives badKey.
  Bytes wrapping =
      crypto::hkdfSha256(*shared, offer.publicKey().raw(), crypto::bytesOf(KeyEnvelope::info), 32);
  KeyEnvelope shortKey{ephemeral.publicKey().base64url(),
                       Sealer(wrapping, Sealer::randomNonce)
                           .seal(Bytes(16, 7), SealingContext::keyEnvelope("agent-1"))};
  EXPECT_EQ(openFailure(shortKey, offer, "agent-1"), SealingError::badKey());
}

TEST_F(KeyEnvelopeTest, JSONForm) {
  EXPECT_EQ(ProtocolJSON::encode(KeyEnvelope{"E", Sealed{"S"}}), R"({"epk":"E","sealed":"S"})");
  EXPECT_EQ(ProtocolJSON::decode<KeyEnvelope>(ProtocolJSON::encode(envelope)), envelope);
  EXPECT_THROW(ProtocolJSON::decode<KeyEnvelope>(R"({"epk":"E"})"), DecodingError);
  EXPECT_THROW(ProtocolJSON::decode<KeyEnvelope>(R"({"epk":1,"sealed":"S"})"), DecodingError);
  // Decoding checks only that both fields are present and are strings. Whether the text holds a
  // usable blob is decided on opening.
  auto empty = ProtocolJSON::decode<KeyEnvelope>(R"({"epk":"E","sealed":""})");
  EXPECT_EQ(openFailure({envelope.epk, empty.sealed}, offer, "agent-1"), SealingError::malformed());
}

TEST(X25519Key, Base64URLForm) {
  auto key = X25519PrivateKey::generate().publicKey();
  EXPECT_EQ(key.base64url().size(), 43u);
  EXPECT_EQ(X25519PublicKey::fromBase64URL(key.base64url()), key);
  EXPECT_FALSE(X25519PublicKey::fromBase64URL(""));
  // 41 characters leave a remainder of 1 when divided by 4, which no number of bytes encodes to.
  EXPECT_FALSE(X25519PublicKey::fromBase64URL(key.base64url().substr(0, 41)));
  EXPECT_THROW(X25519PrivateKey(Bytes(31, 1)), SealingError);
}

} // namespace
} // namespace kestro
