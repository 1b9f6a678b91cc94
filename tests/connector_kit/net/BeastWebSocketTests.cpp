#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "async/Async.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "support/AsyncExpect.hpp"
#include "support/RawWebSocketPeer.hpp"
#include "support/RequestHead.hpp"
#include "support/VirtualClock.hpp"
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
  options.clock = Clock::system();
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

// A refused upgrade whose chunked body never ends its chunk line: what the client gathers of it
// stays bounded, the upgrade fails at once instead of taking in all the server sends.
TEST(BeastWebSocket, ARefusalWithAnEndlessChunkLineIsNotGathered) {
  constexpr std::size_t total = 64 * 1024 * 1024;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  std::atomic<std::size_t> written{0};
  std::thread server([&] {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io);
    acceptor.accept(socket, ec);
    testing::readRequestHead(socket, ec);
    boost::asio::write(
        socket,
        boost::asio::buffer("HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n1;x="),
        ec);
    const std::string filler(64 * 1024, 'a');
    while (!ec && written < total) {
      written += boost::asio::write(socket, boost::asio::buffer(filler), ec);
    }
    socket.close(ec);
  });
  auto options = quickOptions();
  options.handshakeTimeout = 60s;
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto error = runCoroutine([&] { return failureOf(BeastWebSocket::connect(url, {}, options)); });
  server.join();
  auto failed = errorAs<WebSocketHandshakeFailed>(error);
  ASSERT_TRUE(failed) << testing::describe(error);
  auto step = errorAs<WebSocketIOError>(failed->underlying());
  ASSERT_TRUE(step) << testing::describe(error);
  EXPECT_EQ(step->code().value(), EMSGSIZE) << testing::describe(error);
  EXPECT_LT(written, total);

  // A refusal with a body as large as Beast takes still carries its status.
  Server refusing(Server::Options{[](const Server::Request &) {
    return Server::Answer::refuse(401, std::string(8 * 1024 * 1024, 'b'));
  }});
  auto refused =
      runCoroutine([&] { return failureOf(BeastWebSocket::connect(refusing.url(), {}, options)); });
  ASSERT_TRUE(errorAs<WebSocketHandshakeFailed>(refused)) << testing::describe(refused);
  EXPECT_EQ(errorAs<WebSocketHandshakeFailed>(refused)->status(), 401);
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

// Messages cross the 64 KiB pieces the client reads in and the frames both sides write in; each
// comes back whole, byte for byte, with its kind.
TEST(BeastWebSocket, MessagesOfEverySizeArriveWholeBothWays) {
  std::vector<BeastWebSocket::Message> sent;
  const std::size_t sizes[] = {0, 1, 4096, 65535, 65536, 65537, 3 * 65536 + 17, 1'000'003};
  for (std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    }
    sent.push_back({bytes, size % 2 == 0});
  }
  Server::Options options;
  options.handler = [](Server::Session &session) {
    while (auto message = session.read()) {
      session.send(message->bytes, message->text);
    }
  };
  Server server(options);
  runCoroutine([&]() -> Awaitable<void> {
    auto socket = co_await BeastWebSocket::connect(server.url(), {}, quickOptions());
    for (const auto &message : sent) {
      co_await socket->send(message.bytes, message.text);
    }
    for (const auto &message : sent) {
      auto echoed = co_await socket->receive();
      EXPECT_EQ(echoed.bytes.size(), message.bytes.size());
      EXPECT_TRUE(echoed.bytes == message.bytes) << "message of " << message.bytes.size();
      EXPECT_EQ(echoed.text, message.text) << "message of " << message.bytes.size();
    }
    socket->close();
  });
}

// ---- Time limits in virtual time -----------------------------------------------------------
// The sockets are real and the server runs on threads of its own; every time limit of the
// connection sleeps on a virtual clock that only the test moves.

// A client connection on a context of the test's own, driven from the test's thread.
class VirtualTimeClient {
public:
  explicit VirtualTimeClient(BeastWebSocketOptions options = {}) {
    options.clock = clock;
    options_ = std::move(options);
  }

  // Ends the connection and lets everything of it run out, so that no sleep stays behind on
  // the clock.
  ~VirtualTimeClient() {
    if (socket) {
      socket->abort();
      socket.reset();
    }
    EXPECT_TRUE(runUntil([&] { return context.stopped(); }));
  }

