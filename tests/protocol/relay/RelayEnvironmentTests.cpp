#include <gtest/gtest.h>

#include "protocol/relay/RelayEnvironment.hpp"

namespace kestro {
namespace {

// The built-in hosts come from the build settings; the cases are written around them.
std::string productionHost() {
  return std::string(RelayEndpoint::defaultURLString.substr(std::string_view("https://").size()));
}

std::string upper(std::string text) {
  for (auto &c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

TEST(RelayEnvironment, BuiltInEndpoints) {
  for (auto url : {RelayEndpoint::defaultURLString, RelayEndpoint::testURLString}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_FALSE(url.ends_with("/")) << url;
  }
  EXPECT_NE(RelayEndpoint::defaultURLString, RelayEndpoint::testURLString);
  EXPECT_EQ(RelayEnvironment::fromURL(RelayEndpoint::defaultURLString),
            RelayEnvironment::production());
  EXPECT_EQ(RelayEnvironment::fromURL(RelayEndpoint::testURLString), RelayEnvironment::test());
  EXPECT_EQ(RelayEnvironment::production().url(), RelayEndpoint::defaultURLString);
  EXPECT_EQ(RelayEnvironment::test().url(), RelayEndpoint::testURLString);
  EXPECT_TRUE(RelayEnvironment::production().isProduction());
  EXPECT_FALSE(RelayEnvironment::test().isProduction());
}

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
    ASSERT_EQ(environment.has_value(), c.kind.has_value()) << c.text;
    if (environment) {
      EXPECT_EQ(environment->kind(), *c.kind) << c.text;
    }
  }
  // A production URL with a path still means the built-in relay.
  EXPECT_EQ(RelayEnvironment::fromURLString("http://" + host + "/some/path")->url(),
            RelayEndpoint::defaultURLString);
  EXPECT_EQ(RelayEnvironment::fromURLString("  http://localhost:8080/r \n")->url(),
            "http://localhost:8080/r");
}

TEST(RelayEnvironment, Equality) {
  EXPECT_NE(RelayEnvironment::custom("https://a.example"),
            RelayEnvironment::custom("https://b.example"));
  EXPECT_EQ(RelayEnvironment::custom("https://a.example"),
            RelayEnvironment::custom("https://a.example"));
  auto onProductionHost = RelayEnvironment::fromURL("https://" + productionHost() + ":8443");
  EXPECT_EQ(onProductionHost.kind(), RelayEnvironment::Kind::custom);
  EXPECT_NE(onProductionHost, RelayEnvironment::production());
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
