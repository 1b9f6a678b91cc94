// The loopback HTTP server on real sockets: curl as the outside client, raw clients for what
// curl will not send, virtual time for holds and closing.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/net/LoopbackSocket.hpp"
#include "platform/SystemSupport.hpp"
#include "support/LoopThread.hpp"
#include "support/ProgramRun.hpp"
#include "support/ResidentMemory.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Server = LocalHookServer;
using namespace std::chrono_literals;

// What the handler saw, and the holds it made.
struct Seen {
  std::mutex mutex;
  std::vector<Server::Request> requests;
  std::vector<std::shared_ptr<Server::Hold>> holds;

  std::size_t requestCount() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  std::shared_ptr<Server::Hold> hold(std::size_t index = 0) {
    std::lock_guard lock(mutex);
    return index < holds.size() ? holds[index] : nullptr;
  }

  // A handler that waits for nothing that ever comes, until it is cancelled.
  Awaitable<void> park(const Server::Request &request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    OneShot<void> never;
    try {
      co_await never.value();
    } catch (const boost::system::system_error &) {
      parkedHandlerCancelled = true;
      throw;
    }
  }
  std::atomic<bool> parkedHandlerCancelled{false};
};

// A server on its own loop thread. Requests to "/hold" are held with the given time-out;
// everything else is answered with the request's body as JSON.
class Harness {
public:
  explicit Harness(Server::Options options = {}) {
    clock = std::make_shared<VirtualClock>();
    if (options.supportDirectory == Server::defaultSupportDirectory()) {
      options.supportDirectory = support / "Kestro";
    }
    options.clock = clock;
    auto seen = this->seen;
    server = loop.run([&] {
      return std::make_unique<Server>(loop.executor(), options,
                                      [seen](Server::Request request) -> Awaitable<Server::Reply> {
                                        if (request.path == "/park") {
                                          co_await seen->park(request);
                                        }
                                        std::lock_guard lock(seen->mutex);
                                        seen->requests.push_back(request);
                                        if (request.path == "/hold") {
                                          auto hold = std::make_shared<Server::Hold>();
                                          seen->holds.push_back(hold);
                                          co_return hold;
                                        }
                                        co_return Server::Response::json(request.body);
                                      });
    });
  }
  ~Harness() {
    loop.run([&] {
      server.reset();
      return 0;
    });
    // Cancelled sleeps leave the virtual clock once the loop has run their cancellation; one
    // left behind would keep its coroutine (and the clock) alive.
    testing::eventually([&] { return clock->sleeperCount() == 0; }, 2s);
  }

