// The HTTP client against loopback servers: certificate checks, size caps, time-outs in virtual
// time, and what it refuses before touching the network.

#include <gtest/gtest.h>

#include "connector_kit/net/BeastHTTPClient.hpp"
#include "support/AsyncExpect.hpp"
#include "support/ContextRun.hpp"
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
