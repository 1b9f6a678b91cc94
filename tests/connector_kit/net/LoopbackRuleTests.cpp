// The settings and the WebSocket transport judge plain relay URLs by one loopback rule: a plain
// http relay the settings accept is one the transport will connect to, and the other way round.

#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "protocol/relay/RelayEnvironment.hpp"
#include "support/AsyncExpect.hpp"
#include "support/WebSocketTestServer.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::errorAs;
using testing::failureOf;
using testing::runCoroutine;
using Server = testing::WebSocketTestServer;

// False when the transport refuses the URL by its rules, before any network activity.
bool transportTakes(const std::string &url) {
  BeastWebSocketOptions options;
  options.clock = Clock::system();
  options.handshakeTimeout = 2000ms;
  auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    try {
      auto socket = co_await BeastWebSocket::connect(url, {}, options);
      socket->close();
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  });
  auto failed = errorAs<WebSocketHandshakeFailed>(error);
  return !(failed && errorAs<InvalidWebSocketRequest>(failed->underlying()));
}

TEST(LoopbackRule, SettingsAndTransportAgreeOnPlainRelays) {
  Server server(Server::Options{});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"LOCALHOST", true},
      {"127.3.4.5", true}, // nothing listens there: the connection fails, the rule lets it try
      {"[::1]", true},
      {"127.000.000.001", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"[0:0:0:0:0:0:0:1]", false},
      {"[::ffff:127.0.0.1]", false},
      {"10.0.0.1", false},
  };
  for (const auto &c : cases) {
    const std::string authority = c.host + ":" + port;
    const bool settingsTake =
        RelayEnvironment::fromURLString("http://" + authority + "/relay").has_value();
    EXPECT_EQ(settingsTake, c.loopback) << c.host;
    EXPECT_EQ(transportTakes("ws://" + authority + "/relay"), c.loopback) << c.host;
  }
}

} // namespace
} // namespace kestro