  std::uint16_t start() {
    return loop.run([&] { return server->start(); });
  }
  void stop() {
    loop.run([&] {
      server->stop();
      return 0;
    });
  }
  Server::Statistics statistics() {
    return loop.run([&] { return server->statistics(); });
  }
  std::string url(std::string_view path = "/hooks/claude") {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  // Waits until one sleep alone is pending on the virtual clock and it ends `span` from now.
  // The server's time limits (a request's, a hold's, a response's, a drain's) come and go as a
  // connection moves on; this tells the one a test means from one just being cancelled.
  void awaitOnlyDeadlineIn(std::chrono::seconds span) {
    ASSERT_TRUE(testing::eventually([&] {
      return clock->sleeperCount() == 1 && clock->nextDeadline() == clock->now() + span;
    }));
  }

  testing::TempDir support{"kestro-hookserver"};
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  testing::LoopThread loop;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

Server::Options withSecret(SharedSecret::Enforcement enforcement) {
  Server::Options options;
  options.portFileName = std::string(Server::portFileName);
  options.sharedSecret = SharedSecret{std::string(SharedSecret::defaultFileName), enforcement};
  return options;
}

struct CurlResult {
  int status = 0;
  std::string body;
};

// curl posting `{}` (or another method), printing the body and then the status on a last line.
CurlResult curl(std::vector<std::string> arguments) {
  std::vector<std::string> command = {"curl", "-sS", "-o", "-", "-w", "\n%{http_code}"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto result = testing::runProgram(command);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  auto cut = result.output.rfind('\n');
  if (cut == std::string::npos) {
    return {};
  }
  return {std::atoi(result.output.c_str() + cut + 1), result.output.substr(0, cut)};
}

// A blocking client on its own context.
class RawClient {
public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void endSending() { socket_.shutdown(tcp::socket::shutdown_send); }
  void close() { socket_.close(); }
  // False once the connection refuses bytes.
  bool trySend(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // Everything until the server ends the connection.
  std::string readToEnd() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  std::string readExactly(std::size_t count) {
    std::string out(count, '\0');
    asio::read(socket_, asio::buffer(out));
    return out;
  }

private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::string roundTrip(std::uint16_t port, std::string_view request, bool endSending = false) {
  RawClient client(port);
  client.send(request);
  if (endSending) {
    client.endSending();
  }
  return client.readToEnd();
}

std::string postRequest(std::string_view path, std::string_view body,
                        std::string_view extraHeaders = {}) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

int statusOf(const std::string &response) {
  std::smatch match;
  if (std::regex_search(response, match, std::regex("^HTTP/1\\.1 (\\d{3}) "))) {
    return std::stoi(match[1]);
  }
  return 0;
}

std::string bodyOf(const std::string &response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST(LocalHookServerOverSockets, CurlWithTheSecretFileIsServedAndOthersAreRefused) {
  Harness harness(withSecret(SharedSecret::Enforcement::required));
  harness.port = harness.start();
  const auto secretFile = harness.support / "Kestro" / "agent-secret.curlrc";

  auto accepted = curl({"-K", secretFile.string(), "-d", "{}", harness.url("/hooks/claude?x=1")});
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "{}");
  ASSERT_EQ(harness.seen->requestCount(), 1u);
  EXPECT_EQ(harness.seen->requests[0].path, "/hooks/claude");
  EXPECT_EQ(harness.seen->requests[0].header("content-type"), "application/x-www-form-urlencoded");

  EXPECT_EQ(curl({"-d", "{}", harness.url()}).status, 403);

  const std::string secret = *harness.loop.run([&] { return harness.server->activeSecret(); });
  std::string changed = secret;
  changed.back() = changed.back() == '0' ? '1' : '0';
  ::testing::internal::CaptureStderr();
  for (const std::string &wrong : {changed, secret + "0", std::string()}) {
    EXPECT_EQ(curl({"-H", "X-Kestro-Hook-Secret: " + wrong, "-d", "{}", harness.url()}).status,
              403);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[io.kestro.agent:hookserver] WARN: hook 请求的密钥不对，已拒绝"),
            std::string::npos);

  auto lowerCase = roundTrip(
      harness.port, postRequest("/hooks/claude", "{}", "x-kestro-hook-secret: " + secret + "\r\n"));
  EXPECT_EQ(statusOf(lowerCase), 200);

  auto get = curl({"-K", secretFile.string(), harness.url()});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "只支持 POST");
  EXPECT_EQ(harness.seen->requestCount(), 2u); // refused requests never reach the handler
}

TEST(LocalHookServerOverSockets, RefusesAClientWithoutTheSecretBeforeReadingItsBody) {
  Harness harness(withSecret(SharedSecret::Enforcement::required));
  harness.port = harness.start();
  const std::string secret = *harness.loop.run([&] { return harness.server->activeSecret(); });
  struct Case {
    const char *name;
    std::string rest; // of the request after its first line
  };
  for (const Case &c : {Case{"no secret", "Content-Length: 1048576\r\n\r\npartial"},
                        Case{"wrong secret", "X-Kestro-Hook-Secret: 0\r\n"
                                             "Content-Length: 1048576\r\n\r\npartial"},
                        // Refused as soon as its line is in, before the head is.
                        Case{"wrong secret, head unfinished", "X-Kestro-Hook-Secret: 0\r\nX-"}}) {
    RawClient client(harness.port);
    // The head promises a body (or more head) that never comes: the answer must not wait.
    client.send("POST /hooks/claude HTTP/1.1\r\n" + c.rest);
    auto response = std::async(std::launch::async, [&] { return client.readToEnd(); });
    ASSERT_EQ(response.wait_for(20s), std::future_status::ready) << c.name;
    EXPECT_EQ(statusOf(response.get()), 403) << c.name;
  }
  EXPECT_EQ(harness.seen->requestCount(), 0u);
  RawClient allowed(harness.port);
  allowed.send(postRequest("/echo", "{}", "X-Kestro-Hook-Secret: " + secret + "\r\n"));
  EXPECT_EQ(bodyOf(allowed.readToEnd()), "{}");
}

// At the limit a newcomer takes the place of the oldest connection whose caller has not shown
// who it is; only callers that have (here: whole heads, no secret asked) keep their places.
TEST(LocalHookServerOverSockets, AtItsLimitTheOldestUnscreenedConnectionMakesRoom) {
  Server::Options options;
  options.maxConnections = 3;
  Harness harness(options);
  harness.port = harness.start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(harness.port));
    ASSERT_TRUE(
        testing::eventually([&] { return harness.statistics().openConnections == idle.size(); }));
  }
  EXPECT_EQ(bodyOf(roundTrip(harness.port, postRequest("/echo", "{\"ok\":1}"))), "{\"ok\":1}");
  EXPECT_EQ(idle[0]->readToEnd(), "") << "the oldest idle connection was closed unanswered";
  EXPECT_EQ(harness.statistics().evictedConnections, 1u);
  idle.clear();
  ASSERT_TRUE(testing::eventually([&] { return harness.statistics().openConnections == 0; }));

  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(harness.port));
    held.back()->send(postRequest("/hold", "{}"));
    ASSERT_TRUE(testing::eventually([&] { return harness.seen->hold(i) != nullptr; }));
  }
  RawClient beyond(harness.port);
  EXPECT_EQ(beyond.readToEnd(), "") << "every slot holds a screened caller: closed unread";
  EXPECT_EQ(harness.statistics().refusedConnections, 1u);
  EXPECT_TRUE(harness.seen->hold(0)->answer(Server::Response::json("{}")));
  EXPECT_EQ(statusOf(held[0]->readToEnd()), 200);
}

