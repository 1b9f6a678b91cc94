#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "async/Async.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "support/AsyncExpect.hpp"
#include "support/WebSocketTestServer.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::errorAs;
using testing::failureOf;
using testing::runCoroutine;
using Server = testing::WebSocketTestServer;

BeastWebSocketOptions quickOptions() {
  BeastWebSocketOptions options;
  options.handshakeTimeout = 500ms;
  return options;
}

TEST(BeastWebSocket, UnusableURLsAndHeadersAreRefusedBeforeConnecting) {
  Server server(Server::Options{});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    WebSocketHeaders headers;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/", {}},
      {"ws://0.0.0.0:" + port + "/", {}}, // plain ws only to loopback
      {"wss:///relay", {}},
      {"ws://127.0.0.1:0/", {}},
      {"ws://127.0.0.1:70000/", {}},
      {"no url at all", {}},
      {"ws://bad%0d%0ahost:" + port + "/", {}},
      {server.url(), {{"X-Token", "a\r\nInjected: yes"}}},
      {server.url(), {{"Bad Name", "x"}}},
  };
  for (const auto &c : cases) {
    auto error = runCoroutine(
        [&] { return failureOf(BeastWebSocket::connect(c.url, c.headers, quickOptions())); });
    auto failed = errorAs<WebSocketHandshakeFailed>(error);
    ASSERT_TRUE(failed) << c.url << ": " << testing::describe(error);
    EXPECT_FALSE(failed->status()) << c.url;
    EXPECT_TRUE(errorAs<InvalidWebSocketRequest>(failed->underlying())) << c.url;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(BeastWebSocket, RequestTargetAndHostFollowTheURL) {
  Server v4(Server::Options{});
  Server::Options v6Options;
  v6Options.address = "::1";
  std::unique_ptr<Server> v6;
  try {
    v6 = std::make_unique<Server>(v6Options);
  } catch (const std::exception &) {
    // No IPv6 loopback here: the IPv6 case is skipped below.
  }
  const std::string port = std::to_string(v4.port());
  struct Case {
    Server *server;
    std::string url;
    std::string target;
    std::string host;
  };
  std::vector<Case> cases = {
      {&v4, "WS://127.0.0.1:" + port, "/", "127.0.0.1:" + port},
      {&v4, "ws://localhost:" + port + "/a%20b?c=d#fragment", "/a%20b?c=d", "localhost:" + port},
  };
  if (v6) {
    const std::string v6Port = std::to_string(v6->port());
    cases.push_back({v6.get(), "ws://[::1]:" + v6Port + "/a?b=c", "/a?b=c", "[::1]:" + v6Port});
  }
  for (const auto &c : cases) {
    runCoroutine([&]() -> Awaitable<void> {
      WebSocketHeaders headers{{"Host", "evil.example"}};
      auto socket = co_await BeastWebSocket::connect(c.url, headers, quickOptions());
      socket->close();
    });
    const auto requests = c.server->requests();
    ASSERT_FALSE(requests.empty()) << c.url;
    EXPECT_EQ(requests.back().target, c.target) << c.url;
    EXPECT_EQ(requests.back().header("host"), c.host) << c.url;
  }
}

TEST(BeastWebSocket, PendingSendsGoOutBeforeTheClose) {
  std::promise<std::vector<std::string>> seen;
  Server::Options options;
  options.handler = [&](Server::Session &session) {
    std::vector<std::string> messages;
    while (auto message = session.read()) {
      messages.push_back(message->bytes);
    }
    messages.push_back("closed " + std::to_string(session.clientCloseCode().value_or(-1)));
    seen.set_value(messages);
  };
  Server server(options);
  runCoroutine([&]() -> Awaitable<void> {
    auto socket = co_await BeastWebSocket::connect(server.url(), {}, quickOptions());
    auto executor = co_await boost::asio::this_coro::executor;
    BeastWebSocket *raw = socket.get();
    for (std::string text : std::vector<std::string>{"one", "two", "three"}) {
      spawnDetached(executor, raw->send(std::string(100'000, text[0]) + text, true));
    }
    // Let the sends start, then close at once.
    for (int i = 0; i < 5; ++i) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    socket->close();
    // Keep the object until the close has gone out.
    boost::asio::steady_timer timer(executor, 200ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  });
  const auto messages = seen.get_future().get();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[0].ends_with("one"));
  EXPECT_TRUE(messages[1].ends_with("two"));
  EXPECT_TRUE(messages[2].ends_with("three"));
  EXPECT_EQ(messages[3], "closed 1000");
}

} // namespace
} // namespace kestro
