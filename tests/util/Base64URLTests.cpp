#include <gtest/gtest.h>

#include "util/Base64URL.hpp"

namespace kestro {
namespace {

TEST(Base64URL, EncodesWithTheURLAlphabetAndNoPadding) {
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
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64URL, RefusesWhatIsNotBase64) {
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

} // namespace
} // namespace kestro
