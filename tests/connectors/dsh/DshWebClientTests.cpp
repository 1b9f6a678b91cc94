// The harness web RPC client against the fake harness web service: envelopes, answers, errors,
// the past-cursor fallback and taking over a session.
#include <gtest/gtest.h>

#include "DshWebFixture.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connectors/dsh/DshWebClient.hpp"
#include "support/AsyncExpect.hpp"
#include "util/Text.hpp"

namespace kestro::dsh {
namespace {

using namespace harness;
using ::kestro::testing::errorAs;
using ::kestro::testing::failureOf;
using ::kestro::testing::runCoroutine;

class DshWebClientTest : public ::testing::Test {
protected:
  DshWebClient client(DshBrowserSecret key = sampleKey()) const {
    return DshWebClient(DshWebEndpoint{web.port()}, std::move(key),
                        std::make_shared<LoopbackDshHTTPTransport>(Clock::system()),
                        Clock::system());
  }

  template <typename T> std::exception_ptr failure(Awaitable<T> task) const {
    return runCoroutine([&]() -> Awaitable<std::exception_ptr> {
      auto error = co_await failureOf(std::move(task));
      co_return error;
    });
  }

  // The arguments the fake received with the last RPC.
  Json lastEnvelope() const { return web.requests()["rpc"].back()["envelope"]; }

  ::kestro::testing::TempDir home{"dsh-home"};
  // The key is in place before the service starts.
  bool keyWritten = (writeCredentials(home.path()), true);
  FakeDshWeb web{home.path()};
};

TEST(DshWebEndpoint, FormsItsAddresses) {
  const DshWebEndpoint endpoint{5173};
  EXPECT_EQ(endpoint.methodURL("session/list"), "http://127.0.0.1:5173/api/session/list");
  EXPECT_EQ(endpoint.muxURL(), "ws://127.0.0.1:5173/api/remote.mux");
  EXPECT_EQ(endpoint.baseURL(), "http://127.0.0.1:5173");
}

TEST(DshWebClient, ReadsTheCursorOfAPastCursorRefusal) {
  EXPECT_EQ(DshWebClient::cursor("bad request: past cursor 41 (latest 40)"), 41);
  EXPECT_EQ(DshWebClient::cursor("past cursor -1"), -1);
  EXPECT_EQ(DshWebClient::cursor("past cursor --5"), std::nullopt);
  EXPECT_EQ(DshWebClient::cursor("past cursor x"), std::nullopt);
  EXPECT_EQ(DshWebClient::cursor("past cursor 99999999999999999999"), std::nullopt);
  EXPECT_EQ(DshWebClient::cursor("no cursor here"), std::nullopt);
}

TEST(DshQuestionAnswer, CarriesCustomOnlyWhenPresent) {
  const DshQuestionAnswer empty{"q", {}, ""};
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(encodedString(empty.json()), R"({"custom":"","id":"q","selected":[]})");
  EXPECT_EQ(encodedString(DshQuestionAnswer{"q", {"A"}}.json()), R"({"id":"q","selected":["A"]})");
}

TEST_F(DshWebClientTest, SendsEachRPCInItsEnvelopeWithAFreshCookie) {
  web.control("/debug/sessions",
              Json::array({Json{{"sessionId", "s-1"}, {"updatedAt", 1700000000000}, {"cwd", "/p"}},
                           Json{{"nothing", true}}}));
  auto c = client();
  auto sessions = runCoroutine([&] { return c.listSessions(); });
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].sessionId, "s-1");
  auto requests = web.requests()["rpc"];
  const Json list = requests.back();
  EXPECT_EQ(list["method"], "session/list");
  EXPECT_EQ(list["contentType"], "application/json");
  EXPECT_EQ(list["envelope"]["type"], "client-request");
  EXPECT_EQ(list["envelope"]["payload"], (Json{{"args", {{"_request", Json::object()}}}}));
  const std::string rpcId = list["envelope"]["rpcId"];
  EXPECT_EQ(rpcId.size(), 36u);
  EXPECT_EQ(rpcId, text::asciiUppercased(rpcId));

