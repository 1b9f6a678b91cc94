/*
 * Tests sealing of bytes and JSON records into a text that opens only with the same key and
 * context. Data goes from record to JSON, then to a blob of version, nonce, ciphertext and tag,
 * then to base64url; opening goes back the same way, and each stage has its own error. The nonce
 * comes from a function given to the Sealer, which lets the tests choose between fresh and
 * repeatable seals. The text form is processed in slices, so the last tests hold it to the plain
 * path of handling the whole blob at once, in results and in errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/Sealer.hpp"

namespace kestro {
namespace {

Bytes keyOf(std::uint8_t fill) { return Bytes(32, fill); }

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives back the error for comparison. When the text opens, the test is marked failed and badKey
// is returned, which no caller in these tests expects.
SealingError openFailure(const Sealer &sealer, const Sealed &sealed, std::string_view aad) {
  try {
    sealer.open(sealed, aad);
  } catch (const SealingError &error) {
    return error;
  }
  ADD_FAILURE() << "opened: " << sealed.text;
  return SealingError::badKey();
}

// A record with a rule of its own. The rule is checked only in fromJSON, so a Note with a negative
// count can still be built and sealed, which the tests use to get content that opens but does not
// read.
struct Note {
  std::string title;
  std::int64_t count = 0;
  bool operator==(const Note &) const = default;
  Json toJSON() const { return JSONObjectWriter().set("title", title).set("count", count).take(); }
  static Note fromJSON(const JSONReader &in) {
    // Braced initialisers run left to right, so title is read before count and a problem with it
    // is reported first.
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
  // 29 bytes are 1 version byte, 12 of nonce, no ciphertext and 16 of tag. In unpadded base64url,
  // 27 of them take 36 characters and the last 2 take 3.
  EXPECT_EQ(sealed.text.size(), 39u);
  auto blob = Base64URL::decode(sealed.text);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 29u);
  EXPECT_EQ((*blob)[0], 0x01);
  EXPECT_TRUE(sealer.open(sealed, "ctx").empty());
}

TEST(Sealer, BlobLayoutIsVersionNonceCiphertextTag) {
  // A constant nonce makes its place in the blob visible: bytes 1 to 12.
  Sealer sealer(keyOf(1), [](std::string_view) { return Bytes(12, 0xAB); });
  Bytes blob = sealer.sealRaw(Bytes{1, 2, 3}, "ctx");
  ASSERT_EQ(blob.size(), 1u + 12 + 3 + 16);
  EXPECT_EQ(blob[0], 0x01);
  EXPECT_EQ(Bytes(blob.begin() + 1, blob.begin() + 13), Bytes(12, 0xAB));
  EXPECT_EQ(sealer.openRaw(blob, "ctx"), (Bytes{1, 2, 3}));
}

TEST(Sealer, OpeningChecksLengthBeforeVersion) {
  Sealer sealer(keyOf(1), Sealer::randomNonce);
  Bytes short28(28, 0);
  short28[0] = 0x02;
  Bytes version2(29, 0);
  version2[0] = 0x02;
  struct Case {
    const char *name;
    Bytes blob;
    SealingError expected;
  };
  // The second case has both faults, too short and an unknown version, and must report the length.
  // From 29 bytes on, the version is looked at before anything is decrypted, and the error carries
  // the number that was found.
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
    Bytes flipped = blob;
    // Flips a single bit, so the smallest change at each position is enough to stop the blob from
    // opening.
    flipped[i] ^= 0x40;
    EXPECT_EQ(openFailure(sealer, Sealed{Base64URL::encode(flipped)}, "task:a:b"),
              SealingError::cannotOpen())
        << "byte " << i;
  }
}

TEST(Sealer, SealedTextMustBeBase64URL) {
  Sealer sealer(keyOf(1), Sealer::randomNonce);
  // The first three texts have lengths such as 5, with a remainder of 1 when divided by 4, which
  // no blob encodes to. The last has characters outside the alphabet.
  for (std::string text : {"AAAAA", "AAAAAAAAA", "AAAAAAAAAAAAA", "not base64!"}) {
    EXPECT_EQ(openFailure(sealer, Sealed{text}, "ctx"), SealingError::malformed()) << text;
  }
  Sealed sealed = sealer.seal(Bytes{1, 2}, "ctx"); // 31 bytes: the text needs one "="
  // 31 bytes give 42 characters, 40 for the first 30 bytes and 2 for the last, so two "=" complete
  // the group of four. Text with that padding must open like text without it.
  ASSERT_EQ(sealed.text.size() % 4, 2u);
  EXPECT_EQ(sealer.open(Sealed{sealed.text + "=="}, "ctx"), (Bytes{1, 2}));
}

TEST(Sealer, NonceSources) {
  Sealer random(keyOf(1), Sealer::randomNonce);
  EXPECT_NE(random.seal(Bytes{1}, "ctx"), random.seal(Bytes{1}, "ctx"));
  Sealer fixture(keyOf(1), Sealer::fixtureNonce);
  EXPECT_EQ(fixture.seal(Bytes{1}, "ctx"), fixture.seal(Bytes{1}, "ctx"));
  // The fixture nonce depends only on the context, so a new context changes the nonce as well as
  // the tag.
  EXPECT_NE(fixture.seal(Bytes{1}, "ctx"), fixture.seal(Bytes{1}, "ctx2"));
  Bytes digest = crypto::sha256(crypto::bytesOf("ctx"));
  // The fixture nonce is the first 12 bytes of the context's SHA-256.
  EXPECT_EQ(Sealer::fixtureNonce("ctx"), Bytes(digest.begin(), digest.begin() + 12));
  EXPECT_EQ(Sealer::randomNonce("").size(), 12u);
}

TEST(Sealer, RefusesBadKeysAndBadNonces) {
  // 16 is a valid AES key length elsewhere, but a Sealer takes only 32 bytes. The check is made on
  // construction, before any data is sealed.
  for (std::size_t length : {0, 16, 31, 33}) {
    try {
      Sealer(Bytes(length, 1), Sealer::randomNonce);
      ADD_FAILURE() << length;
    } catch (const SealingError &error) {
      EXPECT_EQ(error, SealingError::badKey());
    }
  }
  // The nonce source is called only when sealing, so construction succeeds and the wrong length
  // shows up at the first seal, as a CryptoError rather than a SealingError.
  Sealer shortNonce(keyOf(1), [](std::string_view) { return Bytes(11, 0); });
  EXPECT_THROW(shortNonce.seal(Bytes{1}, "ctx"), crypto::CryptoError);
}

TEST(Sealer, SealsRecordsAsWireJSONAndPassesDecodingErrorsOn) {
  Sealer sealer(keyOf(1), Sealer::fixtureNonce);
  Note note{"a/b", 3};
  Sealed sealed = sealer.sealValue(note, "note");
  // The exact bytes are compared: keys in sorted order whatever order toJSON sets them in, no
  // spaces, and "/" not escaped.
  EXPECT_EQ(sealer.open(sealed, "note"), bytes(R"({"count":3,"title":"a/b"})"));
  EXPECT_EQ(sealer.openValue<Note>(sealed, "note"), note);

  // A plaintext that opens but breaks the record's rule fails with the record's own error.
  Sealed broken = sealer.seal(std::string_view(R"({"count":-1,"title":"x"})"), "note");
  try {
    sealer.openValue<Note>(broken, "note");
    ADD_FAILURE();
  } catch (const DecodingError &error) {
    EXPECT_EQ(error.message(), "count must be >= 0, got -1");
  }
  // Half a JSON object authenticates like any other bytes, so the failure comes from the JSON
  // reader.
  EXPECT_THROW(sealer.openValue<Note>(sealer.seal(std::string_view("{"), "note"), "note"),
               DecodingError);
}

TEST(Sealer, OpeningIfItOpensGivesNothingForWhatDoesNotOpenAndStillRefusesBadContent) {
  Sealer sealer(keyOf(1), Sealer::randomNonce);
  const Note note{"hello", 3};
  const Sealed sealed = sealer.sealValue(note, "note");
  EXPECT_EQ(sealer.openValueIfItOpens<Note>(sealed, "note"), note);
  // Large enough that the text form takes several slices, on success here and under a wrong key
  // below.
  const std::string large(100 * 1024, 'x');
  EXPECT_EQ(sealer.openValueIfItOpens<Note>(sealer.sealValue(Note{large, 1}, "note"), "note"),
            (Note{large, 1}));

  Bytes tampered = *Base64URL::decode(sealed.text);
  // The last byte belongs to the tag.
  tampered.back() ^= 1;
  Bytes version2 = *Base64URL::decode(sealed.text);
  version2[0] = 0x02;
  // Each of these would make open throw a SealingError, for different reasons: failed
  // authentication, version, length or alphabet. Here they all have to come out as an empty result
  // without an exception.
  const struct {
    const char *name;
    Sealed sealed;
    const char *aad;
  } cases[] = {
      {"another key", Sealer(keyOf(2), Sealer::randomNonce).sealValue(note, "note"), "note"},
      {"another context", sealed, "other"},
      {"a changed tag", Sealed{Base64URL::encode(tampered)}, "note"},
      {"another version", Sealed{Base64URL::encode(version2)}, "note"},
      {"too short", Sealed{Base64URL::encode(Bytes(28, 1))}, "note"},
      {"not base64url", Sealed{"*not*base64*"}, "note"},
      {"large under another key",
       Sealer(keyOf(2), Sealer::randomNonce).sealValue(Note{large, 1}, "note"), "note"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the macro so that the result can still be checked after EXPECT_NO_THROW has
    // run the call.
    std::optional<Note> opened;
    EXPECT_NO_THROW(opened = sealer.openValueIfItOpens<Note>(c.sealed, c.aad));
    EXPECT_FALSE(opened);
  }
  // Content that opens but does not read is no failure to open.
  EXPECT_THROW(sealer.openValueIfItOpens<Note>(sealer.sealValue(Note{"x", -1}, "note"), "note"),
               DecodingError);
}

TEST(Sealer, SealedIsABareJSONString) {
  struct Holder {
    Sealed sealed;
    Json toJSON() const { return JSONObjectWriter().set("sealed", sealed).take(); }
    static Holder fromJSON(const JSONReader &in) { return {in.required<Sealed>("sealed")}; }
  };
  EXPECT_EQ(ProtocolJSON::encode(Holder{Sealed{"AbC-_"}}), R"({"sealed":"AbC-_"})");
  // Reading a Sealed takes any string without decoding it; bad base64url is reported only on
  // opening.
  EXPECT_EQ(ProtocolJSON::decode<Holder>(R"({"sealed":"any text"})").sealed.text, "any text");
  EXPECT_THROW(ProtocolJSON::decode<Holder>(R"({"sealed":{"text":"x"}})"), DecodingError);
}

TEST(Sealer, CopiesSealConcurrently) {
  Sealer sealer(keyOf(5), Sealer::randomNonce);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The sealer is captured by value, so each thread works on its own copy. The counter is shared
    // by reference and is therefore atomic, and t is copied because the loop goes on changing it.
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
  for (auto &thread : threads) {
    // All threads must have finished before the counter is read and before opened goes out of
    // scope.
    thread.join();
  }
  // 4 threads with 200 round trips each.
  EXPECT_EQ(opened.load(), 800);
}

// The text form is sealed and opened in slices; these sizes put the cipher's pieces, the
// decoder's slices and the tag on either side of each other's edges.
TEST(Sealer, TextFormEqualsTheBlobFormAtEverySize) {
  const Sealer sealer(keyOf(3), Sealer::fixtureNonce);
  // Sizes 0 to 5 cover every remainder of 3, the base64 group size. The others lie on and around
  // 12288, a multiple of 3 that encodes to 16384 characters, and well past it.
  std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 5, 12287, 12288, 12289, 40000};
  for (std::size_t n = 12280; n <= 12296; ++n) {
    sizes.push_back(n); // the tag across the end of the first slice
  }
  for (std::size_t size : sizes) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
      // Gives 7, 138, 13 and so on. As 131 is odd, the values repeat only after 256 bytes, so data
      // shifted by a few bytes at a slice edge does not compare equal.
      data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    const Sealed sealed = sealer.seal(data, "ctx");
    // The two seals can be equal only because the fixture nonce is the same for the same context.
    EXPECT_EQ(sealed.text, Base64URL::encode(sealer.sealRaw(data, "ctx"))) << size;
    EXPECT_EQ(sealer.open(sealed, "ctx"), data) << size;
  }
}

// What opening a text must report: decoding the whole text first, then opening the blob.
std::optional<SealingError> referenceFailure(const Sealer &sealer, const std::string &text) {
  // The whole text is decoded before the blob is looked at, so a bad character anywhere outranks a
  // wrong version or tag. An empty result means that the text opens.
  auto blob = Base64URL::decode(text);
  if (!blob) {
    return SealingError::malformed();
  }
  try {
    sealer.openRaw(*blob, "ctx");
  } catch (const SealingError &error) {
    return error;
  }
  return std::nullopt;
}

TEST(Sealer, TextOpeningFailsAsDecodingThenOpening) {
  const Sealer sealer(keyOf(4), Sealer::fixtureNonce);
  // The blob has 30029 bytes and its text 40039 characters, enough for the later cases to put
  // their change beyond the first slice.
  const Bytes blob = sealer.sealRaw(Bytes(30000, 0x5A), "ctx");
  const std::string text = Base64URL::encode(blob);
  auto withByte = [&](std::size_t at, std::uint8_t value) {
    Bytes changed = blob;
    changed[at] = value;
    return Base64URL::encode(changed);
  };
  auto withCharacter = [](std::string changed, std::size_t at, char c) {
    changed[at] = c;
    return changed;
  };
  // No expected error is written here, since referenceFailure works it out. The hard case has an
  // unknown version in the first byte and a bad character at 30000: the version is seen first, yet
  // the text must be reported as malformed. One more character makes 40040, a complete length, so
  // that text decodes to one byte too many and fails on authentication instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"valid", text},
      {"bad character at the end", withCharacter(text, text.size() - 1, '*')},
      {"bad character in a later slice", withCharacter(text, 20000, ' ')},
      {"bad character and an unknown version", withCharacter(withByte(0, 2), 30000, '.')},
      {"unknown version", withByte(0, 2)},
      {"changed nonce", withByte(5, blob[5] ^ 1)},
      {"changed ciphertext in a later slice", withByte(20000, blob[20000] ^ 1)},
      {"changed tag", withByte(blob.size() - 1, blob.back() ^ 1)},
      {"28 bytes", Base64URL::encode(Bytes(blob.begin(), blob.begin() + 28))},
      {"29 bytes", Base64URL::encode(Bytes(blob.begin(), blob.begin() + 29))},
      {"one more character", text + "A"},
      {"three padding characters", text + "==="},
  };
  for (const auto &[name, sealedText] : cases) {
    const auto expected = referenceFailure(sealer, sealedText);
    try {
      EXPECT_EQ(sealer.open(Sealed{sealedText}, "ctx"), Bytes(30000, 0x5A)) << name;
      // Reached only when open did not throw, so the reference must have found no error either.
      // The catch block covers the other direction, and its ASSERT_TRUE guards the dereference
      // after it.
      EXPECT_FALSE(expected) << name;
    } catch (const SealingError &error) {
      ASSERT_TRUE(expected) << name << ": " << error.what();
      EXPECT_EQ(error, *expected) << name << ": " << error.what();
    }
  }
}

} // namespace
} // namespace kestro