  // Connects and runs the context until the connection is open.
  void connect(const std::string &url) {
    auto options = options_;
    spawnDetached(context.get_executor(), [this, url, options]() -> Awaitable<void> {
      auto opened = co_await BeastWebSocket::connect(url, {}, options);
      socket = std::move(opened);
    });
    ASSERT_TRUE(runUntil([&] { return socket != nullptr; }));
  }

  // Runs the context (real socket work, no time passing) until `done` holds.
  template <typename F> bool runUntil(F done) {
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > bound) {
        return false;
      }
      context.restart();
      context.run_one_for(10ms);
    }
    return true;
  }

  // Starts `task` and records how it ended.
  std::shared_ptr<std::optional<std::exception_ptr>> start(Awaitable<void> task) {
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    spawnDetached(context.get_executor(),
                  [outcome, task = std::move(task)]() mutable -> Awaitable<void> {
                    auto failure = co_await failureOf(std::move(task));
                    *outcome = failure;
                  });
    runReady(context);
    return outcome;
  }

  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<BeastWebSocket> socket;

private:
  BeastWebSocketOptions options_;
};

std::optional<std::errc> ioErrorOf(const std::exception_ptr &error) {
  if (auto io = errorAs<WebSocketIOError>(error)) {
    return static_cast<std::errc>(io->code().value());
  }
  return std::nullopt;
}

