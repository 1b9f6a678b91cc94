/*
 * Runs the WebSocket transport and the preview tunnel built on it against real loopback servers
 * and checks what a caller gets back: messages, upgrade failures, close codes, time-outs and
 * cancellation. A test usually starts a server whose decide step answers the upgrade and whose
 * handler plays the peer, then drives the client in a coroutine. failureOf turns an exception into
 * a value, so errors can be compared after the coroutine ends. What the server saw comes back
 * through a promise, which also makes the test wait for the server's side. Most tests use the
 * system clock with short limits; the lingering-peer tests move virtual time by hand.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include "async/Async.hpp"
#include "connector_kit/net/BeastPreviewTunnelTransport.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "support/AsyncExpect.hpp"
#include "support/RawWebSocketPeer.hpp"
#include "support/TestCertificate.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/WebSocketTestServer.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::errorAs;
using testing::failureOf;
using testing::runCoroutine;
using Server = testing::WebSocketTestServer;
using Bytes = std::vector<std::uint8_t>;

// The default of 3.9 passes the relay version check, so tests about other matters get past it
// without naming a version. Tests of the check itself pass their own version, or accept without
// the header.
Server::Answer relayAnswer(std::string version = "3.9") {
  return Server::Answer::accept({{"X-Protocol-Version", std::move(version)}});
}

// The upgrade is accepted with the default version, so only the handler, which plays the peer once
// the connection is up, differs between callers. A test that needs TLS sets it on the returned
// options before building the server.
Server::Options relayServer(std::function<void(Server::Session &)> handler) {
  Server::Options options;
  options.decide = [](const Server::Request &) { return relayAnswer(); };
  options.handler = std::move(handler);
  return options;
}

// The short limit is real time: a test whose server stays silent has to sit through these 300 ms,
// while one whose server answers promptly never notices them.
BeastWebSocketTransport quickTransport() {
  BeastWebSocketTransport::Settings settings;
  settings.handshakeTimeout = 300ms;
  settings.clock = Clock::system();
  return BeastWebSocketTransport(settings);
}

// Takes the preset by value and replaces just the handshake limit and the clock, so what sets
// relay(), local() and previewTunnel() apart stays in force for the test.
BeastWebSocketTransport::Settings quick(BeastWebSocketTransport::Settings settings) {
  settings.handshakeTimeout = 500ms;
  settings.clock = Clock::system();
  return settings;
}

// Waits in real time on the caller's own executor, so other coroutines there, such as a
// keep-alive, go on running meanwhile. It does not follow a virtual clock.
Awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Opens a connection to `url` on virtual time with `settings` and a 10-second close time-out,
// and starts a receive the peer leaves hanging: it must end exactly once the time-out has
// passed. How it ended; none (after a failure) when it did not open or end so.
std::optional<std::exception_ptr>
receiveEndOnTheCloseTimeout(BeastWebSocketTransport::Settings settings, const std::string &url) {
  // Declared first so that it is destroyed last: the transport and the connection made below are
  // released while the loop and its clock still exist.
  testing::VirtualTimeLoop loop;
  settings.clock = loop.clock;
  settings.closeTimeout = 10s;
  BeastWebSocketTransport transport(settings);
  std::shared_ptr<BeastWebSocketConnection> connection;
  // The lambda is a temporary that is gone once this statement ends, while its coroutine runs on.
  // Everything is therefore passed as a parameter, which lives in the coroutine's frame; a capture
  // would dangle at the first resumption after that.
  auto opened = loop.start([](BeastWebSocketTransport &transport, std::string url,
                              std::shared_ptr<BeastWebSocketConnection> &out) -> Awaitable<void> {
    out = co_await transport.open(std::move(url), {});
  }(transport, url, connection));
  if (!loop.runUntil([&] { return opened->has_value(); })) {
    ADD_FAILURE() << "the connection never opened";
    return std::nullopt;
  }
  // The result has two layers: the optional is filled once the task has ended, and the exception
  // pointer inside it is null when the task ended without an error.
  if (**opened) {
    ADD_FAILURE() << testing::describe(**opened);
    return std::nullopt;
  }
  auto received =
      loop.start([](std::shared_ptr<BeastWebSocketConnection> connection) -> Awaitable<void> {
        co_await connection->receiveText();
      }(connection));
  // The close time-out must already be asleep on the clock before time is moved. Advancing earlier
  // would let its 10 s start from a later moment, and the checks on either side of the limit would
  // no longer fit.
  if (!loop.awaitOnlyDeadlineIn(10s)) {
    ADD_FAILURE() << "no deadline 10 s ahead";
    return std::nullopt;
  }
  // Tests both sides of the limit: at 9.999 s the receive must still be pending, and the last
  // millisecond must end it. An early end is recorded as a failure, but the function goes on and
  // returns how it ended.
  loop.clock->advance(10s - 1ms);
  EXPECT_FALSE(received->has_value());
  loop.clock->advance(1ms);
  if (!loop.runUntil([&] { return received->has_value(); })) {
    ADD_FAILURE() << "the receive never ended";
    return std::nullopt;
  }
  // The optional is filled here, but it may still hold a null exception pointer if the receive
  // returned normally; callers find that out when they ask for a particular error type.
  return **received;
}

TEST(BeastWebSocketTransport, ExchangesMessagesAndSendsTheGivenHeaders) {
  Server server(relayServer([](Server::Session &session) {
    // The replies cross kinds on purpose: the second goes out as binary and is read with
    // receiveText, the third goes out as text and is read with receiveBinary. Neither receive
    // insists on the kind of message. The last read keeps the session open until the client
    // closes.
    auto message = session.read();
    session.send("echo:" + message->bytes, true);
    session.send("bad \xff\xfe bytes", false);
    session.send("plain text", true);
    session.read();
  }));
  auto transport = quickTransport();
  // The host entry is there to be overruled: the request must carry the address and port of the
  // URL whatever the caller passes, and in whatever letter case.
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
        // The version is read after close() to show that it stays available once the connection
        // has ended.
        co_return std::make_tuple(a, b, c, connection->relayProtocolVersion());
      });
  EXPECT_EQ(first, "echo:hello");
  // Each byte that is not valid UTF-8 becomes one replacement character, U+FFFD, which is EF BF BD
  // in UTF-8: the two bytes FF FE turn into two of them, and the text around them is untouched.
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

// The check comes after the server has accepted the upgrade, so a version that does not fit shows
// up as ProtocolIncompatibility and not as a failed handshake. With the check off, a missing
// header is no error and is reported as no version.
TEST(BeastWebSocketTransport, RelayVersionIsCheckedUnlessSwitchedOff) {
  struct Case {
    std::optional<std::string> announced;
    bool checks;
    bool opens;
  };
  // 2.9 and 3.0 lie on either side of the oldest version accepted, and 3.10 shows that a two-digit
  // minor version is understood.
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
      // Reading until nothing more comes lets the session take in the closing frame; the client's
      // close code is asked for only after that.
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
  // No status, because no HTTP answer ever came. Callers can tell this from a refusal, which has
  // the server's status, and from a failed proving ping, which has 101.
  EXPECT_FALSE(failed->status());
  auto cause = errorAs<WebSocketIOError>(failed->underlying());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->code(), std::errc::timed_out);
  // One connection was accepted, so the limit ran out while waiting for the answer to the upgrade
  // and not while connecting.
  EXPECT_EQ(server.connections(), 1);
}

TEST(BeastWebSocketTransport, UnansweredProvingPingFailsTheUpgrade) {
  // The server accepts but never reads, so no pong comes back.
  Server server(relayServer([](Server::Session &session) { session.hold(); }));
  auto transport = quickTransport();
  auto error = runCoroutine([&] { return failureOf(transport.open(server.url(), {})); });
  auto failed = errorAs<WebSocketHandshakeFailed>(error);
  ASSERT_TRUE(failed);
  // The server did answer the upgrade, hence 101; what failed is the ping that has to be answered
  // before open() returns. The time-out itself is found in the underlying error.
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
  // A code of 0 makes the server close without a status, which the client reports as 1005, the
  // code RFC 6455 reserves for that. The last reason is made of multi-byte UTF-8 characters and
  // must come through unchanged.
  const Case cases[] = {{1008, "policy", 1008},
                        {4001, "", 4001},
                        {0, "", 1005},
                        {4000, "\xE6\x92\xA4\xE9\x94\x80", 4000}};
  for (const auto &c : cases) {
    Server server(relayServer([&](Server::Session &session) {
      // Waiting for the client's message puts the close after open() has returned, so the code
      // reaches the receive and does not disturb the opening.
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
    // One byte over the limit, right after a message that fits it exactly, so the pair pins down
    // the boundary: 100,000 passes and 100,001 does not.
    session.send(std::string(100'001, 'b'), false);
    session.read();
  }));
  auto transport = quickTransport();
  auto [fitting, over, sendAfter] = runCoroutine(
      [&]() -> Awaitable<std::tuple<std::size_t, std::exception_ptr, std::exception_ptr>> {
        auto connection = co_await transport.open(server.url(), {});
        // The limit is set before "go" is sent, and the server sends nothing until it has read
        // "go", so both replies meet the new limit.
        connection->setMaximumMessageSize(100'000);
        co_await connection->send("go");
        auto first = co_await connection->receiveBinary();
        auto second = co_await failureOf(connection->receiveBinary());
        // The receive that met the long message gets 1009 with its reason. The connection is
        // finished by then, and what is tried afterwards gets the plain 1006 with no reason.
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
    // Frames arrive in the order they were sent, so once "done" has been read, the pings sent
    // before it have been counted.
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
        // This ping has a limit of its own, apart from the handshake limit. Its caller learns of
        // the time-out; the connection is dropped with it, so the receive that follows sees only a
        // closed connection, 1006.
        auto pingError = co_await failureOf(connection->ping(200ms));
        co_return std::make_pair(pingError, co_await failureOf(connection->receiveText()));
      });
  auto timedOut = errorAs<WebSocketIOError>(ping);
  ASSERT_TRUE(timedOut) << testing::describe(ping);
  EXPECT_EQ(timedOut->code(), std::errc::timed_out);
  EXPECT_EQ(errorAs<WebSocketClosed>(receive), WebSocketClosed(1006, ""));
}

// With these settings, TCP ending without a closing frame is reported as an I/O error, so a caller
// can tell it from a peer that closed properly. The relay settings, tested further down, turn the
// same event into a close with 1006.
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
          // The second call must change nothing: the server still sees one normal closure, and no
          // error comes out of either call.
          c->close();
          c->close();
        };
        // With &&, an exception from one side cancels the other. failureOf turns the receive's
        // error into a value, so closeSoon is left to run to its end and the pending receive ends
        // because of close() and not through a cancellation.
        auto receiveError =
            co_await (failureOf(connection->receiveText()) && closeSoon(connection));
        co_return std::make_pair(receiveError, co_await failureOf(connection->send("late")));
      });
  EXPECT_EQ(errorAs<WebSocketClosed>(pending), WebSocketClosed(1006, ""));
  EXPECT_EQ(errorAs<WebSocketClosed>(sendAfter), WebSocketClosed(1006, ""));
  EXPECT_EQ(closeCode.get_future().get(), 1000);
}

// Close lets what is already queued go out first. A ping that comes after it must fail by itself,
// without tearing the connection down: the server still gets all 8,388,608 bytes and then the
// normal closure.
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
        // The left side of && is started first, which is what puts the send ahead of the close.
        // Both sides yield their errors as values, so the failing ping does not cancel the send.
        auto failures = co_await (failureOf(connection->send(std::string(size, 'y'))) &&
                                  closeAndPing(connection));
        // Keep the connection's context running until the server has seen the closing frame.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // 6,000 rounds of 10 ms bound this wait at about a minute. The future is polled because
        // blocking on it would stop the context that still has to write the queued bytes.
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
  // A context of the test's own, so that it can be seen to run out of work: this happens only when
  // no timer, socket operation or coroutine of the closed connection is left on it.
  boost::asio::io_context context;
  bool closed = false;
  boost::asio::co_spawn(
      context,
      [&]() -> Awaitable<void> {
        auto connection = co_await transport.open(server.url(), {});
        co_await connection->send("hi");
        auto big = [connection]() -> Awaitable<void> {
          // 64 MiB is far more than the socket buffers take in while the server reads nothing, so
          // this send stays unfinished and the closing frame has to wait behind it.
          co_await failureOf(connection->send(std::string(64 * 1024 * 1024, 'x')));
        };
        spawnDetached(co_await boost::asio::this_coro::executor, std::move(big));
        // Gives the big send time to start and fill the buffers before close() is called.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        connection->close();
        closed = true;
        // The connection is dropped here: nothing of it may stay behind.
      },
      boost::asio::detached);
  // Returns as soon as no work is left, and then the context counts as stopped. If the 60 s pass
  // with work still pending, stopped() is false and the check below fails.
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
    // The handler gets two exception pointers: the first is for an error thrown out of the
    // coroutine itself, the second is the value failureOf returned, which is the one of interest.
    boost::asio::co_spawn(executor, failureOf(transport.open(server.url(), {})),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr, std::exception_ptr error) {
                                outcome.set_value(error);
                              }));
    // The cancellation must strike while the upgrade is waiting for its answer, so the test holds
    // it back until the server has seen the request.
    while (server.requests().empty()) {
      boost::asio::steady_timer timer(executor, 5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    cancel.emit(boost::asio::cancellation_type::terminal);
    auto future = outcome.get_future();
    // Polled with a timer in between: blocking in get() would hold the thread this executor needs
    // to run the handler that fills the promise. Waiting here also keeps the cancellation signal
    // alive until the attempt has ended.
    while (future.wait_for(0s) != std::future_status::ready) {
      boost::asio::steady_timer timer(executor, 5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return future.get();
  });
  auto failed = errorAs<WebSocketHandshakeFailed>(error);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->status());
  // With these settings the cancellation comes wrapped in a handshake failure. With the relay
  // settings, tested further down, connect() throws it bare.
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
      // A pong has to carry the ping's payload back. Without this answer open() would not
      // complete, and the frames under test would never be received.
      connection.write(Peer::frame(0xA, ping ? ping->payload : ""));
      connection.writeByteByByte(c.frames);
      // Reads the client's closing frame but leaves TCP open, so only the client's own time-out
      // can end the receive.
      connection.readUntilClose();
    });
    BeastWebSocketTransport::Settings settings;
    auto ended = receiveEndOnTheCloseTimeout(settings, peer.url());
    ASSERT_TRUE(ended);
    if (c.closed) {
      auto closed = errorAs<WebSocketClosed>(*ended);
      ASSERT_TRUE(closed) << testing::describe(*ended);
      EXPECT_EQ(*closed, *c.closed);
    } else {
      auto io = errorAs<WebSocketIOError>(*ended);
      ASSERT_TRUE(io) << testing::describe(*ended);
      // A violation reaches the caller as an I/O error here; protocolCloseCode translates it into
      // the code the peer is sent. The local settings, in the last test, give the caller that code
      // as a close.
      EXPECT_EQ(BeastWebSocket::protocolCloseCode(io->code()), 1002);
    }
  }
}

TEST(BeastWebSocketTransport, RelayNeedsAVersionHeaderAndLocalPeersDoNot) {
  struct Case {
    const char *name;
    BeastWebSocketTransport::Settings settings;
    std::optional<std::string> announced;
    bool opens;
  };
  const Case cases[] = {
      {"relay, 3.9", BeastWebSocketTransport::relay(), "3.9", true},
      {"relay, none", BeastWebSocketTransport::relay(), std::nullopt, false},
      {"relay, 2.9", BeastWebSocketTransport::relay(), "2.9", false},
      {"local, none", BeastWebSocketTransport::local(), std::nullopt, true},
  };
  for (const auto &c : cases) {
    std::promise<std::optional<int>> closeCode;
    Server::Options options;
    options.decide = [&](const Server::Request &) {
      return c.announced ? Server::Answer::accept({{"X-Protocol-Version", *c.announced}})
                         : Server::Answer::accept();
    };
    options.handler = [&](Server::Session &session) {
      // The read may come back empty: where the version is refused, the client closes without
      // having sent a message.
      if (auto message = session.read()) {
        session.send("re:" + message->bytes, true);
      }
      while (session.read()) {
      }
      closeCode.set_value(session.clientCloseCode());
    };
    Server server(options);
    BeastWebSocketTransport transport(quick(c.settings));
    std::optional<std::string> reply;
    std::optional<std::string> version;
    auto exchange = [&]() -> Awaitable<void> {
      WebSocketHeaders headers{{"X-Agent-Id", "a1"}};
      auto connection = co_await transport.connect(server.url(), headers);
      version = connection->relayProtocolVersion();
      co_await connection->send("hi");
      reply = co_await connection->receiveText();
      connection->close();
    };
    auto error = runCoroutine([&] { return failureOf(exchange()); });
    if (c.opens) {
      EXPECT_FALSE(error) << c.name << ": " << testing::describe(error);
      EXPECT_EQ(reply, "re:hi") << c.name;
      EXPECT_EQ(version, c.announced) << c.name;
    } else {
      auto incompatible = errorAs<ProtocolIncompatibility>(error);
      ASSERT_TRUE(incompatible) << c.name;
      EXPECT_EQ(incompatible->errorCase(), ProtocolIncompatibility::Case::relayOutdated);
    }
    EXPECT_EQ(closeCode.get_future().get(), 1000) << c.name;
    // The caller's headers go out with the upgrade request, before the version is known, so they
    // arrive in the refused cases too.
    EXPECT_EQ(server.requests().at(0).header("x-agent-id"), "a1") << c.name;
  }
}

TEST(BeastWebSocketTransport, RefusedUpgradeGivesTheStatusAlone) {
  for (int status : {401, 412}) {
    Server::Options options;
    options.decide = [status](const Server::Request &) {
      return Server::Answer::refuse(status, "refused");
    };
    Server server(options);
    BeastWebSocketTransport transport(quick(BeastWebSocketTransport::relay()));
    auto error = runCoroutine([&] { return failureOf(transport.connect(server.url(), {})); });
    auto refused = errorAs<WebSocketHandshakeFailed>(error);
    ASSERT_TRUE(refused) << status;
    EXPECT_EQ(refused->status(), status);
    // The status says everything about a refusal, so no second error is attached, unlike a
    // time-out or a TLS failure, which explain themselves through the underlying error.
    EXPECT_FALSE(refused->underlying()) << status;
  }
}

TEST(BeastWebSocketTransport, SizeLimitIsTestedBeforeTheFinalPiece) {
  struct Case {
    std::size_t size;
    bool delivered;
  };
  // With a 100,000-byte limit and 65,536-byte pieces: 150,000 is refused after its second
  // piece; 120,000 ends in its second piece and is returned whole.
  for (const Case c : {Case{150'000, false}, Case{120'000, true}, Case{100'000, true}}) {
    Server server(relayServer([&](Server::Session &session) {
      session.read();
      session.send(std::string(c.size, 'x'), false);
      while (session.read()) {
      }
    }));
    auto settings = quick(BeastWebSocketTransport::relay());
    // Tested between pieces, so a message may go over it in its last piece. 150,000 bytes stand at
    // 131,072 after two pieces with 18,928 to come, and are refused; 120,000 are 65,536 and then a
    // final 54,464, and pass. A limit set with setMaximumMessageSize, tested above, refuses even
    // one byte too many.
    settings.maxMessageSize = 100'000;
    BeastWebSocketTransport transport(settings);
    auto [received, failure, sendAfter] = runCoroutine(
        [&]() -> Awaitable<std::tuple<std::size_t, std::exception_ptr, std::exception_ptr>> {
          auto connection = co_await transport.open(server.url(), {});
          co_await connection->send("go");
          std::size_t size = 0;
          std::exception_ptr error;
          // The error is kept in a variable because co_await is not allowed inside a catch block,
          // and the late send has to be tried after a failure as well as after a success.
          try {
            size = (co_await connection->receiveText()).size();
          } catch (...) {
            error = std::current_exception();
          }
          auto late = co_await failureOf(connection->send("late"));
          connection->close();
          co_return std::make_tuple(size, error, late);
        });
    if (c.delivered) {
      EXPECT_EQ(received, c.size);
      EXPECT_FALSE(failure) << c.size;
      EXPECT_FALSE(sendAfter) << c.size;
    } else {
      EXPECT_EQ(errorAs<WebSocketClosed>(failure), WebSocketClosed(1009, "message too big"));
      EXPECT_EQ(errorAs<WebSocketClosed>(sendAfter), WebSocketClosed(1006, ""));
    }
  }
}

TEST(BeastWebSocketTransport, EndingsMapToCloseCodes) {
  struct Case {
    const char *name;
    std::function<void(Server::Session &)> end;
    WebSocketClosed expected;
  };
  // The dropped case is the telling one: with the relay settings a lost TCP connection also counts
  // as a close, with 1006, where the default settings give an I/O error.
  const Case cases[] = {
      {"revoked", [](Server::Session &s) { s.close(4001, "revoked"); },
       WebSocketClosed(4001, "revoked")},
      {"no code", [](Server::Session &s) { s.close(0); }, WebSocketClosed(1005, "")},
      {"dropped", [](Server::Session &s) { s.drop(); }, WebSocketClosed(1006, "")},
  };
  for (const auto &c : cases) {
    Server server(relayServer([&](Server::Session &session) {
      session.read();
      session.send("before", true);
      c.end(session);
    }));
    BeastWebSocketTransport transport(quick(BeastWebSocketTransport::relay()));
    auto [first, ending, again] = runCoroutine(
        [&]() -> Awaitable<std::tuple<std::string, std::exception_ptr, std::exception_ptr>> {
          auto connection = co_await transport.open(server.url(), {});
          co_await connection->send("go");
          auto text = co_await connection->receiveText();
          auto end = co_await failureOf(connection->receiveText());
          // The peer's code is handed out once. A receive after that gets 1006 whatever the peer
          // sent, so a caller that needs the code must keep it from the first failure.
          auto later = co_await failureOf(connection->receiveText());
          co_return std::make_tuple(text, end, later);
        });
    EXPECT_EQ(first, "before") << c.name;
    EXPECT_EQ(errorAs<WebSocketClosed>(ending), c.expected)
        << c.name << ": " << testing::describe(ending);
    EXPECT_EQ(errorAs<WebSocketClosed>(again), WebSocketClosed(1006, "")) << c.name;
  }
}

TEST(BeastWebSocketTransport, SendPingOnlyReportsWhetherTheConnectionIsOpen) {
  std::promise<int> pingsSeen;
  Server server(relayServer([&](Server::Session &session) {
    session.read();
    // Had a ping been sent before "after ping", it would have been counted by now. The expected 0
    // shows both that sendPing() puts nothing on the wire with the relay settings and that opening
    // sends no proving ping.
    pingsSeen.set_value(session.pingsReceived());
    while (session.read()) {
    }
  }));
  BeastWebSocketTransport transport(quick(BeastWebSocketTransport::relay()));
  auto [whileOpen, afterClose, receiveAfterClose] = runCoroutine(
      [&]() -> Awaitable<std::tuple<std::exception_ptr, std::exception_ptr, std::exception_ptr>> {
        auto connection = co_await transport.open(server.url(), {});
        auto open = co_await failureOf(connection->sendPing());
        co_await connection->send("after ping");
        connection->close();
        connection->close();
        auto closed = co_await failureOf(connection->sendPing());
        auto receive = co_await failureOf(connection->receiveText());
        co_return std::make_tuple(open, closed, receive);
      });
  EXPECT_FALSE(whileOpen);
  EXPECT_EQ(pingsSeen.get_future().get(), 0);
  EXPECT_EQ(errorAs<WebSocketClosed>(afterClose), WebSocketClosed(1006, ""));
  EXPECT_EQ(errorAs<WebSocketClosed>(receiveAfterClose), WebSocketClosed(1006, ""));
}

TEST(BeastWebSocketTransport, KeepAlivePingsAnIdlePeerAndDropsADeadOne) {
  auto settings = quick(BeastWebSocketTransport::relay());
  settings.keepAliveInterval = 100ms;

  // A live peer answers the pings it gets while the client is idle.
  std::promise<int> pingsSeen;
  Server live(relayServer([&](Server::Session &session) {
    session.read();
    pingsSeen.set_value(session.pingsReceived());
  }));
  BeastWebSocketTransport transport(settings);
  runCoroutine([&]() -> Awaitable<void> {
    auto connection = co_await transport.open(live.url(), {});
    // Four intervals of idling leave room for several pings. The test asks for just one, since
    // real timers on a busy machine may run late.
    co_await sleepFor(400ms);
    co_await connection->send("still here");
    connection->close();
  });
  EXPECT_GE(pingsSeen.get_future().get(), 1);

  // A peer that stops reading never answers: a pending receive fails.
  Server dead(relayServer([](Server::Session &session) { session.hold(); }));
  // Opening succeeds although this peer reads nothing, because the relay settings do not wait for
  // a proving ping. The silence is noticed by keep-alive, which ends the receive with 1006.
  auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    auto connection = co_await transport.open(dead.url(), {});
    co_return co_await failureOf(connection->receiveText());
  });
  EXPECT_EQ(errorAs<WebSocketClosed>(error), WebSocketClosed(1006, ""));
}

TEST(BeastWebSocketTransport, CancelledConnectThrowsTheCancellation) {
  Server::Options options;
  options.decide = [](const Server::Request &) { return Server::Answer::neverAnswer(); };
  Server server(options);
  auto settings = BeastWebSocketTransport::relay();
  settings.handshakeTimeout = 120s; // only the cancellation can end this attempt soon
  settings.clock = Clock::system();
  BeastWebSocketTransport transport(settings);
  auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::exception_ptr connectError;
    auto attempt = [&]() -> Awaitable<void> {
      // Stored in an outer variable because || hands back only the winner's result, and the
      // attempt is meant to lose. Its error would otherwise be gone.
      connectError = co_await failureOf(transport.connect(server.url(), {}));
    };
    // The race ends once the losing attempt has ended too.
    co_await (attempt() || sleepFor(300ms));
    co_return connectError;
  });
  auto cancelled = errorAs<boost::system::system_error>(error);
  ASSERT_TRUE(cancelled) << testing::describe(error);
  // Not wrapped in a handshake failure: a caller that cancelled gets its own cancellation back and
  // does not mistake it for a server that could not be reached.
  EXPECT_EQ(cancelled->code(), boost::asio::error::operation_aborted);
}

TEST(BeastPreviewTunnelTransport, CarriesWholeBinaryMessagesUpToTheFrameLimit) {
  constexpr std::size_t limit = 16'842'756;
  Server server(relayServer([&](Server::Session &session) {
    auto go = session.read();
    session.send(std::string(limit, 'p'), false);
    session.send("text frame", true);
    // The excess is one byte more than a 65,536-byte piece, so even a check made between pieces
    // must catch it: 258 full pieces are 16,908,288 bytes, already over 16,842,756, with 5 bytes
    // still to come. The message of exactly the limit is 257 full pieces and 4 bytes, and passes.
    session.send(std::string(limit + 65'537, 'q'), false);
    while (session.read()) {
    }
  }));
  BeastPreviewTunnelTransport transport(quick(BeastWebSocketTransport::previewTunnel()));
  auto [whole, text, over, sendAfter] = runCoroutine(
      [&]() -> Awaitable<std::tuple<std::size_t, Bytes, std::exception_ptr, std::exception_ptr>> {
        auto tunnel = co_await transport.connect(server.url(), {});
        const Bytes go{'g', 'o'};
        co_await tunnel->send(go);
        auto first = co_await tunnel->receive();
        auto second = co_await tunnel->receive();
        auto third = co_await failureOf(tunnel->receive());
        const Bytes more{1, 2, 3};
        auto late = co_await failureOf(tunnel->send(more));
        co_return std::make_tuple(first.size(), second, third, late);
      });
  EXPECT_EQ(whole, limit);
  // The tunnel hands over a text message as plain bytes, just as it does a binary one.
  EXPECT_EQ(std::string(text.begin(), text.end()), "text frame");
  EXPECT_EQ(errorAs<WebSocketClosed>(over), WebSocketClosed(1009, "message too big"));
  EXPECT_EQ(errorAs<WebSocketClosed>(sendAfter), WebSocketClosed(1006, ""));
}

TEST(BeastPreviewTunnelTransport, SendAfterCloseSendsNothing) {
  std::promise<std::vector<std::string>> seen;
  Server server(relayServer([&](Server::Session &session) {
    std::vector<std::string> messages;
    while (auto message = session.read()) {
      messages.push_back(message->bytes);
    }
    seen.set_value(messages);
  }));
  BeastPreviewTunnelTransport transport(quick(BeastWebSocketTransport::previewTunnel()));
  auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    auto tunnel = co_await transport.connect(server.url(), {});
    const Bytes a{'a'};
    const Bytes b{'b'};
    co_await tunnel->send(a);
    tunnel->close();
    co_return co_await failureOf(tunnel->send(b));
  });
  EXPECT_EQ(errorAs<WebSocketClosed>(error), WebSocketClosed(1006, ""));
  // The first send had finished before close(), so it arrives; the second is turned down on the
  // client's side and never reaches the server.
  EXPECT_EQ(seen.get_future().get(), std::vector<std::string>{"a"});
}

TEST(BeastWebSocketTransport, TLSChecksTheCertificateAndItsHostName) {
  const auto forLocalhost = testing::makeSelfSignedCertificate({"localhost"});
  const auto forElsewhere = testing::makeSelfSignedCertificate({"relay.wrong.example"});
  struct Case {
    const char *name;
    testing::TestCertificate served;
    std::string trusted;
    bool opens;
  };
  // Trust and name are tested apart: the second certificate is trusted but made for another host,
  // the third has the right name but is not given as trusted. Either flaw alone must stop the
  // connection.
  const Case cases[] = {
      {"trusted, right name", forLocalhost, forLocalhost.certificatePEM, true},
      {"trusted, wrong name", forElsewhere, forElsewhere.certificatePEM, false},
      {"untrusted", forLocalhost, "", false},
  };
  for (const auto &c : cases) {
    Server::Options options = relayServer([](Server::Session &session) {
      if (auto message = session.read()) {
        session.send(message->bytes, true);
      }
      while (session.read()) {
      }
    });
    options.tls = c.served;
    Server server(options);
    auto settings = quick(BeastWebSocketTransport::relay());
    settings.extraTrustedCertificates = c.trusted;
    BeastWebSocketTransport transport(settings);
    std::optional<std::string> echoed;
    auto exchange = [&]() -> Awaitable<void> {
      // The URL says localhost, not the numeric address, because that is the name the certificate
      // is checked against.
      auto connection = co_await transport.open(server.url("/relay", "localhost"), {});
      co_await connection->send("sealed");
      echoed = co_await connection->receiveText();
      connection->close();
    };
    auto error = runCoroutine([&] { return failureOf(exchange()); });
    if (c.opens) {
      EXPECT_FALSE(error) << c.name << ": " << testing::describe(error);
      EXPECT_EQ(echoed, "sealed") << c.name;
    } else {
      auto failed = errorAs<WebSocketHandshakeFailed>(error);
      ASSERT_TRUE(failed) << c.name << ": " << testing::describe(error);
      EXPECT_FALSE(failed->status()) << c.name;
      auto cause = errorAs<WebSocketIOError>(failed->underlying());
      ASSERT_TRUE(cause) << c.name;
      EXPECT_EQ(cause->operation(), "TLS") << c.name;
      // The failure comes before any HTTP is sent, so a server that fails the check never sees the
      // request or its headers.
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
  }
}

// Without keep-alive and the proving ping (local settings), a peer that breaks the protocol or
// closes but keeps TCP open ends the receive once the close time-out has passed, with the code
// sent back or the peer's own.
TEST(BeastWebSocketTransport, ALocalPeerLingeringAfterAViolationOrItsCloseEndsOnTheClock) {
  using Peer = testing::RawWebSocketPeer;
  struct Case {
    const char *name;
    std::string frames;
    // Every case ends in a WebSocketClosed with these settings: a violation shows the code sent
    // back with no reason, a proper close the peer's own code and reason.
    WebSocketClosed closed;
  };
  for (const Case &c :
       {Case{"reserved bit", Peer::frame(0x1, "", true, 4), WebSocketClosed(1002, "")},
        Case{"text that is not UTF-8", Peer::frame(0x1, "\xC3\x28"), WebSocketClosed(1007, "")},
        Case{"close", Peer::frame(0x8, Peer::closePayload(1000, "bye")),
             WebSocketClosed(1000, "bye")}}) {
    SCOPED_TRACE(c.name);
    Peer peer([&](Peer::Connection &connection) {
      // Written at once, with no ping to answer first, since the local settings open without a
      // proving ping.
      connection.writeByteByByte(c.frames);
      connection.readUntilClose();
    });
    auto settings = BeastWebSocketTransport::local();
    // An interval of zero turns keep-alive off. The helper waits for the close time-out to be the
    // only sleep on the clock, so a keep-alive sleeping beside it would spoil that wait.
    settings.keepAliveInterval = 0ms;
    auto ended = receiveEndOnTheCloseTimeout(settings, peer.url());
    ASSERT_TRUE(ended);
    auto closed = errorAs<WebSocketClosed>(*ended);
    ASSERT_TRUE(closed) << testing::describe(*ended);
    EXPECT_EQ(*closed, c.closed);
  }
}

} // namespace
} // namespace kestro
