// The HTTP client against loopback servers: certificate checks, size caps, time-outs in virtual
// time, and what it refuses before touching the network.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio.hpp>

#include "connector_kit/net/BeastHTTPClient.hpp"
#include "support/AsyncExpect.hpp"
#include "support/ContextRun.hpp"
#include "support/RequestHead.hpp"
#include "support/TestCertificate.hpp"
#include "support/VirtualClock.hpp"
#include "support/WebSocketTestServer.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using Answer = WebSocketTestServer::Answer;

// A server that answers every request with `status` and `body` (and the relay's version).
WebSocketTestServer::Options answering(int status, std::string body) {
  WebSocketTestServer::Options options;
  options.decide = [status, body](const WebSocketTestServer::Request &) {
    return Answer{status, {{"X-Protocol-Version", "3.9"}}, body, false};
  };
  return options;
}

// The server's address with an http or https scheme.
std::string httpURL(const WebSocketTestServer &server, std::string_view path,
                    std::string_view host = {}) {
  std::string url = server.url(path, host);
  return (url.rfind("wss:", 0) == 0 ? "https" : "http") + url.substr(url.find(':'));
}

std::exception_ptr sendFailure(boost::asio::io_context &context, BeastHTTPClient &session,
                               HTTPRequest request) {
  return awaitHere(context, failureOf(session.send(std::move(request))));
}

TEST(BeastHTTPClient, TakesOnlyAServerWhoseCertificateIsTrustedForTheHostName) {
  const auto certificate = makeSelfSignedCertificate({"localhost"});
  const auto stranger = makeSelfSignedCertificate({"localhost"});
  auto options = answering(200, "hello");
  options.tls = certificate;
  WebSocketTestServer server(options);
  struct Case {
    const char *name;
    std::string trusted;
    std::string host;
    bool passes;
  } cases[] = {
      {"trusted for the name", certificate.certificatePEM, "localhost", true},
      {"system roots only", "", "localhost", false},
      {"another certificate trusted", stranger.certificatePEM, "localhost", false},
      {"trusted, but not for the address", certificate.certificatePEM, "127.0.0.1", false},
  };
  boost::asio::io_context context;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BeastHTTPClient session({Clock::system(), c.trusted, "", true, std::nullopt});
    HTTPRequest request;
    request.url = httpURL(server, "/agent/devices", c.host);
    request.headers = {{"Authorization", "Bearer secret"}};
    std::optional<HTTPResponse> response;
    auto call = [&]() -> Awaitable<void> { response = co_await session.send(request); };
    auto error = awaitHere(context, failureOf(call()));
    EXPECT_EQ(!error, c.passes) << describe(error);
    if (c.passes) {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "hello");
      EXPECT_EQ(server.requests().back().header("authorization"), "Bearer secret");
    } else {
      EXPECT_EQ(errorAs<HTTPClientError>(error)->kind(), HTTPClientError::Kind::network);
    }
  }
}

TEST(BeastHTTPClient, AnAnswerBodyOverTheCapFails) {
  WebSocketTestServer server(answering(200, std::string(1000, 'b')));
  boost::asio::io_context context;
  BeastHTTPClient session(Clock::system());
  for (std::size_t cap : {1000u, 999u}) {
    HTTPRequest request;
    request.url = httpURL(server, "/");
    request.maxResponseBytes = cap;
    auto error = sendFailure(context, session, request);
    if (cap == 1000) {
      EXPECT_FALSE(error) << describe(error);
    } else {
      EXPECT_EQ(errorAs<HTTPClientError>(error)->kind(), HTTPClientError::Kind::responseTooLarge);
    }
  }
}

// Connects once to `acceptor`, so that a server thread still waiting in accept for a client
// that never came ends as well.
void wakeAccept(const boost::asio::ip::tcp::acceptor &acceptor) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket poke(io);
  boost::system::error_code ignored;
  poke.connect(acceptor.local_endpoint(ignored), ignored);
}

// A server that speaks HTTP by hand to one client: it reads the request head (requests to it
// have no body), writes `head`, then `filler` over and over until `total` bytes of it are out or
// the client has gone, and closes. Counts what it wrote.
class HandWrittenAnswer {
public:
  HandWrittenAnswer(std::string head, std::string filler, std::size_t total)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, head = std::move(head), filler = std::move(filler), total] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      testing::readRequestHead(socket, ec);
      boost::asio::write(socket, boost::asio::buffer(head), ec);
      while (!ec && written_ < total) {
        written_ += boost::asio::write(socket, boost::asio::buffer(filler), ec);
      }
      socket.close(ec);
    });
  }
  ~HandWrittenAnswer() {
    wakeAccept(acceptor_);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  std::size_t written() const { return written_; }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

// The framing of a chunked answer lies outside its body and its head: a chunk line that never
// ends, or a trailer that never ends, must not be gathered into memory without bound.
TEST(BeastHTTPClient, AnEndlessChunkLineOrTrailerFailsAsTooLargeWithoutBeingGathered) {
  constexpr std::size_t total = 64 * 1024 * 1024;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char *name;
    std::string start;
    std::string filler;
  } cases[] = {
      {"chunk extension", "1;x=", std::string(64 * 1024, 'a')},
      {"trailer", "1\r\nb\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 'a')},
  };
  boost::asio::io_context context;
  BeastHTTPClient session(Clock::system());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HandWrittenAnswer server(head + c.start, c.filler, total);
    HTTPRequest request;
    request.url = server.url();
    auto error = sendFailure(context, session, request);
    auto failed = errorAs<HTTPClientError>(error);
    ASSERT_TRUE(failed) << describe(error);
    EXPECT_EQ(failed->kind(), HTTPClientError::Kind::responseTooLarge) << describe(error);
    EXPECT_LT(server.written(), total);
  }
}