// Where the server asks more of a head than that it is whole (a token it knows), whole heads
// without it trickling their bodies keep no place: the caller with the token still gets in.
TEST(LocalHookServerOverSockets, HeadsTheServerDoesNotVouchForMakeRoomForOnesItDoes) {
  Server::Options options;
  options.maxConnections = 3;
  options.vouchesFor = [](const Server::Request &head) {
    return head.header("authorization") == std::optional<std::string>("Bearer known");
  };
  Harness harness(options);
  harness.port = harness.start();
  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int i = 0; i < 3; ++i) {
    trickling.push_back(std::make_unique<RawClient>(harness.port));
    trickling.back()->send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
    ASSERT_TRUE(testing::eventually(
        [&] { return harness.statistics().openConnections == trickling.size(); }));
  }
  EXPECT_EQ(bodyOf(roundTrip(harness.port, postRequest("/echo", "{\"ok\":1}",
                                                       "Authorization: Bearer known\r\n"))),
            "{\"ok\":1}");
  EXPECT_EQ(trickling[0]->readToEnd(), "") << "the oldest trickling caller made room";
  EXPECT_EQ(harness.statistics().refusedConnections, 0u);
}

// Many local clients without the secret, each sending a whole 1 MiB body: the server holds
// at most a head and a read's worth of bytes for each connection it serves.
TEST(LocalHookServerOverSockets, MemoryStaysBoundedUnderManySendersWithoutTheSecret) {
  Harness harness(withSecret(SharedSecret::Enforcement::required));
  harness.port = harness.start();
  const std::string request =
      postRequest("/hooks/claude", std::string(Server::defaultMaxBodyBytes, 'm'));
  constexpr int senders = 600;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  int finished = 0;
  for (int i = 0; i < senders; ++i) {
    auto &socket = *sockets.emplace_back(std::make_unique<tcp::socket>(io));
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), harness.port),
                         [&](boost::system::error_code connected) {
                           if (connected) {
                             ++finished;
                             return;
                           }
                           asio::async_write(socket, asio::buffer(request),
                                             [&](boost::system::error_code, std::size_t) {
                                               boost::system::error_code ignored;
                                               socket.close(ignored);
                                               ++finished;
                                             });
                         });
  }
  io.run();
  ASSERT_EQ(finished, senders);

  const auto statistics = harness.statistics();
  EXPECT_GT(statistics.receivedBytes, 0u);
  EXPECT_LE(statistics.peakBufferedBytes,
            Server::defaultMaxConnections * (Server::headLimit + LoopbackSocket::receiveSize));
  EXPECT_EQ(harness.seen->requestCount(), 0u);
  ASSERT_TRUE(testing::eventually([&] { return harness.statistics().bufferedBytes == 0; }));
}

