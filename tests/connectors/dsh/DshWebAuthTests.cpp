// The browser-session key read from the harness's credentials file, strict base64url, and the
// signed cookie of the harness web service.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/dsh/DshWebAuth.hpp"
#include "support/TempDir.hpp"

namespace kestro::dsh {
namespace {

// The key 00 01 02 … 1f and its text form.
DshBrowserSecret sampleKey() {
  DshBrowserSecret key;
  for (int i = 0; i < 32; ++i) {
    key.push_back(static_cast<std::uint8_t>(i));
  }
  return key;
}
const std::string sampleText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(DshWebCookie, ReproducesTheSignedHeaderByteForByte) {
  const WallTime now{std::chrono::seconds(1'700'000'000)};
  const std::string header = DshWebCookie::header(sampleKey(), "127.0.0.1:4000", now);
  // The body is the base64url of
  // {"version":1,"authority":"127.0.0.1:4000","issuedAt":1699999995000,"expiresAt":1700003595000}
  EXPECT_EQ(header, "dsh-auth-0lBGaX5_JOCQ2Vd-IQN3wHD5JWnhgIzn2WKFfjgN0vk="
                    "v1.eyJ2ZXJzaW9uIjoxLCJhdXRob3JpdHkiOiIxMjcuMC4wLjE6NDAwMCIsImlzc3VlZEF0Ij"
                    "oxNjk5OTk5OTk1MDAwLCJleHBpcmVzQXQiOjE3MDAwMDM1OTUwMDB9"
                    ".IVUlKBw3ky2vt4kgWkggC-YsrCFXTcMatAzH-0FgYrg");
  // Another moment: same name, other body and signature.
  const std::string later =
      DshWebCookie::header(sampleKey(), "127.0.0.1:4000", now + std::chrono::seconds(1));
  const auto name = DshWebCookie::name("127.0.0.1:4000");
  EXPECT_EQ(name.size(), 52u);
  EXPECT_TRUE(later.starts_with(name + "=v1."));
  EXPECT_NE(later, header);
  EXPECT_NE(DshWebCookie::name("127.0.0.1:4001"), name);
}

TEST(DshBase64URL, DecodesOnlyCanonicalUnpaddedText) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"QQ", std::vector<std::uint8_t>{'A'}},
      {"QQ==", std::nullopt}, // padding
      {"QR", std::nullopt},   // non-zero trailing bits
      {"Q", std::nullopt},    // length 1 modulo 4
      {"-_8", std::vector<std::uint8_t>{0xfb, 0xff}},
      {"+/8", std::nullopt},  // the standard alphabet
      {"QQ Q", std::nullopt}, // white space
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DshBase64URL::decode(c.text), c.bytes) << c.text;
  }
}

TEST(DshWebCredentials, FindsTheSecretOnlyInsideThePayloadOfTheRecord) {
  const std::string key = sampleText;
  struct Case {
    std::string name;
    std::string yaml;
    bool found;
  };
  const std::vector<Case> cases = {
      {"two-space nesting",
       "client-connection/browser-session:\n  payload:\n    secret: " + key + "\n", true},
      {"four-space nesting with comments and blank lines",
       "other: 1\nclient-connection/browser-session:\n    # note\n\n    payload:\n        kind: "
       "x\n        secret: " +
           key + "\n",
       true},
      {"quoted record key and quoted secret",
       "\"client-connection/browser-session\":\n  payload:\n    secret: '" + key + "'\n", true},
      {"CRLF lines",
       "client-connection/browser-session:\r\n  payload:\r\n    secret: \"" + key + "\"\r\n", true},
      {"secret directly under the record",
       "client-connection/browser-session:\n  secret: " + key + "\n", false},
      {"secret after the payload ended",
       "client-connection/browser-session:\n  payload:\n    kind: x\n  other:\n    secret: " + key +
           "\n",
       false},
      {"record with a value",
       "client-connection/browser-session: {}\n  payload:\n    secret: " + key + "\n", false},
      {"comment after the value",
       "client-connection/browser-session:\n  payload:\n    secret: " + key + " # key\n", false},
      {"padded secret",
       "client-connection/browser-session:\n  payload:\n    secret: " + key + "=\n", false},
      {"31 bytes",
       "client-connection/browser-session:\n  payload:\n    secret: "
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg\n",
       false},
      {"first secret decides",
       "client-connection/browser-session:\n  payload:\n    secret: bad!\n    secret: " + key +
           "\n",
       false},
      {"other record", "client-connection/other:\n  payload:\n    secret: " + key + "\n", false},
  };
  for (const auto &c : cases) {
    auto secret = DshWebCredentials::browserSessionSecret(c.yaml);
    EXPECT_EQ(secret.has_value(), c.found) << c.name;
    if (secret) {
      EXPECT_EQ(*secret, sampleKey()) << c.name;
    }
  }
}

TEST(DshWebCredentials, LoadsTheHomesFileAndGivesNothingWithoutOne) {
  testing::TempDir home;
  const DshPaths paths{home.path()};
  EXPECT_EQ(DshWebCredentials::loadBrowserSessionSecret(paths), std::nullopt);
  std::ofstream(paths.credentialsFile())
      << "client-connection/browser-session:\n  payload:\n    secret: " << sampleText << "\n";
  EXPECT_EQ(DshWebCredentials::loadBrowserSessionSecret(paths), sampleKey());
}

} // namespace
} // namespace kestro::dsh