// Messages read ahead are handed over in bursts: a receive cancelled after its burst was taken
// leaves it to the next receive, so none is lost or reordered, and after close() nothing more
// is handed out, taken or not.
TEST(BeastWebSocket, ACancelledReceiveLosesNoMessageAndNoneComesAfterClose) {
  constexpr int large = 30; // each fills a burst of its own
  constexpr int small = 50;
  Server server(Server::Options{[](const Server::Request &) { return Server::Answer::accept(); },
                                [](Server::Session &session) {
                                  for (int n = 0; n < large + small; ++n) {
                                    const std::size_t padding = n < large ? 200 * 1024 : 10;
                                    session.send(std::to_string(n) + std::string(padding, '.'),
                                                 true);
                                  }
                                  session.hold();
                                }});
  VirtualTimeClient client;
  client.connect(server.url());
  auto socket = client.socket;
  std::vector<int> got;
  auto receiveOne = [socket, &got]() -> Awaitable<void> {
    auto message = co_await socket->receive();
    got.push_back(std::stoi(message.bytes.substr(0, message.bytes.find('.'))));
  };
  for (int round = 0; round < large / 2; ++round) {
    // Cancelled before it could run, while its burst is already being taken.
    boost::asio::cancellation_signal stop;
    bool ended = false;
    boost::asio::co_spawn(client.context, receiveOne(),
                          boost::asio::bind_cancellation_slot(
                              stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
    stop.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(client.runUntil([&] { return ended; }));
    auto next = client.start(receiveOne());
    ASSERT_TRUE(client.runUntil([&] { return next->has_value(); }));
    ASSERT_FALSE(**next) << testing::describe(**next);
  }
  while (got.size() < static_cast<std::size_t>(large + 1)) {
    auto next = client.start(receiveOne());
    ASSERT_TRUE(client.runUntil([&] { return next->has_value(); }));
  }
  for (std::size_t n = 0; n < got.size(); ++n) {
    ASSERT_EQ(got[n], static_cast<int>(n)) << "a message was lost or came out of order";
  }

  socket->close();
  auto after = client.start(receiveOne());
  ASSERT_TRUE(client.runUntil([&] { return after->has_value(); }));
  const auto closed = errorAs<WebSocketClosed>(**after);
  ASSERT_TRUE(closed) << testing::describe(**after);
  EXPECT_EQ(closed->code(), 1006);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(large + 1));
}

TEST(BeastWebSocket, AnUnansweredPingTimesOutOnTheClock) {
  Server server(Server::Options{[](const Server::Request &) { return Server::Answer::accept(); },
                                [](Server::Session &session) { session.hold(); }});
  VirtualTimeClient client;
  client.connect(server.url());
  auto ping = client.start(client.socket->ping(5s));
  EXPECT_EQ(client.clock->nextDeadline(), client.clock->now() + 5s);
  client.clock->advance(5s - 1ms);
  EXPECT_FALSE(ping->has_value());
  client.clock->advance(1ms);
  ASSERT_TRUE(ping->has_value());
  EXPECT_EQ(ioErrorOf(**ping), std::errc::timed_out) << testing::describe(**ping);
  client.socket->abort();
}

// A close is bounded twice: the closing handshake by the handshake limit once the closing frame
// is out, and everything close() still sends by the close limit.
TEST(BeastWebSocket, AnUnfinishedCloseEndsOnTheClock) {
  struct Case {
    const char *name;
    bool stuckSendFirst; // a send the server never reads holds the closing frame back
    Duration end;
  };
  for (const Case &c : {Case{"closing handshake unanswered", false, 1h},
                        Case{"closing frame stuck behind a send", true, 2h}}) {
    Server server(Server::Options{[](const Server::Request &) { return Server::Answer::accept(); },
                                  [](Server::Session &session) {
                                    session.read();
                                    session.hold(); // never reads again
                                  }});
    BeastWebSocketOptions options;
    options.handshakeTimeout = 1h;
    options.closeTimeout = 2h;
    VirtualTimeClient client(options);
    client.connect(server.url());
    auto hello = client.start(client.socket->send("hi", true));
    ASSERT_TRUE(client.runUntil([&] { return hello->has_value(); })) << c.name;
    if (c.stuckSendFirst) {
      client.start(client.socket->send(std::string(64 * 1024 * 1024, 'x'), false));
    }
    client.socket->close();
    client.socket.reset(); // nothing of the connection may stay behind once it has ended
    runReady(client.context);
    client.clock->advance(c.end - 1s);
    EXPECT_FALSE(client.context.stopped()) << c.name << ": ended before its limit";
    client.clock->advance(1s);
    EXPECT_TRUE(client.runUntil([&] { return client.context.stopped(); }))
        << c.name << ": still open after its limit";
    EXPECT_EQ(client.clock->sleeperCount(), 0u) << c.name;
  }
}

TEST(BeastWebSocket, KeepAlivePingsEveryIntervalAndGivesUpAfterTwoWithoutAPong) {
  BeastWebSocketOptions options;
  options.keepAliveInterval = 10s;

  // A live peer: the ping goes out once an interval has passed since the connection opened.
  std::promise<std::pair<int, int>> pingsSeen;
  Server live(Server::Options{[](const Server::Request &) { return Server::Answer::accept(); },
                              [&](Server::Session &session) {
                                session.read();
                                const int before = session.pingsReceived();
                                session.read();
                                pingsSeen.set_value({before, session.pingsReceived()});
                                while (session.read()) {
                                }
                              }});
  VirtualTimeClient client(options);
  client.connect(live.url());
  client.start(client.socket->send("before", true));
  client.clock->advance(10s);
  client.start(client.socket->send("after", true));
  auto seen = pingsSeen.get_future();
  ASSERT_TRUE(client.runUntil([&] { return seen.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(seen.get(), (std::pair<int, int>{0, 1}));
  client.socket->close();

  // A peer that answers nothing: a pending receive fails after two intervals.
  Server dead(Server::Options{[](const Server::Request &) { return Server::Answer::accept(); },
                              [](Server::Session &session) { session.hold(); }});
  VirtualTimeClient deadClient(options);
  deadClient.connect(dead.url());
  auto receiving = std::make_shared<std::optional<std::exception_ptr>>();
  auto socket = deadClient.socket;
  spawnDetached(deadClient.context.get_executor(), [receiving, socket]() -> Awaitable<void> {
    auto failure = co_await failureOf(socket->receive());
    *receiving = failure;
  });
  runReady(deadClient.context);
  deadClient.clock->advance(20s - 1ms);
  EXPECT_FALSE(receiving->has_value());
  deadClient.clock->advance(1ms);
  ASSERT_TRUE(receiving->has_value());
  EXPECT_EQ(ioErrorOf(**receiving), std::errc::timed_out) << testing::describe(**receiving);

  // A peer that goes on sending but reads nothing answers no ping either: its messages arrive
  // every few seconds, yet a receive fails two intervals after the connection opened.
  std::mutex mutex;
  std::condition_variable changed;
  int toSay = 0;
  bool ended = false;
  Server talker(Server::Options{[](const Server::Request &) { return Server::Answer::accept(); },
                                [&](Server::Session &session) {
                                  for (;;) {
                                    std::unique_lock lock(mutex);
                                    changed.wait(lock, [&] { return ended || toSay > 0; });
                                    if (ended) {
                                      return;
                                    }
                                    --toSay;
                                    lock.unlock();
                                    session.send("still talking", true);
                                  }
                                }});
  auto say = [&](bool end) {
    std::lock_guard lock(mutex);
    ++toSay;
    ended = end;
    changed.notify_all();
  };
  // The talker's thread ends before the server joins it, however the test ends.
  std::shared_ptr<void> silenced(nullptr, [&](void *) { say(true); });
  VirtualTimeClient talking(options);
  talking.connect(talker.url());
  auto heard = std::make_shared<int>(0);
  auto ending = std::make_shared<std::optional<std::exception_ptr>>();
  auto talkingSocket = talking.socket;
  spawnDetached(talking.context.get_executor(),
                [heard, ending, talkingSocket]() -> Awaitable<void> {
                  try {
                    for (;;) {
                      co_await talkingSocket->receive();
                      ++*heard;
                    }
                  } catch (...) {
                    *ending = std::current_exception();
                  }
                });
  for (int step = 1; step <= 4; ++step) {
    say(false);
    ASSERT_TRUE(talking.runUntil([&] { return *heard == step; }));
    talking.clock->advance(step < 4 ? 5s : 5s - 1ms);
  }
  EXPECT_FALSE(ending->has_value()) << "ended before two intervals";
  talking.clock->advance(1ms);
  ASSERT_TRUE(talking.runUntil([&] { return ending->has_value(); }));
  EXPECT_EQ(ioErrorOf(**ending), std::errc::timed_out) << testing::describe(**ending);
}

Awaitable<void> receiveOne(std::shared_ptr<BeastWebSocket> socket) { co_await socket->receive(); }

// What a peer may do to a connection, written byte by byte: break the protocol, or close and
// keep TCP open. Each violation is in the last byte written: bytes after it end the wait at once.
// Either way the receive ends within the close time-out with the violation or the peer's code, and
// the closing frame sent back names it.
TEST(BeastWebSocket, APeerThatBreaksTheProtocolOrLingersAfterClosingEndsOnTheClock) {
  using Peer = testing::RawWebSocketPeer;
  struct Case {
    const char *name;
    std::string frames;
    int codeSentBack;
    std::optional<WebSocketClosed> closed; // none: a protocol violation
  };
  const std::vector<Case> cases = {
      {"fragmented ping", Peer::frame(0x9, "", false), 1002, std::nullopt},
      // The header alone breaks the rule.
      {"oversized ping", Peer::frame(0x9, std::string(126, 'p')).substr(0, 4), 1002, std::nullopt},
      {"reserved bit", Peer::frame(0x1, "", true, 4), 1002, std::nullopt},
      {"text that is not UTF-8", Peer::frame(0x1, "\xC3\x28"), 1007, std::nullopt},
      {"close code 999", Peer::frame(0x8, Peer::closePayload(999, "")), 1002, std::nullopt},
      {"one-byte close", Peer::frame(0x8, std::string(1, '\x03')), 1002, std::nullopt},
      {"close", Peer::frame(0x8, Peer::closePayload(1000, "bye")), 1000,
       WebSocketClosed(1000, "bye")},
      {"close inside a fragmented message",
       Peer::frame(0x1, "par", false) + Peer::frame(0x8, Peer::closePayload(1001, "away")), 1001,
       WebSocketClosed(1001, "away")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::optional<int>> sentBack;
    Peer peer([&](Peer::Connection &connection) {
      connection.writeByteByByte(c.frames);
      sentBack.set_value(connection.readUntilClose());
    });
    BeastWebSocketOptions options;
    options.closeTimeout = 10s;
    VirtualTimeClient client(options);
    client.connect(peer.url());
    auto received = client.start(receiveOne(client.socket));
    // The close time-out is the only thing left sleeping.
    ASSERT_TRUE(client.runUntil([&] {
      return client.clock->sleeperCount() == 1 &&
             client.clock->nextDeadline() == client.clock->now() + 10s;
    }));
    client.clock->advance(10s - 1ms);
    EXPECT_FALSE(received->has_value()) << "ended before the peer's time was up";
    client.clock->advance(1ms);
    ASSERT_TRUE(client.runUntil([&] { return received->has_value(); }));
    const std::exception_ptr failure = **received;
    if (c.closed) {
      auto closed = errorAs<WebSocketClosed>(failure);
      ASSERT_TRUE(closed) << testing::describe(failure);
      EXPECT_EQ(*closed, *c.closed);
    } else {
      auto io = errorAs<WebSocketIOError>(failure);
      ASSERT_TRUE(io) << testing::describe(failure);
      EXPECT_EQ(BeastWebSocket::protocolCloseCode(io->code()), c.codeSentBack)
          << testing::describe(failure);
    }
    auto answer = sentBack.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.codeSentBack);
  }
}

} // namespace
} // namespace kestro