using testing::residentKiB;

// A local process without the secret opens 2,000 connections, each sending the start of a head
// and then one byte of a header line that never ends every 50 ms, always enough of them to fill
// every slot; between them a genuine caller makes 200 hook calls with the secret. The server's
// clock never moves, so only making room (not the head's time limit) lets the calls in.
TEST(LocalHookServerOverSockets, HookCallsAreAnsweredThroughASlowlorisOfTwoThousandConnections) {
  Harness harness(withSecret(SharedSecret::Enforcement::required));
  harness.port = harness.start();
  const std::string secret = *harness.loop.run([&] { return harness.server->activeSecret(); });
  const std::string call =
      postRequest("/hooks/claude", "{\"hook\":1}", "X-Kestro-Hook-Secret: " + secret + "\r\n");
  constexpr int attackConnections = 2000;
  constexpr int firstWave = 200;
  constexpr int hookCalls = 200;
  constexpr int attackersPerCall = (attackConnections - firstWave) / hookCalls;
  const tcp::endpoint server(asio::ip::address_v4::loopback(), harness.port);

  asio::io_context io;
  int attackersOpened = 0;
  int attackersClosedByServer = 0;
  std::function<void(std::shared_ptr<tcp::socket>, std::shared_ptr<asio::steady_timer>)> trickle =
      [&](std::shared_ptr<tcp::socket> socket, std::shared_ptr<asio::steady_timer> timer) {
        timer->expires_after(50ms);
        timer->async_wait([&, socket, timer](boost::system::error_code waited) {
          if (waited || !socket->is_open()) {
            return;
          }
          asio::async_write(*socket, asio::buffer("a", 1),
                            [&, socket, timer](boost::system::error_code written, std::size_t) {
                              if (!written) {
                                trickle(socket, timer);
                              }
                            });
        });
      };
  const auto attack = [&](int count) {
    for (int i = 0; i < count && attackersOpened < attackConnections; ++i) {
      ++attackersOpened;
      auto socket = std::make_shared<tcp::socket>(io);
      auto timer = std::make_shared<asio::steady_timer>(io);
      socket->async_connect(server, [&, socket, timer](boost::system::error_code connected) {
        if (connected) {
          return;
        }
        static const std::string head = "POST /hooks/claude HTTP/1.1\r\nHost: x\r\nX-Pad: ";
        asio::async_write(*socket, asio::buffer(head),
                          [](boost::system::error_code, std::size_t) {});
        trickle(socket, timer);
        auto byte = std::make_shared<char>();
        socket->async_read_some(asio::buffer(byte.get(), 1),
                                [&, socket, timer, byte](boost::system::error_code, std::size_t) {
                                  ++attackersClosedByServer;
                                  timer->cancel();
                                  boost::system::error_code ignored;
                                  socket->close(ignored);
                                });
      });
    }
  };

  int callsMade = 0;
  int answered = 0;
  std::promise<void> finished;
  std::function<void()> nextCall = [&] {
    if (callsMade == hookCalls) {
      finished.set_value();
      return;
    }
    ++callsMade;
    attack(attackersPerCall);
    auto socket = std::make_shared<tcp::socket>(io);
    auto response = std::make_shared<std::string>();
    // Bounds a call the server never answers; the test makes no claim about how long one takes.
    auto bound = std::make_shared<asio::steady_timer>(io, 20s);
    bound->async_wait([socket](boost::system::error_code waited) {
      if (!waited) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    });
    socket->async_connect(server, [&, socket, response,
                                   bound](boost::system::error_code connected) {
      if (connected) {
        bound->cancel();
        nextCall();
        return;
      }
      asio::async_write(*socket, asio::buffer(call), [](boost::system::error_code, std::size_t) {});
      asio::async_read(*socket, asio::dynamic_buffer(*response),
                       [&, socket, response, bound](boost::system::error_code, std::size_t) {
                         bound->cancel();
                         if (statusOf(*response) == 200 && bodyOf(*response) == "{\"hook\":1}") {
                           ++answered;
                         }
                         nextCall();
                       });
    });
  };

  const std::size_t residentBeforeKiB = residentKiB();
  std::thread client([&] { io.run(); });
  auto work = asio::make_work_guard(io);
  asio::post(io, [&] { attack(firstWave); });
  ASSERT_TRUE(testing::eventually([&] {
    return harness.statistics().openConnections == Server::defaultMaxConnections;
  })) << "the attack fills every slot";
  asio::post(io, [&] { nextCall(); });

  // Watch the server while the attack runs.
  auto done = finished.get_future();
  std::size_t mostOpen = 0;
  std::size_t mostResidentKiB = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 300s;
  while (done.wait_for(5ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    mostOpen = std::max(mostOpen, harness.statistics().openConnections);
    mostResidentKiB = std::max(mostResidentKiB, residentKiB());
  }
  work.reset();
  io.stop();
  client.join();

  const auto statistics = harness.statistics();
  std::cout << "hook calls answered under attack: " << answered << " of " << hookCalls
            << "; attack connections: " << attackersOpened << ", closed by the server "
            << attackersClosedByServer << "; most open at once " << mostOpen
            << "; peak request bytes held " << statistics.peakBufferedBytes
            << "; resident memory at most " << mostResidentKiB << " KiB (" << residentBeforeKiB
            << " KiB before the attack)\n";
  ::testing::Test::RecordProperty("hookCallsAnswered", answered);
  ::testing::Test::RecordProperty("residentKiB", static_cast<int>(mostResidentKiB));
  ASSERT_EQ(callsMade, hookCalls);
  EXPECT_EQ(attackersOpened, attackConnections);
  EXPECT_GE(answered * 100, hookCalls * 99);
  EXPECT_LE(mostOpen, Server::defaultMaxConnections);
  EXPECT_LE(statistics.peakBufferedBytes,
            Server::defaultMaxConnections * (Server::headLimit + LoopbackSocket::receiveSize));
  EXPECT_EQ(statistics.refusedConnections, 0u);
  EXPECT_EQ(harness.seen->requestCount(), static_cast<std::size_t>(answered));
}

TEST(LocalHookServerOverSockets, ASecretWhenPresentLetsRequestsWithoutItThrough) {
  Harness harness(withSecret(SharedSecret::Enforcement::whenPresent));
  harness.port = harness.start();
  EXPECT_EQ(curl({"-d", "{}", harness.url()}).status, 200);
  EXPECT_EQ(curl({"-H", "X-Kestro-Hook-Secret: nope", "-d", "{}", harness.url()}).status, 403);
}

TEST(LocalHookServerOverSockets, PublishesFreshSecretAndPortFilesPerRunAndRetractsThem) {
  Harness harness(withSecret(SharedSecret::Enforcement::required));
  const auto folder = harness.support / "Kestro";
  const auto secretFile = folder / "agent-secret.curlrc";
  const auto portFile = folder / "agent.json";

  harness.port = harness.start();
  const std::string firstText = testing::readFile(secretFile);
  EXPECT_EQ(firstText.size(), 98u);
  EXPECT_TRUE(
      std::regex_match(firstText, std::regex("header = \"X-Kestro-Hook-Secret: [0-9a-f]{64}\"\n")));
  EXPECT_EQ(testing::readFile(portFile), "{\"port\":" + std::to_string(harness.port) + "}");
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(secretFile).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & perms::all, perms::owner_all);

  harness.stop();
  EXPECT_FALSE(std::filesystem::exists(secretFile));
  EXPECT_FALSE(std::filesystem::exists(portFile));
  EXPECT_EQ(harness.loop.run([&] { return harness.server->port(); }), std::nullopt);

  harness.port = harness.start();
  const std::string secondText = testing::readFile(secretFile);
  EXPECT_NE(secondText, firstText);
  EXPECT_EQ(secondText, SharedSecret::fileText(
                            *harness.loop.run([&] { return harness.server->activeSecret(); })));
  EXPECT_EQ(curl({"-K", secretFile.string(), "-d", "{}", harness.url()}).status, 200);
}

