// The loopback HTTP server's building blocks on their own: request reading over a scripted
// transport, response encoding, the loopback test, holds and the shared secret.

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/net/SharedSecret.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro {
namespace {

using Server = LocalHookServer;

// Hands out the chunks it was given, then reports the end of the peer's data.
class ScriptedTransport final : public HookTransport {
public:
  explicit ScriptedTransport(std::vector<ReceivedChunk> chunks)
      : chunks_(chunks.begin(), chunks.end()) {}

  Awaitable<std::optional<ReceivedChunk>> receiveChunk() override {
    ++receives;
    if (chunks_.empty()) {
      co_return std::nullopt;
    }
    ReceivedChunk next = chunks_.front();
    chunks_.pop_front();
    co_return next;
  }
  Awaitable<void> sendFinal(std::string) override { co_return; }
  void watchForDisconnect(std::shared_ptr<Server::Hold>) override {}
  void cancel() override {}

  int receives = 0;

private:
  std::deque<ReceivedChunk> chunks_;
};

ReceivedChunk chunk(std::string data, bool complete = false) { return {std::move(data), complete}; }

Server::Request read(std::vector<ReceivedChunk> chunks,
                     std::size_t maxBody = Server::defaultMaxBodyBytes) {
  ScriptedTransport transport(std::move(chunks));
  return testing::runCoroutine([&] { return Server::readRequest(transport, maxBody); });
}

std::string post(std::string_view headers, std::string_view body = {}) {
  return "POST /hooks/claude HTTP/1.1\r\n" + std::string(headers) + "\r\n\r\n" + std::string(body);
}

TEST(LocalHookServerRequest, ParsesMethodTargetHeadersAndBody) {
  auto request = read({chunk("post /hooks/claude?session=1&x HTTP/1.1\r\n"
                             "X-Mixed-Case: first\r\n"
                             "x-mixed-case: second\r\n"
                             "X-Spaced: \xC2\xA0 spaced value \t\xE3\x80\x80\r\n"
                             "Content-Length: 5\r\n\r\nhello and more")});
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/hooks/claude?session=1&x");
  EXPECT_EQ(request.path, "/hooks/claude");
  EXPECT_EQ(request.header("X-MIXED-CASE"), "second");
  EXPECT_EQ(request.headers.count("x-mixed-case"), 1u);
  EXPECT_EQ(request.header("x-spaced"), "spaced value");
  EXPECT_EQ(request.body, "hello"); // beyond Content-Length is ignored
  EXPECT_EQ(request.header("absent"), std::nullopt);

  auto single = read({chunk("POST ? HTTP/2\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab")});
  EXPECT_EQ(single.path, "");
  EXPECT_EQ(single.body, "ab"); // the same length twice is one length
}

TEST(LocalHookServerRequest, AssemblesHeadAndBodyFromManyChunks) {
  std::string whole = post("Content-Length: 11", "hello world");
  std::vector<ReceivedChunk> pieces;
  for (char c : whole) {
    pieces.push_back(chunk(std::string(1, c)));
  }
  auto request = read(pieces);
  EXPECT_EQ(request.body, "hello world");
  EXPECT_EQ(request.header("content-length"), "11");
}

TEST(LocalHookServerRequest, AcceptsABodyOfExactlyTheLimitAndRepairsBadUTF8) {
  auto request = read(
      {chunk(post("Content-Length: 65536")), chunk(std::string(65535, 'a')), chunk("\xff")}, 65536);
  EXPECT_EQ(request.body.size(), 65536u);
  EXPECT_EQ(request.bodyText().substr(65535), "\xEF\xBF\xBD");
}

TEST(LocalHookServerRequest, HoldsTheHeadLimitHoweverTheBytesArrive) {
  // A head of exactly the limit is read; one byte more is refused, in one chunk or in many.
  const std::string prefix = "POST / HTTP/1.1\r\nContent-Length: 0\r\nX: ";
  const std::string fits = prefix + std::string(Server::headLimit - prefix.size(), 'v');
  EXPECT_EQ(read({chunk(fits + "\r\n\r\n")}).header("x")->size(), fits.size() - prefix.size());
  EXPECT_EQ(Server::parseRequest(fits + "\r\n\r\n", 0).body, "");

  const std::string over = fits + "v\r\n\r\n";
  std::vector<ReceivedChunk> pieces;
  for (std::size_t at = 0; at < over.size(); at += 1000) {
    pieces.push_back(chunk(over.substr(at, 1000)));
  }
  for (const auto &chunks : {std::vector<ReceivedChunk>{chunk(over)}, pieces}) {
    ScriptedTransport transport(chunks);
    auto failure = testing::runCoroutine(
        [&] { return testing::failureOf(Server::readRequest(transport, 100)); });
    auto bad = testing::errorAs<Server::BadRequest>(failure);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status(), 431);
  }
  try {
    Server::parseRequest(over, 100);
    ADD_FAILURE() << "an oversized head was parsed";
  } catch (const Server::BadRequest &bad) {
    EXPECT_EQ(bad.status(), 431);
  }
}

TEST(LocalHookServerRequest, StopsReadingOnceTheTransportSaysNothingFollows) {
  ScriptedTransport transport({chunk(post("Content-Length: 4", "ab"), true), chunk("cd")});
  auto failure = testing::runCoroutine(
      [&] { return testing::failureOf(Server::readRequest(transport, 100)); });
  auto bad = testing::errorAs<Server::BadRequest>(failure);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message(), "请求体不完整");
  EXPECT_EQ(transport.receives, 1);
}

