#include <gtest/gtest.h>

#include "connector_kit/net/ProxySettings.hpp"

namespace kestro {
namespace {

TEST(ProxySettings, ReadsAProxyValueInItsUsualSpellings) {
  struct Case {
    const char *value;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> username;
    std::string password;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "proxy.corp", 3128, std::nullopt, ""},
      {"proxy.corp:3128", "proxy.corp", 3128, std::nullopt, ""},
      {"  proxy.corp:3128/  ", "proxy.corp", 3128, std::nullopt, ""},
      {"HTTP://Proxy.Corp", "proxy.corp", 80, std::nullopt, ""},
      {"proxy.corp", "proxy.corp", 80, std::nullopt, ""},
      {"http://10.1.2.3:8080", "10.1.2.3", 8080, std::nullopt, ""},
      {"http://[fd00::1]:3128", "fd00::1", 3128, std::nullopt, ""},
      {"http://ann:s%40cret@proxy.corp:3128", "proxy.corp", 3128, "ann", "s@cret"},
      {"ann@proxy.corp:3128", "proxy.corp", 3128, "ann", ""},
  };
  for (const auto &c : cases) {
    ProxyServer server = ProxySettings::parseServer(c.value, "https_proxy");
    EXPECT_EQ(server.host, c.host) << c.value;
    EXPECT_EQ(server.port, c.port) << c.value;
    EXPECT_EQ(server.username, c.username) << c.value;
    EXPECT_EQ(server.password, c.password) << c.value;
  }
}

TEST(ProxySettings, RefusesValuesItCannotUseWithoutQuotingThem) {
  const char *values[] = {"socks5://ann:hunter2@proxy.corp:1080",
                          "https://ann:hunter2@proxy.corp:443",
                          "http://ann:hunter2@proxy.corp:0",
                          "http://ann:hunter2@proxy.corp:65536",
                          "http://ann:hunter2@:3128",
                          "http://ann:hunter2@proxy.corp:31x8"};
  for (const char *value : values) {
    try {
      ProxySettings::parseServer(value, "all_proxy");
      ADD_FAILURE() << value << " was accepted";
    } catch (const ProxySettingError &error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("all_proxy"), std::string::npos) << text;
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
  }
}

TEST(ProxySettings, CredentialsGoOutAsBasicAuthorizationAndNeverInTheAddress) {
  ProxyServer server = ProxySettings::parseServer("http://ann:s%40cret@proxy.corp:3128", "x");
  EXPECT_EQ(server.authorization(), "Basic YW5uOnNAY3JldA==");
  EXPECT_EQ(server.address(), "proxy.corp:3128");
  EXPECT_EQ(ProxySettings::parseServer("http://[fd00::1]:3128", "x").address(), "[fd00::1]:3128");
  EXPECT_EQ(ProxySettings::parseServer("proxy.corp", "x").authorization(), std::nullopt);
  // A user without a password still authenticates, with an empty one.
  EXPECT_EQ(ProxySettings::parseServer("ann@proxy.corp", "x").authorization(), "Basic YW5uOg==");
}

TEST(ProxySettings, ChoosesTheVariableLowerCaseFirstAndHttpsBeforeAll) {
  struct Case {
    const char *name;
    Environment environment;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"https_proxy", {{"https_proxy", "a:1"}}, "a"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "b:1"}}, "b"},
      {"both cases", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:1"}}, "a"},
      {"empty lower case", {{"https_proxy", " "}, {"HTTPS_PROXY", "b:1"}}, "b"},
      {"all_proxy", {{"all_proxy", "c:1"}}, "c"},
      {"ALL_PROXY", {{"ALL_PROXY", "d:1"}}, "d"},
      {"https before all", {{"ALL_PROXY", "d:1"}, {"HTTPS_PROXY", "b:1"}}, "b"},
      // Plain http never goes through a proxy: its hosts are loopback.
      {"http_proxy alone", {{"http_proxy", "e:1"}}, std::nullopt},
  };
  for (const auto &c : cases) {
    auto chosen = ProxySettings::fromEnvironment(c.environment).proxyFor("relay.example.com", 443);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->host) : std::nullopt, c.host) << c.name;
  }
}