TEST(LocalHookServerOverSockets, ListensExclusivelyAndStartsOnce) {
  Harness harness;
  harness.port = harness.start();
  EXPECT_NE(harness.port, 0);
  try {
    harness.start();
    ADD_FAILURE() << "a second start succeeded";
  } catch (const Server::Failure &failure) {
    EXPECT_EQ(failure.kind(), Server::Failure::Kind::alreadyRunning);
  }

  // Nothing else can bind the port, not even with address reuse asked for.
  asio::io_context io;
  tcp::acceptor other(io);
  other.open(tcp::v4());
  other.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  other.bind(tcp::endpoint(asio::ip::address_v4::loopback(), harness.port), ec);
  EXPECT_EQ(ec, asio::error::address_in_use);
  try {
    LoopbackSocket::makeListener(io.get_executor(), harness.port, 4);
    ADD_FAILURE() << "a second listener bound the port";
  } catch (const System::Failure &failure) {
    EXPECT_EQ(failure.call(), "bind");
  }

  Server::Options sameport;
  sameport.requestedPort = harness.port;
  Harness second(sameport);
  try {
    second.start();
    ADD_FAILURE() << "two servers share a port";
  } catch (const Server::Failure &failure) {
    EXPECT_EQ(failure.kind(), Server::Failure::Kind::listenerFailed);
    EXPECT_NE(failure.detail().find("bind"), std::string::npos);
  }
}