struct BadCase {
  const char *name;
  std::vector<ReceivedChunk> chunks;
  int status;
  const char *message;
  std::size_t maxBody = 65536;
};

TEST(LocalHookServerRequest, RefusesMalformedRequestsWithTheirFixedTexts) {
  const std::string bigHeadPiece = "POST / HTTP/1.1\r\nX: " + std::string(16400, 'x');
  const std::vector<BadCase> cases = {
      {"GET", {chunk("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")}, 405, "只支持 POST"},
      {"two spaces", {chunk("POST  / HTTP/1.1\r\n\r\n")}, 400, "请求行无法解析"},
      {"lower-case version", {chunk("POST / http/1.1\r\n\r\n")}, 400, "请求行无法解析"},
      {"leading blank line", {chunk("\r\nPOST / HTTP/1.1\r\n\r\n")}, 400, "请求行无法解析"},
      {"two pieces", {chunk("POST HTTP/1.1\r\n\r\n")}, 400, "请求行无法解析"},
      {"empty name", {chunk(post(": value"))}, 400, "请求头无法解析"},
      {"blank name", {chunk(post("  : value"))}, 400, "请求头无法解析"},
      {"no colon", {chunk(post("NoColon"))}, 400, "请求头无法解析"},
      {"blank before colon", {chunk(post("Content-Length : 0"))}, 400, "请求头无法解析"},
      {"folded line", {chunk(post("Content-Length: 0\r\n X: y"))}, 400, "请求头无法解析"},
      {"two lengths",
       {chunk(post("Content-Length: 0\r\nContent-Length: 5", "abcde"))},
       400,
       "缺少或非法的 Content-Length"},
      {"chunked",
       {chunk(post("Content-Length: 5\r\nTransfer-Encoding: chunked", "0\r\n\r\n"))},
       400,
       "缺少或非法的 Content-Length"},
      // A bare line feed is not a line end, and only tabs and spaces are trimmed.
      {"bare line feed",
       {chunk("POST / HTTP/1.1\r\nContent-Length: 2\n\r\n\r\nab")},
       400,
       "缺少或非法的 Content-Length"},
      {"plus sign", {chunk(post("Content-Length: +2", "ab"))}, 400, "缺少或非法的 Content-Length"},
      {"minus zero", {chunk(post("Content-Length: -0"))}, 400, "缺少或非法的 Content-Length"},
      {"no length", {chunk(post("Host: x"))}, 400, "缺少或非法的 Content-Length"},
      {"empty length", {chunk(post("Content-Length:"))}, 400, "缺少或非法的 Content-Length"},
      {"hex length", {chunk(post("Content-Length: 0x10"))}, 400, "缺少或非法的 Content-Length"},
      {"negative", {chunk(post("Content-Length: -1"))}, 400, "缺少或非法的 Content-Length"},
      {"sign only", {chunk(post("Content-Length: +"))}, 400, "缺少或非法的 Content-Length"},
      {"huge",
       {chunk(post("Content-Length: 99999999999999999999"))},
       400,
       "缺少或非法的 Content-Length"},
      {"above limit", {chunk(post("Content-Length: 65537"))}, 413, "请求体过大"},
      {"short body", {chunk(post("Content-Length: 10", "abc"))}, 400, "请求体不完整"},
      {"no blank line", {chunk("POST / HTTP/1.1\r\nHost: x\r\n")}, 400, "请求头不完整"},
      {"head ends early", {chunk("POST / HTTP/1.1\r\n", true)}, 400, "请求头不完整"},
      {"nothing", {}, 400, "请求头不完整"},
      {"head too long", {chunk(bigHeadPiece), chunk("\r\n\r\n")}, 431, "请求头过长"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport(c.chunks);
    auto failure = testing::runCoroutine(
        [&] { return testing::failureOf(Server::readRequest(transport, c.maxBody)); });
    auto bad = testing::errorAs<Server::BadRequest>(failure);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status(), c.status);
    EXPECT_EQ(bad->message(), c.message);
  }
}