TEST(ProxySettings, LoopbackAndNoProxyEntriesGoDirect) {
  struct Case {
    const char *noProxy;
    const char *host;
    std::uint16_t port;
    bool direct;
  };
  const Case cases[] = {
      // Loopback is never proxied, whatever no_proxy says.
      {"", "localhost", 443, true},
      {"", "LOCALHOST.", 443, true},
      {"", "app.localhost", 443, true},
      {"", "127.0.0.1", 443, true},
      {"", "127.1.2.3", 443, true},
      {"", "::1", 443, true},
      {"", "[::1]", 443, true},
      {"", "0:0:0:0:0:0:0:1", 443, true},
      {"", "relay.example.com", 443, false},
      {"", "notlocalhost", 443, false},
      // Names: the name itself and every name below it, never a longer name.
      {"example.com", "example.com", 443, true},
      {"example.com", "relay.EXAMPLE.com", 443, true},
      {"example.com", "relay.example.com.", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "relay.example.com", 443, true},
      {"*.example.com", "relay.example.com", 443, true},
      {"relay.example.com", "example.com", 443, false},
      // Lists: commas and white space, empty and unreadable entries skipped.
      {"a.test, ,example.com", "relay.example.com", 443, true},
      {"a.test example.com", "relay.example.com", 443, true},
      {"a.test,[fd00::1", "relay.example.com", 443, false},
      // Everything.
      {"*", "relay.example.com", 443, true},
      {"a.test,*", "relay.example.com", 443, true},
      // Ports.
      {"example.com:443", "relay.example.com", 443, true},
      {"example.com:443", "relay.example.com", 8443, false},
      {"10.0.0.5:8443", "10.0.0.5", 8443, true},
      {"[fd00::1]:443", "fd00::1", 443, true},
      {"[fd00::1]:443", "fd00::1", 444, false},
      // Addresses match exactly, networks by prefix.
      {"10.0.0.5", "10.0.0.5", 443, true},
      {"10.0.0.5", "10.0.0.50", 443, false},
      {"fd00::1", "[fd00:0::1]", 443, true},
      {"10.0.0.0/8", "10.200.1.1", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example.com", 443, false},
      {"fd00::/8", "fd12::3", 443, true},
      {"[fd00::]/8", "fd12::3", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
  };
  for (const auto &c : cases) {
    Environment environment = {{"https_proxy", "proxy.corp:3128"}, {"no_proxy", c.noProxy}};
    const auto chosen = ProxySettings::fromEnvironment(environment).proxyFor(c.host, c.port);
    EXPECT_EQ(!chosen, c.direct) << "no_proxy \"" << c.noProxy << "\", " << c.host << ":" << c.port;
  }
  // The upper-case spelling counts too.
  Environment upper = {{"https_proxy", "proxy.corp:3128"}, {"NO_PROXY", "example.com"}};
  EXPECT_FALSE(ProxySettings::fromEnvironment(upper).proxyFor("relay.example.com", 443));
}

TEST(ProxySettings, AnUnusableSettingFailsItsConnectionsInsteadOfGoingAroundTheProxy) {
  Environment environment = {{"ALL_PROXY", "socks5h://ann:hunter2@proxy.corp:1080"},
                             {"no_proxy", "internal.test"}};
  const auto settings = ProxySettings::fromEnvironment(environment);
  try {
    settings.proxyFor("relay.example.com", 443);
    ADD_FAILURE() << "the socks proxy was not reported";
  } catch (const ProxySettingError &error) {
    EXPECT_EQ(std::string(error.what()),
              "the proxy setting ALL_PROXY uses socks5h, which is not supported; only http "
              "proxies are");
  }
  // Exempt and loopback hosts never meet the proxy, usable or not.
  EXPECT_FALSE(settings.proxyFor("a.internal.test", 443));
  EXPECT_FALSE(settings.proxyFor("127.0.0.1", 443));
}

} // namespace
} // namespace kestro
