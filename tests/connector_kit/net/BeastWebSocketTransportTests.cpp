#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include "async/Async.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "support/AsyncExpect.hpp"
#include "support/RawWebSocketPeer.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/WebSocketTestServer.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::errorAs;
using testing::failureOf;
using testing::runCoroutine;
using Server = testing::WebSocketTestServer;

Server::Answer relayAnswer(std::string version = "3.9") {
  return Server::Answer::accept({{"X-Protocol-Version", std::move(version)}});
}

Server::Options relayServer(std::function<void(Server::Session &)> handler) {
  Server::Options options;
  options.decide = [](const Server::Request &) { return relayAnswer(); };
  options.handler = std::move(handler);
  return options;
}

BeastWebSocketTransport quickTransport() {
  BeastWebSocketTransport::Settings settings;
  settings.handshakeTimeout = 300ms;
  settings.clock = Clock::system();
  return BeastWebSocketTransport(settings);
}

TEST(BeastWebSocketTransport, ExchangesMessagesAndSendsTheGivenHeaders) {
  Server server(relayServer([](Server::Session &session) {
    auto message = session.read();
    session.send("echo:" + message->bytes, true);
    session.send("bad \xff\xfe bytes", false);
    session.send("plain text", true);
    session.read();
  }));
  auto transport = quickTransport();
  const WebSocketHeaders headers{{"X-Agent-Id", "agent-1"}, {"host", "evil.example"}};
  auto [first, second, third, version] = runCoroutine(
      [&]() -> Awaitable<std::tuple<std::string, std::string, std::vector<std::uint8_t>,
                                    std::optional<std::string>>> {
        auto connection = co_await transport.open(server.url("/agent/ws?x=1"), headers);
        co_await connection->send("hello");
        auto a = co_await connection->receiveText();
        auto b = co_await connection->receiveText();
        auto c = co_await connection->receiveBinary();
        connection->close();
        co_return std::make_tuple(a, b, c, connection->relayProtocolVersion());
      });
  EXPECT_EQ(first, "echo:hello");
  EXPECT_EQ(second, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(std::string(third.begin(), third.end()), "plain text");
  EXPECT_EQ(version, "3.9");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/agent/ws?x=1");
  EXPECT_EQ(requests[0].header("x-agent-id"), "agent-1");
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].header("user-agent"), "kestro/1.0.5");
}

TEST(BeastWebSocketTransport, RefusedUpgradeCarriesTheStatus) {
  for (int status : {401, 412, 503}) {
    Server::Options options;
    options.decide = [status](const Server::Request &) {
      return Server::Answer::refuse(status, "no");
    };
    Server server(options);
    auto transport = quickTransport();
    auto error = runCoroutine([&] { return failureOf(transport.open(server.url(), {})); });
    auto refused = errorAs<WebSocketHandshakeFailed>(error);
    ASSERT_TRUE(refused) << status;
    EXPECT_EQ(refused->status(), status);
  }
}

TEST(BeastWebSocketTransport, RelayVersionIsCheckedUnlessSwitchedOff) {
  struct Case {
    std::optional<std::string> announced;
    bool checks;
    bool opens;
  };
  const Case cases[] = {
      {std::nullopt, true, false}, {"2.9", true, false},        {"3.0", true, true},
      {"3.10", true, true},        {std::nullopt, false, true},
  };
  for (const auto &c : cases) {
    std::promise<std::optional<int>> closeCode;
    Server::Options options;
    options.decide = [&](const Server::Request &) {
      return c.announced ? relayAnswer(*c.announced) : Server::Answer::accept();
    };
    options.handler = [&](Server::Session &session) {
      while (session.read()) {
      }
      closeCode.set_value(session.clientCloseCode());
    };
    Server server(options);
    BeastWebSocketTransport::Settings settings;
    settings.checksRelayVersion = c.checks;
    settings.clock = Clock::system();
    BeastWebSocketTransport transport(settings);
    std::optional<std::string> reported;
    auto exchange = [&]() -> Awaitable<void> {
      auto connection = co_await transport.open(server.url(), {});
      reported = connection->relayProtocolVersion();
      connection->close();
    };
    auto error = runCoroutine([&] { return failureOf(exchange()); });
    const auto label = c.announced.value_or("(none)") + (c.checks ? " checked" : " unchecked");
    if (c.opens) {
      EXPECT_FALSE(error) << label;
      EXPECT_EQ(reported, c.announced) << label;
    } else {
      auto incompatible = errorAs<ProtocolIncompatibility>(error);
      ASSERT_TRUE(incompatible) << label;
      EXPECT_EQ(incompatible->errorCase(), ProtocolIncompatibility::Case::relayOutdated);
    }
    // Either way the client ends the connection with a normal closure.
    EXPECT_EQ(closeCode.get_future().get(), 1000) << label;
  }
}

