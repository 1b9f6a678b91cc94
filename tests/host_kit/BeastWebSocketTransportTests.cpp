/*
 * Runs the client WebSocket transports against servers on the same machine and checks how each way
 * of opening, refusing, ending and overfilling a connection reaches the caller. A server handler
 * plays the peer's part, while a client coroutine returns its results or caught errors to the
 * test, which checks them after the coroutine has ended. What the server saw comes back through
 * promises or its list of requests. Most tests run on the real clock with short waits, and the
 * last one moves a virtual clock by hand.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>

#include "async/Async.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "host_kit/BeastPreviewTunnelTransport.hpp"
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

// The relay settings turn away a peer that announces no version, so this server sends one with
// every accepted upgrade and lets a test concentrate on what follows.
Server::Options relayServer(std::function<void(Server::Session &)> handler) {
  Server::Options options;
  options.decide = [](const Server::Request &) {
    return Server::Answer::accept({{"X-Protocol-Version", "3.9"}});
  };
  options.handler = std::move(handler);
  return options;
}

// The short handshake limit keeps a stuck attempt from holding up the run.
BeastWebSocketTransport::Settings quick(BeastWebSocketTransport::Settings settings) {
  settings.handshakeTimeout = 500ms;
  settings.clock = Clock::system();
  return settings;
}

Awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  // The timer runs on the executor of the calling coroutine, so cancelling that coroutine ends the
  // wait too.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(BeastWebSocketTransport, RelayNeedsAVersionHeaderAndLocalPeersDoNot) {
  struct Case {
    const char *name;
    BeastWebSocketTransport::Settings settings;
    std::optional<std::string> announced;
    bool opens;
  };
  // Relay settings take 3.9 and turn away both a missing version and 2.9. Local settings open
  // without one, and the connection then reports no version.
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
      // A client that turns the version down closes without sending a message, so there may be
      // none to answer.
      if (auto message = session.read()) {
        session.send("re:" + message->bytes, true);
      }
      // Reading on until the session ends lets the client's close frame arrive, and only then is
      // its close code known.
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
    // The error comes back as a value, null on success, so that both outcomes can be checked in
    // one place.
    auto error = runCoroutine([&] { return failureOf(exchange()); });
    if (c.opens) {
      EXPECT_FALSE(error) << c.name << ": " << testing::describe(error);
      EXPECT_EQ(reply, "re:hi") << c.name;
      EXPECT_EQ(version, c.announced) << c.name;
    } else {
      // The server did accept the upgrade; it is the client that rejects the version afterwards.
      auto incompatible = errorAs<ProtocolIncompatibility>(error);
      ASSERT_TRUE(incompatible) << c.name;
      EXPECT_EQ(incompatible->errorCase(), ProtocolIncompatibility::Case::relayOutdated);
    }
    // This holds for the rejected cases too: the client leaves with a normal close and does not
    // just drop the line. Waiting on the future also ensures that the handler is done.
    EXPECT_EQ(closeCode.get_future().get(), 1000) << c.name;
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
    // A refusal carries the HTTP status and no underlying error. A failed TLS handshake is the
    // reverse, with a cause and no status.
    EXPECT_EQ(refused->status(), status);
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
    // Of 150,000 bytes the first two pieces bring 131,072, past the limit with more to come, so
    // the message is refused. Of 120,000 the first piece brings 65,536, within the limit, and the
    // second ends the message, so the whole is delivered although it is larger than the limit.
    settings.maxMessageSize = 100'000;
    BeastWebSocketTransport transport(settings);
    auto [received, failure, sendAfter] = runCoroutine(
        [&]() -> Awaitable<std::tuple<std::size_t, std::exception_ptr, std::exception_ptr>> {
          auto connection = co_await transport.open(server.url(), {});
          co_await connection->send("go");
          std::size_t size = 0;
          std::exception_ptr error;
          try {
            size = (co_await connection->receiveText()).size();
          } catch (...) {
            // A coroutine may not co_await inside a catch block, so the error is stored and the
            // next send is tried after it.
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
      // The refused message ended the connection, so the send after it fails. After a delivered
      // message, even one above the limit, the connection stays usable.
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
  // A close frame passes on its code and reason. One without a code reads as 1005, and a line
  // dropped without any close frame as 1006.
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
          // The message sent just before the ending must still be delivered, and only the next
          // receive reports how the connection ended.
          auto text = co_await connection->receiveText();
          auto end = co_await failureOf(connection->receiveText());
          auto later = co_await failureOf(connection->receiveText());
          co_return std::make_tuple(text, end, later);
        });
    EXPECT_EQ(first, "before") << c.name;
    EXPECT_EQ(errorAs<WebSocketClosed>(ending), c.expected)
        << c.name << ": " << testing::describe(ending);
    // The peer's code is reported once. Whoever asks again gets 1006 with no reason, so the first
    // error is the one to keep.
    EXPECT_EQ(errorAs<WebSocketClosed>(again), WebSocketClosed(1006, "")) << c.name;
  }
}

TEST(BeastWebSocketTransport, SendPingOnlyReportsWhetherTheConnectionIsOpen) {
  std::promise<int> pingsSeen;
  Server server(relayServer([&](Server::Session &session) {
    session.read();
    // Frames arrive in order, so a ping sent before the message would have been counted by the
    // time the message is read. A count of zero shows that the call put nothing on the wire.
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
        // A second close must do no harm.
        connection->close();
        // Once closed on this side, both the ping and the receive fail at once with 1006, although
        // the peer did not end the connection.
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
  // The interval is far below the 400 milliseconds for which the client stays idle, so several
  // pings fit in. The test asks for only one, which leaves room for a slow machine.
  settings.keepAliveInterval = 100ms;

  // A live peer answers the pings it gets while the client is idle.
  std::promise<int> pingsSeen;
  Server live(relayServer([&](Server::Session &session) {
    // The server counts pings while it waits in this read, which ends with the message sent after
    // the idle time.
    session.read();
    pingsSeen.set_value(session.pingsReceived());
  }));
  BeastWebSocketTransport transport(settings);
  runCoroutine([&]() -> Awaitable<void> {
    auto connection = co_await transport.open(live.url(), {});
    co_await sleepFor(400ms);
    co_await connection->send("still here");
    connection->close();
  });
  EXPECT_GE(pingsSeen.get_future().get(), 1);

  // A peer that stops reading never answers: a pending receive fails.
  Server dead(relayServer([](Server::Session &session) { session.hold(); }));
  // Nothing but the missing answer to a ping can end this receive, since the peer neither closes
  // nor drops the line.
  auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    auto connection = co_await transport.open(dead.url(), {});
    co_return co_await failureOf(connection->receiveText());
  });
  EXPECT_EQ(errorAs<WebSocketClosed>(error), WebSocketClosed(1006, ""));
}

TEST(BeastWebSocketTransport, CancelledConnectThrowsTheCancellation) {
  Server::Options options;
  // The connection is made but the upgrade gets no reply, so the attempt hangs in the handshake.
  options.decide = [](const Server::Request &) { return Server::Answer::neverAnswer(); };
  Server server(options);
  auto settings = BeastWebSocketTransport::relay();
  settings.handshakeTimeout = 120s; // only the cancellation can end this attempt soon
  settings.clock = Clock::system();
  BeastWebSocketTransport transport(settings);
  auto error = runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The race passes on the result of the winner alone. The cancelled attempt therefore leaves
    // its error in this variable, which lives outside it.
    std::exception_ptr connectError;
    auto attempt = [&]() -> Awaitable<void> {
      connectError = co_await failureOf(transport.connect(server.url(), {}));
    };
    // The race ends once the losing attempt has ended too.
    co_await (attempt() || sleepFor(300ms));
    co_return connectError;
  });
  // The caller gets the plain cancellation of Asio, not a failed handshake, and so can tell a
  // withdrawn attempt from a broken one.
  auto cancelled = errorAs<boost::system::system_error>(error);
  ASSERT_TRUE(cancelled) << testing::describe(error);
  EXPECT_EQ(cancelled->code(), boost::asio::error::operation_aborted);
}

TEST(BeastPreviewTunnelTransport, CarriesWholeBinaryMessagesUpToTheFrameLimit) {
  constexpr std::size_t limit = 16'842'756;
  Server server(relayServer([&](Server::Session &session) {
    auto go = session.read();
    // A message of exactly the limit must arrive whole.
    session.send(std::string(limit, 'p'), false);
    // The tunnel hands over a text message as bytes as well, without an error.
    session.send("text frame", true);
    // The surplus is one byte more than a piece of 65,536. Whatever the size of the last piece up
    // to that, at least one byte above the limit is in before it arrives, so the message cannot
    // slip through as 120,000 bytes did above.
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
        // The oversized message closed the tunnel, so sending fails as well.
        auto late = co_await failureOf(tunnel->send(more));
        co_return std::make_tuple(first.size(), second, third, late);
      });
  EXPECT_EQ(whole, limit);
  EXPECT_EQ(std::string(text.begin(), text.end()), "text frame");
  EXPECT_EQ(errorAs<WebSocketClosed>(over), WebSocketClosed(1009, "message too big"));
  EXPECT_EQ(errorAs<WebSocketClosed>(sendAfter), WebSocketClosed(1006, ""));
}

TEST(BeastPreviewTunnelTransport, SendAfterCloseSendsNothing) {
  std::promise<std::vector<std::string>> seen;
  Server server(relayServer([&](Server::Session &session) {
    std::vector<std::string> messages;
    // The loop ends when the client's close arrives, so the list is complete when it is handed
    // over.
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
    // The close follows the send directly, and the message already sent must still reach the
    // server. The one after it must fail for the caller and never show up there.
    tunnel->close();
    co_return co_await failureOf(tunnel->send(b));
  });
  EXPECT_EQ(errorAs<WebSocketClosed>(error), WebSocketClosed(1006, ""));
  EXPECT_EQ(seen.get_future().get(), std::vector<std::string>{"a"});
}

TEST(BeastWebSocketTransport, TLSChecksTheCertificateAndItsHostName) {
  // A self-signed certificate is its own issuer, so trusting it means passing the same certificate
  // as an extra trusted one.
  const auto forLocalhost = testing::makeSelfSignedCertificate({"localhost"});
  const auto forElsewhere = testing::makeSelfSignedCertificate({"relay.wrong.example"});
  struct Case {
    const char *name;
    testing::TestCertificate served;
    std::string trusted;
    bool opens;
  };
  // The second certificate is itself trusted, so its name alone can make it fail. The third has
  // the right name and fails for want of trust.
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
      // The address uses the host name and not a number, because that name is what the certificate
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
      // The attempt ended before any HTTP answer, so there is no status. The cause names the step
      // that failed.
      EXPECT_FALSE(failed->status()) << c.name;
      auto cause = errorAs<WebSocketIOError>(failed->underlying());
      ASSERT_TRUE(cause) << c.name;
      EXPECT_EQ(cause->operation(), "TLS") << c.name;
      // No upgrade request reached the server, so the headers were not sent to a peer whose
      // certificate had failed.
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
  }
}

// Without keep-alive, a peer that breaks the protocol or closes but keeps TCP open ends the
// receive once the close time-out has passed, with the code sent back or the peer's own.
TEST(BeastWebSocketTransport, APeerLingeringAfterAViolationOrItsCloseEndsOnTheClock) {
  using Peer = testing::RawWebSocketPeer;
  struct Case {
    const char *name;
    std::string frames;
    WebSocketClosed closed;
  };
  // The first frame sets a reserved bit, a protocol error answered with 1002. In the second, C3
  // opens a two-byte character but 28 cannot continue it, which gives 1007. The third is a proper
  // close, whose own code and reason are reported.
  for (const Case &c :
       {Case{"reserved bit", Peer::frame(0x1, "", true, 4), WebSocketClosed(1002, "")},
        Case{"text that is not UTF-8", Peer::frame(0x1, "\xC3\x28"), WebSocketClosed(1007, "")},
        Case{"close", Peer::frame(0x8, Peer::closePayload(1000, "bye")),
             WebSocketClosed(1000, "bye")}}) {
    SCOPED_TRACE(c.name);
    Peer peer([&](Peer::Connection &connection) {
      // Writing single bytes makes the client put each frame together from many small reads.
      connection.writeByteByByte(c.frames);
      connection.readUntilClose();
    });
    testing::VirtualTimeLoop loop;
    auto settings = BeastWebSocketTransport::local();
    // With keep-alive off, the close time-out is the only timer left, as the wait for a single
    // deadline below requires.
    settings.keepAliveInterval = 0ms;
    settings.closeTimeout = 10s;
    settings.clock = loop.clock;
    BeastWebSocketTransport transport(settings);
    std::shared_ptr<BeastWebSocketConnection> connection;
    // The lambda is a temporary that is gone while its coroutine still runs, so captures would
    // dangle. What it needs goes in as parameters, and the two references point to locals that
    // outlive the run.
    auto opened = loop.start([](BeastWebSocketTransport &transport, std::string url,
                                std::shared_ptr<BeastWebSocketConnection> &out) -> Awaitable<void> {
      out = co_await transport.open(std::move(url), {});
    }(transport, peer.url(), connection));
    ASSERT_TRUE(loop.runUntil([&] { return opened->has_value(); }));
    // The outer value says that the coroutine has ended, the inner one is its error, null on
    // success.
    ASSERT_EQ(**opened, nullptr) << testing::describe(**opened);
    auto received =
        loop.start([](std::shared_ptr<BeastWebSocketConnection> connection) -> Awaitable<void> {
          co_await connection->receiveText();
        }(connection));
    // The clock may move only after the client has read the bad frame and set its timer. Advanced
    // earlier, the deadline would be counted from a later time.
    ASSERT_TRUE(loop.awaitOnlyDeadlineIn(10s));
    // At 9.999 seconds the receive must still be waiting, and the last millisecond ends it. This
    // pins the time-out from both sides without any real waiting.
    loop.clock->advance(10s - 1ms);
    EXPECT_FALSE(received->has_value());
    loop.clock->advance(1ms);
    ASSERT_TRUE(loop.runUntil([&] { return received->has_value(); }));
    auto closed = errorAs<WebSocketClosed>(**received);
    ASSERT_TRUE(closed) << testing::describe(**received);
    EXPECT_EQ(*closed, c.closed);
  }
}

} // namespace
} // namespace kestro