TEST(LocalHookServerOverSockets, AnswersMalformedAndOversizedRequestsOverTheWire) {
  Server::Options options;
  options.maxBodyBytes = 1024;
  Harness harness(options);
  harness.port = harness.start();

  auto tooBig = curl({"-d", std::string(2000, 'a'), harness.url()});
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.body, "请求体过大");

  struct Case {
    std::string request;
    bool endSending;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nX: " + std::string(20000, 'x'), false, 431, "请求头过长"},
      {"POST / HTTP/1.1\r\nHost: x\r\n", true, 400, "请求头不完整"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, 400, "请求体不完整"},
      {"BREW / HTTP/1.1\r\n\r\n", false, 405, "只支持 POST"},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", false, 400,
       "缺少或非法的 Content-Length"},
  };
  for (const auto &c : cases) {
    auto response = roundTrip(harness.port, c.request, c.endSending);
    EXPECT_EQ(statusOf(response), c.status) << response;
    EXPECT_EQ(bodyOf(response), c.body);
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(harness.seen->requestCount(), 0u);
}

TEST(LocalHookServerOverSockets, UsesTheOwnersErrorResponder) {
  Server::Options options;
  options.errorResponder = [](int status, const std::string &message) {
    return Server::Response{status, "application/json", "{\"error\":\"" + message + "\"}"};
  };
  Harness harness(options);
  harness.port = harness.start();
  auto response = roundTrip(harness.port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(response), 405);
  EXPECT_EQ(bodyOf(response), "{\"error\":\"只支持 POST\"}");
}

