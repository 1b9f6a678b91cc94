/*
 * Tests the 32-byte root key, the keys and ids derived from it, and the context texts that seals
 * are bound to. The root key is not used for sealing here directly: a Sealer takes a pair key with
 * a purpose, so a seal made for one purpose does not open for another. Context texts add a second
 * separation, by kind of record and by id, within one purpose. The exact context texts matter,
 * since sealing and opening must build the same bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro {
namespace {

TEST(PairKey, NeedsExactly32Bytes) {
  for (std::size_t length : {0, 31, 33}) {
    try {
      // The constructor throws badKey for a wrong length, while fromBase64URL below returns an
      // empty result for the same problem.
      PairKey key{Bytes(length, 1)};
      ADD_FAILURE() << length;
    } catch (const SealingError &error) {
      EXPECT_EQ(error, SealingError::badKey());
    }
  }
  PairKey key = PairKey::random();
  EXPECT_EQ(key.base64url().size(), 43u);
  EXPECT_EQ(PairKey::fromBase64URL(key.base64url()), key);
  // Padding is accepted on input, though base64url() writes none.
  EXPECT_EQ(PairKey::fromBase64URL(key.base64url() + "="), key);
  EXPECT_FALSE(PairKey::fromBase64URL(Base64URL::encode(Bytes(31, 1))));
  EXPECT_FALSE(PairKey::fromBase64URL(Base64URL::encode(Bytes(33, 1))));
  EXPECT_FALSE(PairKey::fromBase64URL(key.base64url() + "A"));         // 44 % 4 == 0 but 33 bytes
  EXPECT_FALSE(PairKey::fromBase64URL(key.base64url().substr(0, 41))); // length % 4 == 1
  EXPECT_NE(PairKey::random(), key);
}

TEST(PairKey, DerivesOneStableKeyPerPurpose) {
  PairKey key = PairKey::random();
  std::set<Bytes> keys;
  for (auto purpose : allCases<PairKey::Purpose>()) {
    EXPECT_EQ(key.derived(purpose), key.derived(purpose));
    EXPECT_EQ(key.derived(purpose).size(), 32u);
    // The set drops duplicates, so two purposes that shared a key would make it smaller.
    keys.insert(key.derived(purpose));
  }
  // One entry for each purpose; adding a purpose to the enum means raising this number.
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(fromWire<PairKey::Purpose>("kestro/v1/remote-control"),
            PairKey::Purpose::remoteControl);
  EXPECT_FALSE(fromWire<PairKey::Purpose>("kestro/v1/Content"));

  Sealer content(key, PairKey::Purpose::content, Sealer::randomNonce);
  Sealer notify(key, PairKey::Purpose::notify, Sealer::randomNonce);
  // Both sealers use the same root key and the same context, so only the purpose can make the
  // second open fail.
  Sealed sealed = content.seal(Bytes{1}, "notify:a:t");
  EXPECT_EQ(content.open(sealed, "notify:a:t"), Bytes{1});
  try {
    notify.open(sealed, "notify:a:t");
    ADD_FAILURE();
  } catch (const SealingError &error) {
    EXPECT_EQ(error, SealingError::cannotOpen());
  }
}

TEST(PairKey, FingerprintIsTheDigestPrefixInLowerCase) {
  // Twenty random keys make it likely that some digest bytes are below 0x10 or contain letters,
  // where a lost leading zero or an upper-case digit would show.
  for (int i = 0; i < 20; ++i) {
    PairKey key = PairKey::random();
    std::string fingerprint = key.fingerprint();
    // 8 hex digits are the first 4 bytes of the digest.
    EXPECT_EQ(fingerprint, crypto::hex(crypto::sha256(key.root())).substr(0, 8));
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(PairKey, ArtifactIdIsKeyedAndContentDerived) {
  PairKey a = PairKey::random();
  PairKey b = PairKey::random();
  std::string id = a.artifactId(crypto::bytesOf("hello"));
  // 22 characters is the length of 16 bytes in unpadded base64url: 15 bytes give 20 characters and
  // the last gives 2.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id, a.artifactId(crypto::bytesOf("hello")));
  EXPECT_NE(id, a.artifactId(crypto::bytesOf("hellO")));
  EXPECT_NE(id, b.artifactId(crypto::bytesOf("hello")));
}

TEST(SealingContext, BuildsEveryTextWithoutEscaping) {
  namespace C = SealingContext;
  // Ids are joined with ":" exactly as given, so the colon inside "claude:b" stays as it is.
  // Numbers are written in signed decimal; the smallest int64 is included because negating it to
  // print its digits would overflow.
  const std::pair<std::string, std::string> cases[] = {
      {C::agent("a"), "agent:a"},
      {C::task("a", "claude:b"), "task:a:claude:b"},
      {C::projects("a"), "projects:a"},
      {C::messages("a", "t"), "messages:a:t"},
      {C::result("c"), "result:c"},
      {C::notify("a", "t"), "notify:a:t"},
      {C::command("a", "c"), "command:a:c"},
      {C::artifact("a", "x"), "artifact:a:x"},
      {C::keyEnvelope("a"), "key-envelope:a"},
      {C::remoteControl("a"), "rc:a"},
      {C::remoteControlResponse("a", "ch", -5), "rc:a:res:ch:-5"},
      {C::remoteControlResponse("a", "ch", std::numeric_limits<std::int64_t>::min()),
       "rc:a:res:ch:-9223372036854775808"},
      {C::remoteControlPacket("a", "ch", 7, 0), "rc:a:res:ch:7:0"},
      {C::terminal("a", "s", "cn", "sn", "m2c"), "rc:a:term:s:cn:sn:m2c"},
      {C::terminalHello("a", "s", "cn"), "rc:a:term:s:cn:hello"},
      {std::string(C::clientName), "client"},
  };
  for (const auto &[built, expected] : cases) {
    EXPECT_EQ(built, expected);
  }
  // 4 for "task", 1 for ":", 1 for "a", 1 for ":" and 8 for "claude:b".
  EXPECT_EQ(C::task("a", "claude:b").size(), 15u);
}

TEST(SealingContext, BindsTheSealToItsIds) {
  Sealer sealer(PairKey::random(), PairKey::Purpose::content, Sealer::randomNonce);
  Sealed sealed = sealer.seal(Bytes{9}, SealingContext::task("a", "t1"));
  EXPECT_THROW(sealer.open(sealed, SealingContext::task("a", "t2")), SealingError);
  // The ids are the same and only the kind of record differs, so the prefix is bound as well.
  EXPECT_THROW(sealer.open(sealed, SealingContext::messages("a", "t1")), SealingError);
  // Opening with the right context comes last, showing that the two refusals were due to the
  // context and did not disturb the sealer.
  EXPECT_EQ(sealer.open(sealed, SealingContext::task("a", "t1")), Bytes{9});
}

} // namespace
} // namespace kestro