// Interim answers (1xx) may come before the final one, asked for or not; the final answer is
// the one returned, with its own headers alone.
TEST(BeastHTTPClient, InterimAnswersBeforeTheFinalOneArePassedOver) {
  HandWrittenAnswer server("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                           "HTTP/1.1 100 Continue\r\n\r\n"
                           "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello",
                           {}, 0);
  boost::asio::io_context context;
  BeastHTTPClient session(Clock::system());
  HTTPRequest request;
  request.url = server.url();
  HTTPResponse response = awaitHere(context, session.send(request));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "hello");
  EXPECT_FALSE(response.header("link"));
}

// An HTTP proxy on 127.0.0.1 for one tunnel: it grants the CONNECT with an answer whose head is
// padded to `padding` bytes, then passes the bytes both ways between the client and 127.0.0.1
// at `port` until either side ends.
class PaddedProxy {
public:
  PaddedProxy(std::uint16_t port, std::size_t padding)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, port, padding] {
      using boost::asio::ip::tcp;
      boost::system::error_code ec;
      tcp::socket client(io_);
      acceptor_.accept(client, ec);
      testing::readRequestHead(client, ec);
      const std::string grant =
          "HTTP/1.1 200 Connection established\r\nX-Pad: " + std::string(padding, 'p') + "\r\n\r\n";
      boost::asio::write(client, boost::asio::buffer(grant), ec);
      tcp::socket target(io_);
      target.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
      auto pass = [](tcp::socket &from, tcp::socket &to) {
        std::array<char, 16384> buffer{};
        boost::system::error_code error;
        for (;;) {
          const std::size_t count = from.read_some(boost::asio::buffer(buffer), error);
          if (error) {
            break;
          }
          boost::asio::write(to, boost::asio::buffer(buffer.data(), count), error);
          if (error) {
            break;
          }
        }
        // Either side ending ends the tunnel both ways.
        from.shutdown(tcp::socket::shutdown_both, error);
        to.shutdown(tcp::socket::shutdown_both, error);
      };
      std::thread upstream([&] { pass(client, target); });
      pass(target, client);
      upstream.join();
    });
  }
  ~PaddedProxy() {
    wakeAccept(acceptor_);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A proxy may grant a tunnel with a head of its own headers well past the few kilobytes most
// send: up to the 16 KiB the client reads, the tunnel is taken.
TEST(BeastHTTPClient, AProxyGrantWithALongHeadStillOpensTheTunnel) {
  const auto certificate = makeSelfSignedCertificate({"relay.kestro.test"});
  auto options = answering(200, "through");
  options.tls = certificate;
  WebSocketTestServer server(options);
  PaddedProxy proxy(server.port(), 12 * 1024);
  boost::asio::io_context context;
  BeastHTTPClient session({Clock::system(), certificate.certificatePEM, "", true,
                           ProxySettings::fromEnvironment({{"https_proxy", proxy.url()}})});
  HTTPRequest request;
  request.url = "https://relay.kestro.test:" + std::to_string(server.port()) + "/agent/devices";
  HTTPResponse response = awaitHere(context, session.send(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "through");
}

TEST(BeastHTTPClient, ARequestWithoutAWholeAnswerEndsAtItsTimeOut) {
  auto options = answering(200, "");
  options.decide = [](const WebSocketTestServer::Request &) { return Answer::neverAnswer(); };
  WebSocketTestServer server(options);
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  BeastHTTPClient session({clock, "", "", true, std::nullopt});
  HTTPRequest request;
  request.url = httpURL(server, "/agent/register");
  std::exception_ptr error;
  bool done = false;
  auto call = [&]() -> Awaitable<void> {
    error = co_await failureOf(session.send(request));
    done = true;
  };
  spawnDetached(context.get_executor(), std::move(call));
  ASSERT_TRUE(runUntil(context, [&] { return server.requests().size() == 1; }));
  clock->advance(59s);
  EXPECT_FALSE(done);
  clock->advance(1s);
  ASSERT_TRUE(runUntil(context, [&] { return done; }));
  EXPECT_EQ(errorAs<HTTPClientError>(error)->kind(), HTTPClientError::Kind::timedOut);
}

TEST(BeastHTTPClient, RefusesUnsafeRequestsBeforeAnyNetworkActivity) {
  boost::asio::io_context context;
  BeastHTTPClient session(Clock::system());
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"http://relay.example.com/agent/register", {}},
      {"ftp://127.0.0.1/file", {}},
      {"no url at all", {}},
      {"http://127.0.0.1:1/", {{"X-Agent-Id", "a\r\nX-Injected: 1"}}},
  };
  for (const auto &c : cases) {
    HTTPRequest request;
    request.url = c.url;
    request.headers = c.headers;
    auto error = sendFailure(context, session, request);
    ASSERT_TRUE(errorAs<HTTPClientError>(error)) << c.url << ": " << describe(error);
    EXPECT_EQ(errorAs<HTTPClientError>(error)->kind(), HTTPClientError::Kind::invalidRequest)
        << c.url;
  }
}

} // namespace
} // namespace kestro::testing
