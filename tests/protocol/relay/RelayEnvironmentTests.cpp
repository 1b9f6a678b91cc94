/*
 * Pins how the text of a relay address becomes the production, test or custom environment, or is
 * refused with a reason. Text goes through fromURLString, which trims and validates it and may
 * return nothing, while fromURL classifies without refusing. The refusal test ties the two answers
 * together: an address has a reason exactly when it yields no environment. Loopback hosts matter
 * because plain http is accepted for them.
 */
#include <gtest/gtest.h>

#include <optional>

#include "protocol/relay/RelayEnvironment.hpp"

namespace kestro {
namespace {

// The built-in hosts come from the build settings; the cases are written around them.
std::string productionHost() {
  return std::string(RelayEndpoint::defaultURLString.substr(std::string_view("https://").size()));
}

std::string upper(std::string text) {
  for (auto &c : text) {
    // toupper is undefined for negative values, which a plain char can hold, hence the detour
    // through unsigned char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

TEST(RelayEnvironment, BuiltInEndpoints) {
  for (auto url : {RelayEndpoint::defaultURLString, RelayEndpoint::testURLString}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_FALSE(url.ends_with("/")) << url;
  }
  // Were both built-in URLs equal, fromURL could not tell the two environments apart.
  EXPECT_NE(RelayEndpoint::defaultURLString, RelayEndpoint::testURLString);
  EXPECT_EQ(RelayEnvironment::fromURL(RelayEndpoint::defaultURLString),
            RelayEnvironment::production());
  EXPECT_EQ(RelayEnvironment::fromURL(RelayEndpoint::testURLString), RelayEnvironment::test());
  EXPECT_EQ(RelayEnvironment::production().url(), RelayEndpoint::defaultURLString);
  EXPECT_EQ(RelayEnvironment::test().url(), RelayEndpoint::testURLString);
  EXPECT_TRUE(RelayEnvironment::production().isProduction());
  EXPECT_FALSE(RelayEnvironment::test().isProduction());
}

// The scheme and host ignore case, surrounding blanks and line breaks are trimmed, and the port
// compares as a number, so 0443 is the default 443. The production host counts as production over
// plain http on port 80 too, but http with port 443 is refused and https on 8443 is custom.
TEST(RelayEnvironment, ParsesAndClassifiesURLText) {
  using Kind = RelayEnvironment::Kind;
  const std::string host = productionHost();
  struct Case {
    std::string text;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {" \n" + upper("https://" + host) + " \t\n", Kind::production},
      {"https://" + host + ":443", Kind::production},
      {"https://" + host + ":0443", Kind::production},
      {"https://" + host + ":8443", Kind::custom},
      {"http://" + host + ":80", Kind::production},
      {"http://" + host + "/some/path?q=1", Kind::production},
      {"https://user@" + host + "/x", Kind::production},
      {"https://" + host + ".other.example", Kind::custom},
      {"https://relay.elsewhere.example", Kind::custom},
      {"https://relay.elsewhere.example:443/base", Kind::custom},
      {"http://localhost:8080", Kind::custom},
      {"http://127.0.0.1:9000/relay", Kind::custom},
      {"http://[::1]:9000", Kind::custom},
      {"https://[::1]:9000", Kind::custom},
      {"ftp://" + host, std::nullopt},
      {host, std::nullopt},
      {"https:/just/a/path", std::nullopt},
      {"https://", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      // Plain http may not leave the machine.
      {"http://relay.elsewhere.example", std::nullopt},
      {"http://" + host + ":443", std::nullopt},
      {"http://192.168.1.2:8080", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"http://localhost.evil.example", std::nullopt},
  };
  for (const auto &c : cases) {
    auto environment = RelayEnvironment::fromURLString(c.text);
    // A wrong presence has to stop the test here, because the kind is read through both optionals
    // next.
    ASSERT_EQ(environment.has_value(), c.kind.has_value()) << c.text;
    if (environment) {
      EXPECT_EQ(environment->kind(), *c.kind) << c.text;
    }
  }
  // A production URL with a path still means the built-in relay.
  EXPECT_EQ(RelayEnvironment::fromURLString("http://" + host + "/some/path")->url(),
            RelayEndpoint::defaultURLString);
  // A custom address keeps its path, unlike a production one, and loses only the blanks around it.
  EXPECT_EQ(RelayEnvironment::fromURLString("  http://localhost:8080/r \n")->url(),
            "http://localhost:8080/r");
}

// What is wrong with a refused address is named, its port above all: nothing of it is stored.
TEST(RelayEnvironment, ARefusalSaysWhatIsWrongWithThePort) {
  // Each refusal starts with this general sentence; a more exact reason follows where there is
  // one.
  const std::string notAnAddress = "这不是一个有效的 http(s) 地址";
  // Ports are quoted as typed. 0443 passes but 000443 is refused, so leading zeros are not
  // accepted at every length, and a bare colon counts as no port. For text stuck to the port, the
  // message quotes what follows the digits up to the query: "18765abc/def?q=1" gives 18765 and
  // abc/def.
  const struct {
    std::string text;
    std::optional<std::string> refusal;
  } cases[] = {
      {"http://127.0.0.1:9000/r", std::nullopt},
      {"https://relay.example:0443", std::nullopt},
      {"https://relay.example:", std::nullopt},
      {"http://127.0.0.1:99727", notAnAddress + "：端口 99727 不在 1 到 65535 之间"},
      {"https://relay.example:0", notAnAddress + "：端口 0 不在 1 到 65535 之间"},
      {"https://relay.example:000443", notAnAddress + "：端口 000443 不在 1 到 65535 之间"},
      {"https://relay.example:8443abc",
       notAnAddress + "：端口 8443 后面跟着 abc，端口只能是数字，路径要以 / 开头"},
      {"http://127.0.0.1:18765abc/def?q=1",
       notAnAddress + "：端口 18765 后面跟着 abc/def，端口只能是数字，路径要以 / 开头"},
      {"http://relay.example", notAnAddress + "：要 https:// 地址，http:// 只能指向这台电脑"},
      {"ftp://relay.example", notAnAddress},
      {"", notAnAddress},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RelayEnvironment::refusal(c.text), c.refusal);
    // Keeps the two functions in step: a new refusal in one without the other fails here.
    EXPECT_EQ(RelayEnvironment::fromURLString(c.text).has_value(), !c.refusal.has_value());
  }
}

TEST(RelayEnvironment, Equality) {
  EXPECT_NE(RelayEnvironment::custom("https://a.example"),
            RelayEnvironment::custom("https://b.example"));
  EXPECT_EQ(RelayEnvironment::custom("https://a.example"),
            RelayEnvironment::custom("https://a.example"));
  auto onProductionHost = RelayEnvironment::fromURL("https://" + productionHost() + ":8443");
  EXPECT_EQ(onProductionHost.kind(), RelayEnvironment::Kind::custom);
  EXPECT_NE(onProductionHost, RelayEnvironment::production());
  // fromURL returns an environment directly, so text that is no URL still becomes a custom one;
  // input from a user needs fromURLString.
  EXPECT_EQ(RelayEnvironment::fromURL("no url at all").kind(), RelayEnvironment::Kind::custom);
}

TEST(RelayEndpoint, LoopbackHosts) {
  for (std::string_view host :
       {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "[::1]", "::1"}) {
    EXPECT_TRUE(RelayEndpoint::isLoopbackHost(host)) << host;
  }
  for (std::string_view host : {"", "localhost.example", "127.0.0", "127.0.0.1.5", "127.0.0.256",
                                "10.0.0.1", "[::2]", "0x7f.0.0.1"}) {
    EXPECT_FALSE(RelayEndpoint::isLoopbackHost(host)) << host;
  }
}

} // namespace
} // namespace kestro
