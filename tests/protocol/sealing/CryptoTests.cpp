/*
 * Checks the crypto primitives directly, first against fixed vectors and then for what they
 * refuse. Refusals come in two forms: opening, verifying and key agreement return an empty or
 * false result, while sealing with a bad length or deriving a public key from one throws
 * CryptoError. The later tests cover state that outlives a call: cipher contexts kept per key, and
 * a per-thread buffer of random bytes that must not be replayed after fork.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "protocol/sealing/Crypto.hpp"

namespace kestro::crypto {
namespace {

// Reads two digits at a time, so "0aff" gives 0x0a, 0xff. The bound i + 1 < size leaves out a last
// unpaired digit, and std::stoi throws on a pair that does not start with a digit.
Bytes fromHex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Published test vectors (RFC 4231, RFC 5869, RFC 7748, RFC 8032, FIPS 180-2).
TEST(Crypto, MatchesPublishedVectors) {
  EXPECT_EQ(hex(sha256(bytesOf("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 42 bytes is more than one 32-byte SHA-256 output, so expansion has to run a second round and
  // cut it to 10 bytes.
  EXPECT_EQ(hex(hkdfSha256(Bytes(22, 0x0b), {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  Bytes alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519PublicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = x25519SharedSecret(alice, x25519PublicKey(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides must reach the same secret from the other's public key; this compares the
  // optionals, so an empty result fails too.
  EXPECT_EQ(x25519SharedSecret(bob, x25519PublicKey(alice)), shared);

  Bytes edKey = fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Bytes edSignature =
      fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e"
              "458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519Verify(edKey, Bytes{0x72}, edSignature));
  EXPECT_FALSE(ed25519Verify(edKey, Bytes{0x73}, edSignature));
  edSignature[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(edKey, Bytes{0x72}, edSignature));
  // A key of the wrong length is a failed verification, not an exception.
  EXPECT_FALSE(ed25519Verify(Bytes(31, 1), Bytes{0x72}, edSignature));
}

TEST(Crypto, X25519RefusesLowOrderPeersAndBadLengths) {
  Bytes privateKey = x25519GeneratePrivateKey();
  Bytes zero(32, 0);
  Bytes one(32, 0);
  // Coordinates are little-endian, so this is the point with u = 1. Like u = 0 it has low order,
  // and the shared secret would be all zeros whatever the private key.
  one[0] = 1;
  EXPECT_FALSE(x25519SharedSecret(privateKey, zero));
  EXPECT_FALSE(x25519SharedSecret(privateKey, one));
  EXPECT_FALSE(x25519SharedSecret(privateKey, Bytes(31, 9)));
  // The private key's length is checked as well as the peer's, again with an empty result; only
  // deriving a public key throws.
  EXPECT_FALSE(x25519SharedSecret(Bytes(33, 9), x25519PublicKey(privateKey)));
  EXPECT_THROW(x25519PublicKey(Bytes(31, 9)), CryptoError);
}

TEST(Crypto, AesGcmAuthenticatesEverythingItCovers) {
  Bytes key(32, 7);
  Bytes nonce(12, 3);
  Bytes box = aes256GcmSeal(key, nonce, bytesOf("ctx"), bytesOf("secret"));
  // GCM does not pad: 6 bytes of text stay 6 bytes, with the tag after them. The views below point
  // into box, so it must stay alive and unchanged while they are used.
  ASSERT_EQ(box.size(), 6 + aesGcmTagLength);
  auto ciphertext = ByteView(box).first(6);
  auto tag = ByteView(box).last(16);
  EXPECT_EQ(aes256GcmOpen(key, nonce, bytesOf("ctx"), ciphertext, tag),
            (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_FALSE(aes256GcmOpen(key, nonce, bytesOf("ctX"), ciphertext, tag));
  EXPECT_FALSE(aes256GcmOpen(Bytes(32, 8), nonce, bytesOf("ctx"), ciphertext, tag));
  // The 15 bytes are right but one is missing. A shortened tag must not pass, since each byte
  // dropped makes a forged one easier to hit.
  EXPECT_FALSE(aes256GcmOpen(key, nonce, bytesOf("ctx"), ciphertext, tag.first(15)));

  EXPECT_THROW(aes256GcmSeal(key, Bytes(11, 0), {}, {}), CryptoError);
  // 16 bytes is a valid AES key length, but not for AES-256.
  EXPECT_THROW(aes256GcmSeal(Bytes(16, 0), nonce, {}, {}), CryptoError);
}

// Contexts are kept per key; more keys than are kept, used in turn and after failures, must each
// still seal and open exactly as the first time.
TEST(Crypto, AesGcmKeepsManyKeysApart) {
  // One fixed nonce makes sealing repeatable, so the boxes made here can be compared byte for byte
  // with later ones.
  const Bytes nonce(12, 5);
  std::vector<Bytes> keys;
  std::vector<Bytes> boxes;
  for (std::uint8_t k = 0; k < 12; ++k) {
    keys.emplace_back(32, k);
    boxes.push_back(aes256GcmSeal(keys.back(), nonce, bytesOf("aad"), bytesOf("text")));
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // The middle round walks the keys backwards, 11 down to 0, so the keys used last in round 0
      // come first. This changes which contexts are still kept when a key comes up again.
      const std::size_t i = round == 1 ? keys.size() - 1 - k : k;
      ByteView box(boxes[i]);
      // A failed open with another key, then with a wrong tag, leaves nothing behind.
      EXPECT_FALSE(aes256GcmOpen(keys[(i + 1) % keys.size()], nonce, bytesOf("aad"), box.first(4),
                                 box.last(16)));
      Bytes badTag(box.last(16).begin(), box.last(16).end());
      badTag[0] ^= 1;
      EXPECT_FALSE(aes256GcmOpen(keys[i], nonce, bytesOf("aad"), box.first(4), badTag));
      EXPECT_EQ(aes256GcmOpen(keys[i], nonce, bytesOf("aad"), box.first(4), box.last(16)),
                (Bytes{'t', 'e', 'x', 't'}));
      // Sealing right after two failed opens and a good one must give the first box again, so no
      // nonce, context or tag state may carry over.
      EXPECT_EQ(aes256GcmSeal(keys[i], nonce, bytesOf("aad"), bytesOf("text")), boxes[i]);
    }
  }
}

TEST(Crypto, PublicRandomBytesAreNeverSharedWithAForkedChild) {
  Bytes first(12);
  publicRandomBytes(first); // fills this thread's buffer
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // The fork comes after the first draw, so the child inherits a copy of whatever the buffer still
  // holds.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes mine(12);
    publicRandomBytes(mine);
    // _exit ends the child without running exit handlers or flushing copied stdio buffers, so it
    // cannot repeat the test program's output.
    _exit(write(pipeEnds[1], mine.data(), mine.size()) == 12 ? 0 : 1);
  }
  Bytes parent(12);
  // Parent and child each make their first draw since the fork. If both went on from the same
  // buffer position, they would get the same 12 bytes.
  publicRandomBytes(parent);
  Bytes fromChild(12);
  EXPECT_EQ(read(pipeEnds[0], fromChild.data(), fromChild.size()), 12);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_NE(parent, fromChild);
  EXPECT_NE(first, parent);
}

TEST(Crypto, RandomBytesDiffer) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_NE(randomBytes(16), randomBytes(16));
  EXPECT_TRUE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 3}));
  // Different lengths compare unequal, even when the shorter one is a prefix.
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1}));
}

} // namespace
} // namespace kestro::crypto
