/*
 * Checks a Base64 encoder that writes the URL alphabet without padding, and a decoder that also
 * takes the standard alphabet and padding. Fixed examples pin exact texts and refusals, and a
 * slower decoder written here judges the real one on random and on long texts. The last test feeds
 * an encoder in pieces and decodes slice by slice, expecting the same results as for whole texts.
 */
#include <gtest/gtest.h>

#include <random>

#include "util/Base64URL.hpp"

namespace kestro {
namespace {

TEST(Base64URL, EncodesWithTheURLAlphabetAndNoPadding) {
  // The 24 bits regroup as 62, 63, 62, 63, the two values whose characters differ between the URL
  // and the standard alphabet.
  EXPECT_EQ(Base64URL::encode(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
  EXPECT_EQ(Base64URL::encode(Bytes{0x00}), "AA");
  EXPECT_EQ(Base64URL::encode(Bytes{0x00, 0x01}), "AAE");
  EXPECT_EQ(Base64URL::encode(Bytes{}), "");
  EXPECT_EQ(Base64URL::encode(std::string_view("hello")), "aGVsbG8");
}

TEST(Base64URL, DecodesBothAlphabetsWithOrWithoutPadding) {
  struct Case {
    std::string_view text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"-_-_", {0xFB, 0xFF, 0xBF}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
      {"AA", {0x00}},
      {"AA==", {0x00}},
      {"AA=", {0x00}},
      {"AAE", {0x00, 0x01}},
      {"AAE=", {0x00, 0x01}},
      {"", {}},
      {"aGVsbG8", {'h', 'e', 'l', 'l', 'o'}},
  };
  for (const auto &c : cases) {
    auto decoded = Base64URL::decode(c.text);
    // Ends the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64URL, RefusesWhatIsNotBase64) {
  // Lengths 1, 5 and 9 leave a single character over, whose six bits cannot make a byte. Padding
  // is refused before the end, as in "=AAA" and "AA=A", and beyond two characters, as in "A===".
  for (std::string_view text : {"A", "AAAAA", "AAAAAAAAA", "AA AA", "AA\n", "AA*A",
                                "A===", "AAE==", "=AAA", "AA=A", "===="}) {
    EXPECT_FALSE(Base64URL::decode(text)) << text;
  }
}

TEST(Base64URL, RoundTripsEveryLength) {
  Bytes bytes;
  for (int length = 0; length < 70; ++length) {
    auto text = Base64URL::encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(Base64URL::decode(text), bytes);
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 251));
  }
}

// The decoder as a plain bit accumulator, one character at a time, with the same padding rule.
std::optional<Bytes> referenceDecode(std::string_view text) {
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  // Padding that was left out counts together with padding that was written: "AA=" has one of each
  // and passes, while "A=" has two left out and one written, three in all, and is refused below.
  std::size_t restored = text.size() % 4 == 0 ? 0 : 4 - text.size() % 4;
  std::size_t written = 0;
  while (written < text.size() && text[text.size() - 1 - written] == '=') {
    ++written;
  }
  if (written + restored > 2) {
    return std::nullopt;
  }
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Bytes out;
  // Never cleared: old bits shift out at the top of the unsigned word, and at most its low 12 bits
  // are still needed. For "AAE" the second character completes byte 0 and leaves 4 bits, the third
  // completes byte 1 and leaves 2.
  std::uint32_t word = 0;
  int bits = 0;
  for (char c : text.substr(0, text.size() - written)) {
    std::size_t value = c == '+' ? 62 : c == '/' ? 63 : alphabet.find(c);
    if (value == std::string_view::npos) {
      return std::nullopt;
    }
    word = (word << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((word >> bits) & 0xFF));
    }
  }
  // Leftover bits are dropped whatever their value, so "AB" gives the same zero byte as "AA".
  return out;
}

TEST(Base64URL, DecodesAsTheCharacterByCharacterReference) {
  // The first eight characters are valid in one alphabet or the other, and the more frequent pick
  // below draws from these alone.
  const std::string_view characters = "AQgw_-+/z9= *\n";
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 14, ' ');
    for (auto &c : text) {
      // Mostly valid characters, so that most texts get past the first bad one.
      c = random() % 8 == 0 ? characters[random() % characters.size()] : characters[random() % 8];
    }
    EXPECT_EQ(Base64URL::decode(text), referenceDecode(text)) << text;
  }
}

// Long enough for the wide decoding steps: every byte value at every position of the text.
TEST(Base64URL, DecodesEveryCharacterOfLongTextsAsTheReference) {
  std::string valid;
  // 7 and 10 share no factor, so the index runs through all ten characters before repeating. 96
  // characters are 24 whole groups, so the text needs no padding.
  for (int i = 0; i < 96; ++i) {
    valid += "Az09-_pPoO"[i * 7 % 10];
  }
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string text = valid;
      text[at] = static_cast<char>(c);
      // A '=' put in the last place is proper padding, so that text still decodes, to 71 bytes
      // instead of 72.
      ASSERT_EQ(Base64URL::decode(text), referenceDecode(text)) << "byte " << c << " at " << at;
    }
  }
}

TEST(Base64URL, PiecesAndSlicesGiveTheWholeTextsCodes) {
  Bytes bytes;
  for (int length = 0; length < 40; ++length) {
    const std::string whole = Base64URL::encode(bytes);
    // Every split of the bytes into three pieces, empty pieces included.
    for (int first = 0; first <= length; ++first) {
      for (int second = first; second <= length; ++second) {
        // The encoder writes into this buffer, so it needs its full size beforehand. A '?' left in
        // it shows a character that was not written.
        std::string text(Base64URL::encodedLength(bytes.size()), '?');
        Base64URL::Encoder encoder(text.data());
        const std::span<const std::uint8_t> all(bytes);
        encoder.add(all.subspan(0, first));
        encoder.add(all.subspan(first, second - first));
        encoder.add(all.subspan(second));
        encoder.finish();
        EXPECT_EQ(text, whole) << length << " split at " << first << ", " << second;
      }
    }
    // Decoded in slices of every whole number of groups.
    for (const std::string &padded :
         {whole, whole + std::string((4 - whole.size() % 4) % 4, '=')}) {
      const auto body = Base64URL::body(padded);
      ASSERT_TRUE(body) << padded;
      for (std::size_t step = 4; step <= 16; step += 4) {
        Bytes decoded(Base64URL::decodedLength(*body));
        for (std::size_t at = 0; at < body->size(); at += step) {
          // Four characters make three bytes, so the slice at character 8 writes from byte 6.
          // Steps are multiples of four to keep each slice on a group boundary.
          ASSERT_TRUE(Base64URL::decodeSlice(body->substr(at, step), decoded.data() + at / 4 * 3));
        }
        EXPECT_EQ(decoded, bytes) << padded << " in slices of " << step;
      }
    }
    bytes.push_back(static_cast<std::uint8_t>(length * 53 + 17));
  }
  EXPECT_FALSE(Base64URL::body("AAAAA"));
  EXPECT_FALSE(Base64URL::body("AA==="));
  std::uint8_t out[3];
  EXPECT_FALSE(Base64URL::decodeSlice("AB*D", out));
}

} // namespace
} // namespace kestro