TEST(BeastWebSocketTransport, SilentServerTimesOutWithoutStatus) {
  Server::Options options;
  options.decide = [](const Server::Request &) { return Server::Answer::neverAnswer(); };
  Server server(options);
  auto transport = quickTransport();
  auto error = runCoroutine([&] { return failureOf(transport.open(server.url(), {})); });
  auto failed = errorAs<WebSocketHandshakeFailed>(error);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->status());
  auto cause = errorAs<WebSocketIOError>(failed->underlying());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->code(), std::errc::timed_out);
  EXPECT_EQ(server.connections(), 1);
}

TEST(BeastWebSocketTransport, UnansweredProvingPingFailsTheUpgrade) {
  // The server accepts but never reads, so no pong comes back.
  Server server(relayServer([](Server::Session &session) { session.hold(); }));
  auto transport = quickTransport();
  auto error = runCoroutine([&] { return failureOf(transport.open(server.url(), {})); });
  auto failed = errorAs<WebSocketHandshakeFailed>(error);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status(), 101);
  auto cause = errorAs<WebSocketIOError>(failed->underlying());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->code(), std::errc::timed_out);
}

TEST(BeastWebSocketTransport, PeerCloseCodesPassThrough) {
  struct Case {
    int sent;
    std::string reason;
    int expected;
  };
  const Case cases[] = {{1008, "policy", 1008},
                        {4001, "", 4001},
                        {0, "", 1005},
                        {4000, "\xE6\x92\xA4\xE9\x94\x80", 4000}};
  for (const auto &c : cases) {
    Server server(relayServer([&](Server::Session &session) {
      session.read();
      session.close(c.sent, c.reason);
    }));
    auto transport = quickTransport();
    auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
      auto connection = co_await transport.open(server.url(), {});
      co_await connection->send("go");
      co_return co_await failureOf(connection->receiveText());
    });
    auto closed = errorAs<WebSocketClosed>(error);
    ASSERT_TRUE(closed) << c.sent << ": " << testing::describe(error);
    EXPECT_EQ(*closed, WebSocketClosed(c.expected, c.reason)) << c.sent;
  }
}