TEST(LocalHookServerOverSockets, ServesAClientThatTricklesItsRequest) {
  Harness harness;
  harness.port = harness.start();
  RawClient client(harness.port);
  for (char c : postRequest("/slow", "{\"slow\":true}")) {
    client.send(std::string(1, c));
    std::this_thread::sleep_for(1ms);
  }
  auto response = client.readToEnd();
  EXPECT_EQ(statusOf(response), 200);
  EXPECT_EQ(bodyOf(response), "{\"slow\":true}");
}

// The head has 5 seconds from the connection, the body what is left of 30.
TEST(LocalHookServerOverSockets, EndsAConnectionWhoseRequestDoesNotArriveInTime) {
  Harness harness;
  harness.port = harness.start();
  {
    RawClient client(harness.port);
    client.send("POST /hooks/claude HTTP/1.1\r\nContent-Length: 2\r\n");
    ASSERT_NO_FATAL_FAILURE(harness.awaitOnlyDeadlineIn(5s));
    harness.clock->advance(5s);
    EXPECT_EQ(client.readToEnd(), "");
  }
  {
    RawClient client(harness.port);
    ASSERT_NO_FATAL_FAILURE(harness.awaitOnlyDeadlineIn(5s));
    harness.clock->advance(4s);
    client.send("POST /hooks/claude HTTP/1.1\r\nContent-Length: 2\r\n\r\n{");
    ASSERT_NO_FATAL_FAILURE(harness.awaitOnlyDeadlineIn(26s));
    harness.clock->advance(26s);
    EXPECT_EQ(client.readToEnd(), "");
  }
  EXPECT_EQ(harness.seen->requestCount(), 0u);
}

TEST(LocalHookServerOverSockets, AHeldRequestGetsTheAnswerGivenFromAnotherThread) {
  Harness harness;
  harness.port = harness.start();
  RawClient client(harness.port);
  client.send(postRequest("/hold", "{}"));
  ASSERT_TRUE(testing::eventually([&] { return harness.seen->hold() != nullptr; }));
  EXPECT_TRUE(harness.seen->hold()->answer(Server::Response::json("{\"answer\":1}")));
  EXPECT_FALSE(harness.seen->hold()->answer(Server::Response::noContent()));
  auto response = client.readToEnd();
  EXPECT_EQ(statusOf(response), 200);
  EXPECT_EQ(bodyOf(response), "{\"answer\":1}");
}

