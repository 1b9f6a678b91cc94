/*
 * Exercises sealing and opening from the blob's bytes up to whole records. Each test builds a
 * sealer from a 32-byte key and a nonce source, seals under a context string, then opens with the
 * same inputs or with one of them changed. Random nonces serve the round trips, while fixed or
 * context-derived ones make the output repeatable. Refusals are compared as error values, so a
 * test pins which error is thrown and not merely that one was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/Crypto.hpp"
#include "protocol/Sealer.hpp"

namespace kestro {
namespace {

Bytes keyOf(std::uint8_t fill) { return Bytes(32, fill); }

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Turns the thrown error into a value that EXPECT_EQ can compare. If the text opens after all, the
// failure is recorded and badKey is returned, which no caller expects.
SealingError openFailure(const Sealer &sealer, const Sealed &sealed, std::string_view aad) {
  try {
    sealer.open(sealed, aad);
  } catch (const SealingError &error) {
    return error;
  }
  ADD_FAILURE() << "opened: " << sealed.text;
  return SealingError::badKey();
}

struct Note {
  std::string title;
  std::int64_t count = 0;
  bool operator==(const Note &) const = default;
  Json toJSON() const { return JSONObjectWriter().set("title", title).set("count", count).take(); }
  static Note fromJSON(const JSONReader &in) {
    Note note{in.required<std::string>("title"), in.required<std::int64_t>("count")};
    if (note.count < 0) {
      in.fail("count", "count must be >= 0, got " + std::to_string(note.count));
    }
    return note;
  }
};

TEST(Sealer, EmptyPlaintextGivesTheShortestBlob) {
  Sealer sealer(keyOf(1), Sealer::randomNonce);
  Sealed sealed = sealer.seal(Bytes{}, "ctx");
  // The 29-byte blob encodes without padding: 27 bytes give 36 characters and the last 2 give 3
  // more.
  EXPECT_EQ(sealed.text.size(), 39u);
  auto blob = Base64URL::decode(sealed.text);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 29u);
  EXPECT_EQ((*blob)[0], 0x01);
  EXPECT_TRUE(sealer.open(sealed, "ctx").empty());
}

TEST(Sealer, BlobLayoutIsVersionNonceCiphertextTag) {
  // A constant nonce that ignores the context makes its 12 bytes recognizable inside the blob.
  Sealer sealer(keyOf(1), [](std::string_view) { return Bytes(12, 0xAB); });
  Bytes blob = sealer.sealRaw(Bytes{1, 2, 3}, "ctx");
  ASSERT_EQ(blob.size(), 1u + 12 + 3 + 16);
  EXPECT_EQ(blob[0], 0x01);
  EXPECT_EQ(Bytes(blob.begin() + 1, blob.begin() + 13), Bytes(12, 0xAB));
  EXPECT_EQ(sealer.openRaw(blob, "ctx"), (Bytes{1, 2, 3}));
}

TEST(Sealer, OpeningChecksLengthBeforeVersion) {
  Sealer sealer(keyOf(1), Sealer::randomNonce);
  // One byte below the 29-byte minimum. Its version byte is unsupported too, so getting malformed
  // proves that the length is judged first.
  Bytes short28(28, 0);
  short28[0] = 0x02;
  Bytes version2(29, 0);
  version2[0] = 0x02;
  struct Case {
    const char *name;
    Bytes blob;
    SealingError expected;
  };
  const Case cases[] = {
      {"empty", {}, SealingError::malformed()},
      {"28 bytes starting 0x02", short28, SealingError::malformed()},
      {"29 bytes starting 0x02", version2, SealingError::unsupportedVersion(2)},
      {"29 zero bytes", Bytes(29, 0), SealingError::unsupportedVersion(0)},
  };
  for (const auto &c : cases) {
    try {
      sealer.openRaw(c.blob, "ctx");
      ADD_FAILURE() << c.name;
    } catch (const SealingError &error) {
      EXPECT_EQ(error, c.expected) << c.name << ": " << error.what();
    }
  }
}

TEST(Sealer, AnyChangeOfKeyContextOrByteCannotOpen) {
  Sealer sealer(keyOf(1), Sealer::randomNonce);
  Bytes blob = sealer.sealRaw(Bytes{'h', 'i'}, "task:a:b");
  EXPECT_EQ(openFailure(sealer, sealer.seal(Bytes{'h', 'i'}, "task:a:b"), "task:a:c"),
            SealingError::cannotOpen());
  EXPECT_EQ(openFailure(Sealer(keyOf(2), Sealer::randomNonce), Sealed{Base64URL::encode(blob)},
                        "task:a:b"),
            SealingError::cannotOpen());
  // Every byte after the version: nonce, ciphertext and tag.
  for (std::size_t i = 1; i < blob.size(); ++i) {
    // A fresh copy keeps each change to a single byte. Byte 0 is left out because a changed
    // version is reported as unsupportedVersion instead.
    Bytes flipped = blob;
    flipped[i] ^= 0x40;
    EXPECT_EQ(openFailure(sealer, Sealed{Base64URL::encode(flipped)}, "task:a:b"),
              SealingError::cannotOpen())
        << "byte " << i;
  }
}

TEST(Sealer, SealedTextMustBeBase64URL) {
  Sealer sealer(keyOf(1), Sealer::randomNonce);
  // Lengths 5, 9 and 13 leave one character over, whose 6 bits cannot fill a byte. The last text
  // has a possible length, 11, and fails on its characters.
  for (std::string text : {"AAAAA", "AAAAAAAAA", "AAAAAAAAAAAAA", "not base64!"}) {
    EXPECT_EQ(openFailure(sealer, Sealed{text}, "ctx"), SealingError::malformed()) << text;
  }
  Sealed sealed = sealer.seal(Bytes{1, 2}, "ctx"); // 31 bytes: the text needs one "="
  // 30 bytes give 40 characters and the last one gives 2, so 42 in all; padding to 44 takes two
  // characters.
  ASSERT_EQ(sealed.text.size() % 4, 2u);
  EXPECT_EQ(sealer.open(Sealed{sealed.text + "=="}, "ctx"), (Bytes{1, 2}));
}

TEST(Sealer, NonceSources) {
  Sealer random(keyOf(1), Sealer::randomNonce);
  EXPECT_NE(random.seal(Bytes{1}, "ctx"), random.seal(Bytes{1}, "ctx"));
  Sealer fixture(keyOf(1), Sealer::fixtureNonce);
  // This nonce depends on the context alone, so equal inputs repeat the text exactly.
  EXPECT_EQ(fixture.seal(Bytes{1}, "ctx"), fixture.seal(Bytes{1}, "ctx"));
  EXPECT_NE(fixture.seal(Bytes{1}, "ctx"), fixture.seal(Bytes{1}, "ctx2"));
  Bytes digest = crypto::sha256(crypto::bytesOf("ctx"));
  EXPECT_EQ(Sealer::fixtureNonce("ctx"), Bytes(digest.begin(), digest.begin() + 12));
  EXPECT_EQ(Sealer::randomNonce("").size(), 12u);
}

TEST(Sealer, RefusesBadKeysAndBadNonces) {
  // 31 and 33 sit on either side of the one accepted length, 32.
  for (std::size_t length : {0, 16, 31, 33}) {
    try {
      Sealer(Bytes(length, 1), Sealer::randomNonce);
      ADD_FAILURE() << length;
    } catch (const SealingError &error) {
      EXPECT_EQ(error, SealingError::badKey());
    }
  }
  // A nonce of the wrong length shows up only when sealing, not at construction, and as a
  // CryptoError.
  Sealer shortNonce(keyOf(1), [](std::string_view) { return Bytes(11, 0); });
  EXPECT_THROW(shortNonce.seal(Bytes{1}, "ctx"), crypto::CryptoError);
}

TEST(Sealer, SealsRecordsAsWireJSONAndPassesDecodingErrorsOn) {
  Sealer sealer(keyOf(1), Sealer::fixtureNonce);
  Note note{"a/b", 3};
  Sealed sealed = sealer.sealValue(note, "note");
  // Keys come out sorted, although toJSON sets the title first, and "/" stays unescaped.
  EXPECT_EQ(sealer.open(sealed, "note"), bytes(R"({"count":3,"title":"a/b"})"));
  EXPECT_EQ(sealer.openValue<Note>(sealed, "note"), note);

  // A plaintext that opens but breaks the record's rule fails with the record's own error.
  Sealed broken = sealer.seal(std::string_view(R"({"count":-1,"title":"x"})"), "note");
  try {
    // Decryption and parsing both succeed here; only Note::fromJSON refuses the negative count.
    sealer.openValue<Note>(broken, "note");
    ADD_FAILURE();
  } catch (const DecodingError &error) {
    EXPECT_EQ(error.message(), "count must be >= 0, got -1");
  }
  EXPECT_THROW(sealer.openValue<Note>(sealer.seal(std::string_view("{"), "note"), "note"),
               DecodingError);
}

TEST(Sealer, SealedIsABareJSONString) {
  struct Holder {
    Sealed sealed;
    Json toJSON() const { return JSONObjectWriter().set("sealed", sealed).take(); }
    static Holder fromJSON(const JSONReader &in) { return {in.required<Sealed>("sealed")}; }
  };
  EXPECT_EQ(ProtocolJSON::encode(Holder{Sealed{"AbC-_"}}), R"({"sealed":"AbC-_"})");
  // Decoding takes any string; Base64URL is checked only on opening.
  EXPECT_EQ(ProtocolJSON::decode<Holder>(R"({"sealed":"any text"})").sealed.text, "any text");
  EXPECT_THROW(ProtocolJSON::decode<Holder>(R"({"sealed":{"text":"x"}})"), DecodingError);
}

TEST(Sealer, CopiesSealConcurrently) {
  Sealer sealer(keyOf(5), Sealer::randomNonce);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the sealer, and only the atomic counter is shared.
    threads.emplace_back([sealer, &opened, t] {
      for (int i = 0; i < 200; ++i) {
        std::string aad = "ctx:" + std::to_string(t);
        if (sealer.open(sealer.seal(Bytes{static_cast<std::uint8_t>(i)}, aad), aad) ==
            Bytes{static_cast<std::uint8_t>(i)}) {
          ++opened;
        }
      }
    });
  }
  // Joining comes before the count is read and before the captured counter goes out of scope.
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(opened.load(), 800);
}

} // namespace
} // namespace kestro