TEST(BeastWebSocketTransport, WholeMessageLimitRefusesAnythingLonger) {
  Server server(relayServer([](Server::Session &session) {
    session.read();
    session.send(std::string(100'000, 'a'), false);
    session.send(std::string(100'001, 'b'), false);
    session.read();
  }));
  auto transport = quickTransport();
  auto [fitting, over, sendAfter] = runCoroutine(
      [&]() -> Awaitable<std::tuple<std::size_t, std::exception_ptr, std::exception_ptr>> {
        auto connection = co_await transport.open(server.url(), {});
        connection->setMaximumMessageSize(100'000);
        co_await connection->send("go");
        auto first = co_await connection->receiveBinary();
        auto second = co_await failureOf(connection->receiveBinary());
        auto third = co_await failureOf(connection->send("late"));
        co_return std::make_tuple(first.size(), second, third);
      });
  EXPECT_EQ(fitting, 100'000u);
  EXPECT_EQ(errorAs<WebSocketClosed>(over), WebSocketClosed(1009, "message too big"));
  EXPECT_EQ(errorAs<WebSocketClosed>(sendAfter), WebSocketClosed(1006, ""));
}

TEST(BeastWebSocketTransport, PingWaitsForThePong) {
  std::promise<int> pings;
  Server server(relayServer([&](Server::Session &session) {
    session.read();
    pings.set_value(session.pingsReceived());
  }));
  auto transport = quickTransport();
  runCoroutine([&]() -> Awaitable<void> {
    auto connection = co_await transport.open(server.url(), {});
    co_await connection->sendPing();
    co_await connection->send("done");
    connection->close();
  });
  // The proving ping and the one asked for.
  EXPECT_EQ(pings.get_future().get(), 2);
}

TEST(BeastWebSocketTransport, UnansweredPingDropsTheConnection) {
  Server server(relayServer([](Server::Session &session) {
    session.read();
    session.hold(); // no more reads, so no more pongs
  }));
  auto transport = quickTransport();
  auto [ping, receive] =
      runCoroutine([&]() -> Awaitable<std::pair<std::exception_ptr, std::exception_ptr>> {
        auto connection = co_await transport.open(server.url(), {});
        co_await connection->send("go");
        auto pingError = co_await failureOf(connection->ping(200ms));
        co_return std::make_pair(pingError, co_await failureOf(connection->receiveText()));
      });
  auto timedOut = errorAs<WebSocketIOError>(ping);
  ASSERT_TRUE(timedOut) << testing::describe(ping);
  EXPECT_EQ(timedOut->code(), std::errc::timed_out);
  EXPECT_EQ(errorAs<WebSocketClosed>(receive), WebSocketClosed(1006, ""));
}

TEST(BeastWebSocketTransport, AbruptDisconnectIsNotAClose) {
  Server server(relayServer([](Server::Session &session) {
    session.read();
    session.drop();
  }));
  auto transport = quickTransport();
  auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    auto connection = co_await transport.open(server.url(), {});
    co_await connection->send("go");
    co_return co_await failureOf(connection->receiveText());
  });
  EXPECT_FALSE(errorAs<WebSocketClosed>(error));
  EXPECT_TRUE(errorAs<WebSocketIOError>(error));
}

TEST(BeastWebSocketTransport, CloseEndsAPendingReceiveAndLaterSends) {
  std::promise<std::optional<int>> closeCode;
  Server server(relayServer([&](Server::Session &session) {
    while (session.read()) {
    }
    closeCode.set_value(session.clientCloseCode());
  }));
  auto transport = quickTransport();
  auto [pending, sendAfter] =
      runCoroutine([&]() -> Awaitable<std::pair<std::exception_ptr, std::exception_ptr>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto connection = co_await transport.open(server.url(), {});
        auto closeSoon = [](std::shared_ptr<BeastWebSocketConnection> c) -> Awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          c->close();
          c->close();
        };
        auto receiveError =
            co_await (failureOf(connection->receiveText()) && closeSoon(connection));
        co_return std::make_pair(receiveError, co_await failureOf(connection->send("late")));
      });
  EXPECT_EQ(errorAs<WebSocketClosed>(pending), WebSocketClosed(1006, ""));
  EXPECT_EQ(errorAs<WebSocketClosed>(sendAfter), WebSocketClosed(1006, ""));
  EXPECT_EQ(closeCode.get_future().get(), 1000);
}

TEST(BeastWebSocketTransport, APingAfterCloseLeavesTheQueuedSendsAndTheClosingFrame) {
  std::promise<std::pair<std::size_t, std::optional<int>>> seen;
  Server server(relayServer([&](Server::Session &session) {
    std::size_t bytes = 0;
    while (auto message = session.read()) {
      bytes += message->bytes.size();
    }
    seen.set_value({bytes, session.clientCloseCode()});
  }));
  // The default time limits: a loaded machine may take a while to take in 8 MiB.
  BeastWebSocketTransport transport(Clock::system());
  auto received = seen.get_future();
  const std::size_t size = 8 * 1024 * 1024;
  auto [sendFailure, pingFailure] =
      runCoroutine([&]() -> Awaitable<std::tuple<std::exception_ptr, std::exception_ptr>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto connection = co_await transport.open(server.url(), {});
        // The send is queued first; close and a liveness ping follow while it is going out.
        auto closeAndPing =
            [](std::shared_ptr<BeastWebSocketConnection> c) -> Awaitable<std::exception_ptr> {
          c->close();
          co_return co_await failureOf(c->sendPing());
        };
        auto failures = co_await (failureOf(connection->send(std::string(size, 'y'))) &&
                                  closeAndPing(connection));
        // Keep the connection's context running until the server has seen the closing frame.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 6000 && received.wait_for(0s) != std::future_status::ready; ++i) {
          timer.expires_after(10ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return failures;
      });
  EXPECT_FALSE(sendFailure);
  EXPECT_EQ(errorAs<WebSocketClosed>(pingFailure), WebSocketClosed(1006, ""));
  auto [bytes, code] = received.get();
  EXPECT_EQ(bytes, size);
  EXPECT_EQ(code, 1000);
}

TEST(BeastWebSocketTransport, AClosedConnectionStuckBehindAnUnreadSendStillEnds) {
  Server server(relayServer([](Server::Session &session) {
    session.read();
    session.hold(); // never reads again
  }));
  BeastWebSocketTransport::Settings settings;
  settings.handshakeTimeout = 300ms;
  settings.closeTimeout = 500ms;
  settings.clock = Clock::system();
  BeastWebSocketTransport transport(settings);
  boost::asio::io_context context;
  bool closed = false;
  boost::asio::co_spawn(
      context,
      [&]() -> Awaitable<void> {
        auto connection = co_await transport.open(server.url(), {});
        co_await connection->send("hi");
        auto big = [connection]() -> Awaitable<void> {
          co_await failureOf(connection->send(std::string(64 * 1024 * 1024, 'x')));
        };
        spawnDetached(co_await boost::asio::this_coro::executor, std::move(big));
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        connection->close();
        closed = true;
        // The connection is dropped here: nothing of it may stay behind.
      },
      boost::asio::detached);
  context.run_for(60s);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(context.stopped()) << "the closed connection never ended";
}

TEST(BeastWebSocketTransport, CancelledConnectEndsAtOnce) {
  Server::Options options;
  options.decide = [](const Server::Request &) { return Server::Answer::neverAnswer(); };
  Server server(options);
  // A long handshake limit: only the cancellation can end this attempt soon.
  BeastWebSocketTransport::Settings settings;
  settings.handshakeTimeout = 120s;
  settings.clock = Clock::system();
  BeastWebSocketTransport transport(settings);
  auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> outcome;
    boost::asio::co_spawn(executor, failureOf(transport.open(server.url(), {})),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr, std::exception_ptr error) {
                                outcome.set_value(error);
                              }));
    while (server.requests().empty()) {
      boost::asio::steady_timer timer(executor, 5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    cancel.emit(boost::asio::cancellation_type::terminal);
    auto future = outcome.get_future();
    while (future.wait_for(0s) != std::future_status::ready) {
      boost::asio::steady_timer timer(executor, 5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return future.get();
  });
  auto failed = errorAs<WebSocketHandshakeFailed>(error);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->status());
  auto cause = errorAs<boost::system::system_error>(failed->underlying());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->code(), boost::asio::error::operation_aborted);
}