TEST(LocalHookServerOverSockets, AHoldNobodyAnswersEndsWithNoContentAfterItsTimeout) {
  Harness harness;
  harness.port = harness.start();
  RawClient client(harness.port);
  client.send(postRequest("/hold", "{}"));
  ASSERT_TRUE(testing::eventually([&] { return harness.seen->hold() != nullptr; }));
  ASSERT_NO_FATAL_FAILURE(harness.awaitOnlyDeadlineIn(1800s));
  harness.clock->advance(1799s);
  EXPECT_FALSE(harness.seen->hold()->isSettled());
  harness.clock->advance(1s);
  EXPECT_EQ(client.readToEnd(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

TEST(LocalHookServerOverSockets, AClientThatGoesAwayAbandonsItsHoldEvenAfterSendingMore) {
  Harness harness;
  harness.port = harness.start();
  {
    RawClient client(harness.port);
    const std::string request = postRequest("/hold", "{}");
    const std::string stray = "stray bytes after the request";
    client.send(request);
    ASSERT_TRUE(testing::eventually([&] { return harness.seen->hold() != nullptr; }));
    client.send(stray);
    // Once the server has read the stray bytes, the hold is still pending.
    ASSERT_TRUE(testing::eventually(
        [&] { return harness.statistics().receivedBytes == request.size() + stray.size(); }));
    EXPECT_FALSE(harness.seen->hold()->isSettled());
    client.close();
  }
  ASSERT_TRUE(testing::eventually([&] { return harness.seen->hold()->isSettled(); }));
  EXPECT_FALSE(harness.seen->hold()->answer(Server::Response::json("{}")));

  // curl giving up while it waits: the same.
  std::thread caller([&] {
    testing::runProgram({"curl", "-sS", "-m", "3", "-d", "{}", harness.url("/hold")});
  });
  const bool held = testing::eventually([&] { return harness.seen->hold(1) != nullptr; });
  caller.join(); // curl gave up after three seconds of real time
  ASSERT_TRUE(held);
  ASSERT_TRUE(testing::eventually([&] { return harness.seen->hold(1)->isSettled(); }));
  EXPECT_FALSE(harness.seen->hold(1)->answer(Server::Response::json("{}")));
}

TEST(LocalHookServerOverSockets, StoppingSettlesHoldsAndClosesTheirConnections) {
  Harness harness;
  harness.port = harness.start();
  RawClient client(harness.port);
  client.send(postRequest("/hold", "{}"));
  ASSERT_TRUE(testing::eventually([&] { return harness.seen->hold() != nullptr; }));
  harness.stop();
  EXPECT_TRUE(harness.seen->hold()->isSettled());
  EXPECT_FALSE(harness.seen->hold()->answer(Server::Response::json("{}")));
  EXPECT_EQ(client.readToEnd(), ""); // the abandoned answer is not written
}

TEST(LocalHookServerOverSockets, ShutdownCancelsRunningHandlersAndWaitsForThem) {
  Harness harness;
  harness.port = harness.start();
  std::string response = "unset";
  std::thread client([&] { response = roundTrip(harness.port, postRequest("/park", "{}")); });
  ASSERT_TRUE(testing::eventually([&] { return harness.seen->requestCount() == 1; }));
  auto done = harness.loop.run([&] {
    return asio::co_spawn(harness.loop.executor(), harness.server->shutdown(), asio::use_future);
  });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_TRUE(harness.seen->parkedHandlerCancelled);
  client.join();
  EXPECT_EQ(response, "") << "the connection ends without a response";
  EXPECT_THROW(harness.start(), std::logic_error) << "a shut-down server does not start again";
}

TEST(LocalHookServerOverSockets, ClosesOnlyAfterTheWholeResponseWhateverTheClientStillSends) {
  Harness harness;
  harness.port = harness.start();
  RawClient client(harness.port);
  // Bytes beyond the body are still unread when the response goes out; closing at once would
  // reset the connection under the response.
  client.send(postRequest("/echo", "abc") + std::string(200000, 'j'));
  auto response = client.readToEnd();
  EXPECT_EQ(statusOf(response), 200);
  EXPECT_EQ(bodyOf(response), "abc");
  // The client keeps sending; the server drains for a second, then closes.
  EXPECT_TRUE(client.trySend("more"));
  ASSERT_NO_FATAL_FAILURE(harness.awaitOnlyDeadlineIn(1s));
  harness.clock->advance(1s);
  EXPECT_TRUE(testing::eventually([&] { return !client.trySend("more"); }));
}

TEST(LocalHookServerOverSockets, GivesUpOnAClientThatDoesNotReadItsResponse) {
  Server::Options options;
  options.maxBodyBytes = 64 * 1024 * 1024;
  Harness harness(options);
  harness.port = harness.start();
  RawClient client(harness.port);
  // The head's own time limit runs from the connection; move on so that the response's limit,
  // which starts later, can be told apart from the request's.
  ASSERT_NO_FATAL_FAILURE(harness.awaitOnlyDeadlineIn(5s));
  harness.clock->advance(2s);
  const std::string body(32 * 1024 * 1024, 'b');
  client.send(postRequest("/echo", body));
  // Blocked in the write: after 30 seconds the server stops sending and, a second later,
  // closes the connection.
  ASSERT_NO_FATAL_FAILURE(harness.awaitOnlyDeadlineIn(30s));
  harness.clock->advance(30s);
  ASSERT_NO_FATAL_FAILURE(harness.awaitOnlyDeadlineIn(1s));
  harness.clock->advance(1s);
  EXPECT_LT(client.readToEnd().size(), body.size());
}

} // namespace
} // namespace kestro