  web.answerNext("session/page", 200, R"({"result":{"ok":true,"value":{"records":[]}}})");
  runCoroutine([&] { return c.page("s-1", 10, 5, 30); });
  EXPECT_EQ(lastEnvelope()["payload"]["args"]["request"],
            (Json{{"address", {{"kind", "session"}, {"sessionId", "s-1"}}},
                  {"throughSeq", 10},
                  {"beforeSeq", 5},
                  {"maxMessages", 30}}));
  EXPECT_TRUE(runCoroutine([&] { return c.prompt("s-1", "hi", "r-1"); }));
  EXPECT_EQ(lastEnvelope()["payload"]["args"]["request"],
            (Json{{"requestId", "r-1"},
                  {"sessionId", "s-1"},
                  {"mode", "queue"},
                  {"content", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}}));
  runCoroutine([&] { return c.cancel("s-1"); });
  EXPECT_EQ(lastEnvelope()["payload"]["args"]["request"], (Json{{"sessionId", "s-1"}}));
  runCoroutine([&] { return c.answerApproval("c-1", "e-1", true); });
  EXPECT_EQ(lastEnvelope()["method"], "$events/result");
  EXPECT_EQ(lastEnvelope()["payload"]["args"],
            (Json{{"clientId", "c-1"},
                  {"eventId", "e-1"},
                  {"outcome", {{"kind", "result"}, {"value", "allowed-once"}}}}));
  std::map<std::string, std::vector<std::string>> answers{{"b", {"x"}}, {"a", {}}};
  runCoroutine([&] { return c.answerQuestions("c-1", "e-2", answers); });
  EXPECT_EQ(lastEnvelope()["payload"]["args"]["outcome"]["value"],
            (Json{{"answers", Json::array({Json{{"id", "a"}, {"selected", Json::array()}},
                                           Json{{"id", "b"}, {"selected", {"x"}}}})}}));
  runCoroutine([&] { return c.adoptSession("s-1", "/p"); });
  requests = web.requests()["rpc"];
  EXPECT_EQ(requests[requests.size() - 2]["envelope"]["payload"]["args"]["request"],
            (Json{{"path", "/p"}}));
  EXPECT_EQ(requests.back()["envelope"]["payload"]["args"]["request"],
            (Json{{"sessionId", "s-1"}, {"workspaceId", "w-1"}}));
  // Every envelope had its own id.
  std::set<std::string> ids;
  for (const auto &request : requests) {
    ids.insert(request["envelope"]["rpcId"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), requests.size());
}

TEST_F(DshWebClientTest, TurnsStatusesAndAnswerShapesIntoTheirErrors) {
  struct Case {
    int status;
    std::string body;
    std::optional<DshWebError> error;
  };
  const std::vector<Case> cases = {
      {403, "{}", DshWebError::unauthorized()},
      {401, "{}", DshWebError::unauthorized()},
      {500, "{}", DshWebError::httpStatus(500)},
      {200, "not json", DshWebError::malformedResponse("session/cancel")},
      {200, "{}", DshWebError::malformedResponse("session/cancel")},
      {200, R"({"result":{"ok":"true"}})", DshWebError::malformedResponse("session/cancel")},
      {200, R"({"result":{"ok":false}})",
       DshWebError::remote(std::nullopt, "DeepSeek Harness 报错")},
      {200, R"({"result":{"ok":false,"error":{"code":"x/y","message":"boom"}}})",
       DshWebError::remote("x/y", "boom")},
      {200, R"({"result":{"ok":true}})", std::nullopt},
  };
  auto c = client();
  for (const auto &item : cases) {
    web.answerNext("session/cancel", item.status, item.body);
    auto error = failure(c.cancel("s"));
    EXPECT_EQ(errorAs<DshWebError>(error), item.error) << item.status << " " << item.body;
  }
  EXPECT_EQ(DshWebError::httpStatus(500).message(), "DeepSeek Harness 网页端返回 HTTP 500");
  const auto remote = DshWebError::remote(std::nullopt, "secret text");
  EXPECT_EQ(remote.logCategory(), "remote ?");
  EXPECT_EQ(std::string(remote.what()), "remote ?");
  EXPECT_TRUE(remote.connectorError().containsPrivateDetail());

  // A call answered with no value gives null; prompt without "accepted" counts as accepted.
  web.answerNext("x/y", 200, R"({"result":{"ok":true}})");
  EXPECT_TRUE(runCoroutine([&] { return c.call("x/y", JSONValue(JSONValue::Object{})); }).isNull());
  web.answerNext("session/prompt", 200, R"({"result":{"ok":true,"value":{"accepted":false}}})");
  EXPECT_FALSE(runCoroutine([&] { return c.prompt("s", "t", "r"); }));
}

TEST_F(DshWebClientTest, AWrongKeyIsUnauthorizedAndARefusedPortKeepsTheTransportError) {
  auto wrong = sampleKey();
  wrong[0] ^= 1;
  auto c = client(wrong);
  EXPECT_EQ(errorAs<DshWebError>(failure(c.listSessions())), DshWebError::unauthorized());

  boost::asio::io_context scratch;
  boost::asio::ip::tcp::acceptor acceptor(scratch, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int closed = acceptor.local_endpoint().port();
  acceptor.close();
  DshWebClient refused(DshWebEndpoint{closed}, sampleKey(),
                       std::make_shared<LoopbackDshHTTPTransport>(Clock::system()),
                       Clock::system());
  auto error = failure(refused.listSessions());
  EXPECT_TRUE(errorAs<HTTPClientError>(error).has_value());
  EXPECT_FALSE(errorAs<DshWebError>(error).has_value());
}

TEST_F(DshWebClientTest, LatestPageFallsBackToThePastCursor) {
  const std::string refusal =
      R"({"result":{"ok":false,"error":{"code":"gateway/bad-request","message":"past cursor %"}}})";
  auto refusing = [&](const std::string &cursor) {
    std::string body = refusal;
    body.replace(body.find('%'), 1, cursor);
    return body;
  };
  auto c = client();
  web.answerNext("session/page", 200, refusing("41"));
  web.answerNext(
      "session/page", 200,
      R"({"result":{"ok":true,"value":{"records":[{"type":"turn/start","seq":40},7],"hasMore":true}}})");
  auto page = runCoroutine([&] { return c.latestPage("s-1", 20); });
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_TRUE(page.hasMore);
  auto requests = web.requests()["rpc"];
  EXPECT_EQ(requests[requests.size() - 2]["envelope"]["payload"]["args"]["request"]["throughSeq"],
            DshWebClient::latestSeq);
  EXPECT_EQ(requests.back()["envelope"]["payload"]["args"]["request"]["throughSeq"], 41);

  web.answerNext("session/page", 200, refusing("-1"));
  page = runCoroutine([&] { return c.latestPage("s-1", 20); });
  EXPECT_TRUE(page.events.empty());
  EXPECT_FALSE(page.hasMore);

  web.answerNext(
      "session/page", 200,
      R"({"result":{"ok":false,"error":{"code":"gateway/bad-request","message":"nope"}}})");
  EXPECT_EQ(errorAs<DshWebError>(failure(c.latestPage("s-1", 20))),
            DshWebError::remote("gateway/bad-request", "nope"));
  web.answerNext("session/page", 200, R"({"result":{"ok":true,"value":{"records":{}}}})");
  EXPECT_EQ(errorAs<DshWebError>(failure(c.latestPage("s-1", 20))),
            DshWebError::malformedResponse("session/page"));
}

TEST_F(DshWebClientTest, AdoptingChecksTheAnsweredIds) {
  auto c = client();
  web.answerNext("session/create", 200, R"({"result":{"ok":true,"value":{"sessionId":"other"}}})");
  EXPECT_EQ(errorAs<DshWebError>(failure(c.adoptSession("s-1", "/p"))),
            DshWebError::malformedResponse("session/create"));
  web.answerNext("workspace/create", 200, R"({"result":{"ok":true,"value":{"workspace":{}}}})");
  EXPECT_EQ(errorAs<DshWebError>(failure(c.adoptSession("s-1", "/p"))),
            DshWebError::malformedResponse("workspace/create"));
  EXPECT_EQ(failure(c.adoptSession("s-1", "/p")), nullptr);
}

} // namespace
} // namespace kestro::dsh