// With no keep-alive, a peer that breaks the protocol or closes but keeps TCP open still ends the
// receive once the close time-out has passed.
TEST(BeastWebSocketTransport, APeerLingeringAfterAViolationOrItsCloseEndsOnTheClock) {
  using Peer = testing::RawWebSocketPeer;
  struct Case {
    const char *name;
    std::string frames;
    std::optional<WebSocketClosed> closed; // none: the violation, sent back as 1002
  };
  for (const Case &c : {Case{"reserved bit", Peer::frame(0x1, "", true, 4), std::nullopt},
                        Case{"close", Peer::frame(0x8, Peer::closePayload(1000, "bye")),
                             WebSocketClosed(1000, "bye")}}) {
    SCOPED_TRACE(c.name);
    Peer peer([&](Peer::Connection &connection) {
      auto ping = connection.readFrame(); // the transport proves the connection first
      connection.write(Peer::frame(0xA, ping ? ping->payload : ""));
      connection.writeByteByByte(c.frames);
      connection.readUntilClose();
    });
    testing::VirtualTimeLoop loop;
    BeastWebSocketTransport::Settings settings;
    settings.clock = loop.clock;
    settings.closeTimeout = 10s;
    BeastWebSocketTransport transport(settings);
    std::shared_ptr<BeastWebSocketConnection> connection;
    auto opened = loop.start([](BeastWebSocketTransport &transport, std::string url,
                                std::shared_ptr<BeastWebSocketConnection> &out) -> Awaitable<void> {
      out = co_await transport.open(std::move(url), {});
    }(transport, peer.url(), connection));
    ASSERT_TRUE(loop.runUntil([&] { return opened->has_value(); }));
    ASSERT_EQ(**opened, nullptr) << testing::describe(**opened);
    auto received =
        loop.start([](std::shared_ptr<BeastWebSocketConnection> connection) -> Awaitable<void> {
          co_await connection->receiveText();
        }(connection));
    ASSERT_TRUE(loop.awaitOnlyDeadlineIn(10s));
    loop.clock->advance(10s - 1ms);
    EXPECT_FALSE(received->has_value());
    loop.clock->advance(1ms);
    ASSERT_TRUE(loop.runUntil([&] { return received->has_value(); }));
    if (c.closed) {
      auto closed = errorAs<WebSocketClosed>(**received);
      ASSERT_TRUE(closed) << testing::describe(**received);
      EXPECT_EQ(*closed, *c.closed);
    } else {
      auto io = errorAs<WebSocketIOError>(**received);
      ASSERT_TRUE(io) << testing::describe(**received);
      EXPECT_EQ(BeastWebSocket::protocolCloseCode(io->code()), 1002);
    }
  }
}

} // namespace
} // namespace kestro