TEST(LocalHookServerResponse, EncodesStatusHeadersAndBody) {
  EXPECT_EQ(Server::encode(Server::Response::json("{}")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  EXPECT_EQ(Server::encode({204, "text/plain", "ignored"}),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Server::encode(Server::forbidden()),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Server::encode(Server::Response::text(405, "只支持 POST")),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 14\r\nConnection: close\r\n\r\n只支持 POST");
  EXPECT_EQ(Server::reason(431), "Request Header Fields Too Large");
  EXPECT_EQ(Server::reason(299), "OK");
  EXPECT_EQ(Server::reason(418), "Error");
}

TEST(LocalHookServer, RecognisesLoopbackPeers) {
  for (const char *peer :
       {"127.8.9.10", "127.0.0.1", "::1", "::1%3", "::ffff:127.0.0.1", "LOCALHOST", "localhost"}) {
    EXPECT_TRUE(Server::isLoopbackAddress(peer)) << peer;
  }
  for (const char *peer :
       {"10.0.0.1", "::ffff:10.0.0.1", "fe80::1", "", "128.0.0.1", "::2", "localhost.evil"}) {
    EXPECT_FALSE(Server::isLoopbackAddress(peer)) << peer;
  }
}

TEST(LocalHookServerHold, TheFirstDeliveryDecides) {
  auto settle = [](Server::Hold &hold) {
    return testing::runCoroutine([&] { return hold.value(); });
  };
  Server::Hold answered;
  EXPECT_EQ(answered.timeout(), std::chrono::seconds(1800));
  EXPECT_TRUE(answered.answer(Server::Response::json("{}")));
  EXPECT_FALSE(answered.abandon());
  EXPECT_FALSE(answered.timedOut());
  EXPECT_EQ(settle(answered), Server::Response::json("{}"));

  Server::Hold defaulted(std::chrono::seconds(5));
  EXPECT_TRUE(defaulted.timedOut());
  EXPECT_EQ(settle(defaulted).status, 204);

  int fallbackCalls = 0;
  Server::Hold custom(std::chrono::seconds(5), [&] {
    ++fallbackCalls;
    return Server::Response::text(408, "late");
  });
  EXPECT_TRUE(custom.abandon());
  EXPECT_FALSE(custom.timedOut());
  EXPECT_EQ(fallbackCalls, 0);
  EXPECT_EQ(settle(custom).status, 503);
}

TEST(SharedSecret, MakesFreshHexSecretsAndComparesWholeTexts) {
  const std::string first = SharedSecret::makeSecret();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(first, SharedSecret::makeSecret());

  std::string changed = first;
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(SharedSecret::constantTimeEquals(first, first));
  EXPECT_TRUE(SharedSecret::constantTimeEquals("", ""));
  EXPECT_FALSE(SharedSecret::constantTimeEquals(first, changed));
  EXPECT_FALSE(SharedSecret::constantTimeEquals(first, first + "0"));
  EXPECT_FALSE(SharedSecret::constantTimeEquals(first, ""));

  const std::string text = SharedSecret::fileText(first);
  EXPECT_EQ(text.size(), 98u);
  EXPECT_EQ(text, "header = \"X-Kestro-Hook-Secret: " + first + "\"\n");
  EXPECT_EQ(SharedSecret::platformDefault().fileName, "agent-secret.curlrc");
  EXPECT_EQ(SharedSecret::platformDefault().enforcement, SharedSecret::Enforcement::required);
}

} // namespace
} // namespace kestro
