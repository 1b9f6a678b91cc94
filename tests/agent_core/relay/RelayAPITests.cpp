// The relay's HTTP calls against kestro-relay-sim on loopback.

#include <gtest/gtest.h>

#include "agent_core/relay/RelaySimTesting.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "support/AsyncExpect.hpp"
#include "support/WebSocketTestServer.hpp"
#include "util/Base64URL.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;

// Copies by length rather than up to a terminator, so sealed content carried in a std::string
// keeps its zero bytes.
Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// GoogleTest builds a new fixture object for each test, so forced answers and request counts do
// not carry over from one test to the next.
class RelayAPIAgainstSim : public ::testing::Test {
protected:
  // Runs the call to its end on the fixture's context and returns what it threw as a value, so a
  // test can ask for the type with errorAs first and then look at status and body.
  template <typename T> std::exception_ptr failure(Awaitable<T> task) {
    return awaitHere(context, failureOf(std::move(task)));
  }

  // Requests the relay logged for a method and path.
  std::size_t requestsTo(const std::string &method, const std::string &path) {
    std::size_t count = 0;
    const json state = simState(context, relay.url());
    // The && is evaluated before the ?:, so an entry adds 1 only when both fields match. Paths are
    // compared whole, ids included.
    for (const auto &entry : state["requests"]) {
      count += entry["method"] == method && entry["path"] == path ? 1 : 0;
    }
    return count;
  }

  // Declared before api, whose initializer reads relay.url(); members are built in declaration
  // order.
  RelaySimProcess relay;
  boost::asio::io_context context;
  RelayAPI api{relay.url(), std::make_shared<BeastHTTPClient>(Clock::system())};
  // pairedComputer receives this same key, so a Sealer built from it in a test can open what api
  // sealed with the computer's credentials, and the reverse.
  PairKey pairKey = PairKey::random();
};

// The steps build on each other: removal is refused while one phone is paired and allowed once a
// second has joined, and revoking comes last because the credentials are refused afterwards.
TEST_F(RelayAPIAgainstSim, RegistersInvitesListsAndRemovesPhonesAndRevokes) {
  auto computer = pairedComputer(context, api, pairKey);
  EXPECT_FALSE(computer.credentials.agentId.empty());
  EXPECT_FALSE(computer.code.empty());

  // The relay's own refusal keeps its status and text.
  auto alone = awaitHere(context, api.devices(computer.credentials));
  ASSERT_EQ(alone.clients.size(), 1u);
  auto lastPhone = failure(api.removeClient(alone.clients[0].id, computer.credentials));
  // Stops the test here if the type is wrong, since the next lines dereference the result of
  // errorAs.
  ASSERT_TRUE(errorAs<RelayAPIError>(lastPhone)) << describe(lastPhone);
  EXPECT_EQ(errorAs<RelayAPIError>(lastPhone)->status(), 409);
  EXPECT_NE(errorAs<RelayAPIError>(lastPhone)->body().find("last phone"), std::string::npos);

  auto invitation = awaitHere(context, api.invite(computer.credentials));
  ASSERT_FALSE(invitation.code.empty());
  sim::PhoneRelayAPI secondPhone(relay.url());
  PairClaimRequest join;
  join.code = invitation.code;
  awaitHere(context, secondPhone.claim(join));

  auto listed = awaitHere(context, api.devices(computer.credentials));
  ASSERT_EQ(listed.clients.size(), 2u);
  // Index 1 has to be the newcomer: the refused removal already made a DELETE for the first
  // phone's id, so taking that id again would break the count of 1 below.
  const std::string secondId = listed.clients[1].id;
  awaitHere(context, api.removeClient(secondId, computer.credentials));
  EXPECT_EQ(awaitHere(context, api.devices(computer.credentials)).clients.size(), 1u);
  EXPECT_EQ(requestsTo("DELETE", "/pair/clients/" + secondId), 1u);

  awaitHere(context, api.revoke(computer.credentials));
  auto afterRevoke = failure(api.devices(computer.credentials));
  ASSERT_TRUE(errorAs<RelayAPIError>(afterRevoke));
  EXPECT_EQ(errorAs<RelayAPIError>(afterRevoke)->status(), 401);
}

TEST_F(RelayAPIAgainstSim, OnlyTheExactSuccessStatusesPassAndTheVersionRuleComesFirst) {
  // The token is made up, which is enough because the answers are forced. The pair key is needed,
  // since uploadArtifact refuses to send without one.
  RelayCredentials anyone{relay.url(),  "agent-x",           "token-x",
                          std::nullopt, pairKey.base64url(), std::nullopt};
  struct Case {
    const char *method;
    const char *path;
    int status;
    // A function rather than a started call, so that the request is made only after the loop has
    // set the forced answer for it.
    std::function<Awaitable<void>()> call;
    // Expected: a RelayAPIError with this status and body, or appOutdated for 412.
    std::string body;
  };
  // Drops the result so that calls with different return types fit one signature. The task is
  // taken by value and so lives in the coroutine's frame until it has finished.
  auto ignore = [](auto task) -> Awaitable<void> { co_await std::move(task); };
  const std::vector<Case> cases = {
      {"POST", "/agent/register", 200, [&] { return ignore(api.registerAgent()); },
       R"({"agentId":"a"})"},
      {"POST", "/agent/register", 412, [&] { return ignore(api.registerAgent()); }, ""},
      {"POST", "/agent/invite", 200, [&] { return ignore(api.invite(anyone)); }, "{}"},
      {"GET", "/agent/devices", 201, [&] { return ignore(api.devices(anyone)); }, "{}"},
      {"DELETE", "/pair/clients/c1", 200, [&] { return api.removeClient("c1", anyone); }, ""},
      {"POST", "/pair/revoke", 200, [&] { return api.revoke(anyone); }, ""},
      {"PUT", "/agent/artifacts/a1", 202,
       [&] { return ignore(api.uploadArtifact("a1", bytes("x"), "text/plain", anyone)); },
       "accepted later"},
      {"PUT", "/agent/artifacts/a1", 413,
       [&] { return ignore(api.uploadArtifact("a1", bytes("x"), "text/plain", anyone)); },
       std::string(RelayAPIError::tooLarge)},
      {"GET", "/agent/uploads/u1", 404, [&] { return ignore(api.downloadUpload("u1", anyone)); },
       std::string(RelayAPIError::uploadGone)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.status));
    // For 413 the relay sends other text than the case expects, which shows that the client puts
    // its own tooLarge message in place of the relay's body.
    const std::string forcedBody = c.status == 413 ? "anything" : c.body;
    simControl(context, relay.url(),
               {{"respond",
                 {{"method", c.method},
                  {"path", c.path},
                  {"status", c.status},
                  {"body", forcedBody},
                  {"count", 1}}}});
    auto error = failure(c.call());
    // A 412 surfaces as ProtocolIncompatibility, not RelayAPIError, so it must leave the loop body
    // before the assertion below.
    if (c.status == 412) {
      EXPECT_EQ(errorAs<ProtocolIncompatibility>(error), ProtocolIncompatibility::appOutdated());
      continue;
    }
    auto refused = errorAs<RelayAPIError>(error);
    ASSERT_TRUE(refused) << describe(error);
    EXPECT_EQ(refused->status(), c.status);
    EXPECT_EQ(refused->body(), c.body);
  }

  // A success without a version header, or with one older than 3.0, is a relay too old.
  for (json control : {json{{"versionHeader", false}}, json{{"protocolVersion", "2.9"}}}) {
    simControl(context, relay.url(), control);
    EXPECT_EQ(errorAs<ProtocolIncompatibility>(failure(api.registerAgent())),
              ProtocolIncompatibility::relayOutdated());
    // Without the reset the missing header from the first round would still apply in the second,
    // and 2.9 would not be tested by itself.
    simControl(context, relay.url(), {{"reset", true}});
  }
}

TEST_F(RelayAPIAgainstSim, ArtifactsGoUpSealedUnderTheirIdAsOneSegment) {
  auto computer = pairedComputer(context, api, pairKey);
  const std::string plain(100, 'p');
  // The ids are chosen to break a naive path: a slash would split the segment, a question mark
  // would start a query, and two dots could be resolved as the parent directory.
  for (const std::string id : {"art-1", "a/b c?", ".."}) {
    SCOPED_TRACE(id);
    auto stored =
        awaitHere(context, api.uploadArtifact(id, bytes(plain), "image/png", computer.credentials));
    EXPECT_EQ(stored.id, id);
    EXPECT_EQ(stored.size, 100);

    // The phone fetches the sealed bytes under the same id and opens them.
    sim::PhoneRelayAPI phone(relay.url());
    auto sealed = awaitHere(context, phone.artifact(id, computer.phone));
    // Sealing adds 29 bytes to the 100 plain ones, while the size reported to the caller above
    // stays 100.
    EXPECT_EQ(sealed.size(), 129u);
    Sealer content(pairKey, PairKey::Purpose::content, Sealer::randomNonce);
    // The context names both the agent and the artifact id, so opening succeeds only if the upload
    // was sealed for this same pair.
    auto opened =
        content.openRaw(bytes(sealed), SealingContext::artifact(computer.credentials.agentId, id));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  }

  // Without a pair key nothing is sent.
  auto keyless = computer.credentials;
  keyless.pairKey.reset();
  auto error = failure(api.uploadArtifact("art-2", bytes(plain), "image/png", keyless));
  EXPECT_EQ(errorAs<RelayAPIError>(error)->body(), RelayAPIError::noPairKey);
  // Status 0 goes with an error raised before there was any HTTP answer.
  EXPECT_EQ(errorAs<RelayAPIError>(error)->status(), 0);
  EXPECT_EQ(requestsTo("PUT", "/agent/artifacts/art-2"), 0u);
}

TEST_F(RelayAPIAgainstSim, UploadsComeDownOpenedOnlyWithTheMatchingKeyAndId) {
  auto computer = pairedComputer(context, api, pairKey);
  sim::PhoneRelayAPI phone(relay.url());
  Sealer content(pairKey, PairKey::Purpose::content, Sealer::randomNonce);
  // Stores under one id what may be sealed for another. up-2 is therefore found by its id, yet its
  // context does not match and it cannot be opened.
  auto put = [&](const std::string &id, const std::string &sealedFor) {
    Bytes sealed = content.sealRaw(
        bytes("a phone photo"), SealingContext::artifact(computer.credentials.agentId, sealedFor));
    awaitHere(context, phone.upload(id, std::string(sealed.begin(), sealed.end()), computer.phone));
  };
  put("up-1", "up-1");
  put("up-2", "another id");

  auto download = awaitHere(context, api.downloadUpload("up-1", computer.credentials));
  EXPECT_EQ(std::string(download.data.begin(), download.data.end()), "a phone photo");
  EXPECT_EQ(download.contentType, "application/octet-stream");

  auto misplaced = failure(api.downloadUpload("up-2", computer.credentials));
  EXPECT_EQ(errorAs<RelayAPIError>(misplaced)->body(), RelayAPIError::cannotOpen);

  // Without a pair key the request is made, and fails only after the answer.
  auto keyless = computer.credentials;
  // Well-formed base64url, but 31 bytes do not make a usable pair key, so the error is the same as
  // for an absent one.
  keyless.pairKey = Base64URL::encode(Bytes(31, 1));
  auto error = failure(api.downloadUpload("up-1", keyless));
  EXPECT_EQ(errorAs<RelayAPIError>(error)->body(), RelayAPIError::noPairKey);
  // One request from the successful download and one from the call with the bad key.
  EXPECT_EQ(requestsTo("GET", "/agent/uploads/up-1"), 2u);
}

// A server that answers every request with `status` and `body` (and the relay's version).
WebSocketTestServer::Options answering(int status, std::string body) {
  WebSocketTestServer::Options options;
  // Captures by value because the server calls this after the function has returned. The 3.9
  // header gets the answer past the version rule, so the status decides.
  options.decide = [status, body](const WebSocketTestServer::Request &) {
    return WebSocketTestServer::Answer{status, {{"X-Protocol-Version", "3.9"}}, body, false};
  };
  return options;
}

// The server's address with an http scheme.
std::string httpURL(const WebSocketTestServer &server, std::string_view path) {
  std::string url = server.url(path);
  return "http" + url.substr(url.find(':'));
}

TEST(RelayAPIErrors, KeepTheWholeRelayTextWithIllFormedBytesReplaced) {
  const std::string tail(300000, 'x');
  WebSocketTestServer server(answering(500, "\xff\xfe bad " + tail));
  boost::asio::io_context context;
  RelayAPI api(httpURL(server, "/"), std::make_shared<BeastHTTPClient>(Clock::system()));
  RelayCredentials anyone{api.baseURL(), "a", "t", std::nullopt, std::nullopt, std::nullopt};
  auto error = awaitHere(context, failureOf(api.devices(anyone)));
  auto refused = errorAs<RelayAPIError>(error);
  ASSERT_TRUE(refused) << describe(error);
  EXPECT_EQ(refused->status(), 500);
  // Each of the two bad bytes becomes its own three-byte U+FFFD, and the 300000 characters after
  // them arrive uncut.
  EXPECT_EQ(refused->body(), "\xEF\xBF\xBD\xEF\xBF\xBD bad " + tail);
  EXPECT_EQ(std::string(refused->what()).rfind("relay HTTP 500: ", 0), 0u);
  // The relay's own text is for logs; the user sees a generic text.
  EXPECT_EQ(refused->userMessage(), "");
}

// A relay address whose port runs into letters names no port the client could reach: refused
// rather than rooted as a path, as is a port out of range.
TEST(RelayAPIPaths, SegmentsJoinTheBasePathAndABrokenPortIsRefused) {
  // The base's trailing slash is not doubled, and the slash inside a segment is escaped, so "a
  // b/c" stays one segment.
  EXPECT_EQ(RelayAPI::appendingPath("https://relay.example:8443/base/", {"agent", "a b/c"}),
            "https://relay.example:8443/base/agent/a%20b%2Fc");
  EXPECT_EQ(RelayAPI::appendingPath("http://127.0.0.1:9000", {"agent"}),
            "http://127.0.0.1:9000/agent");
  // 99727 is above 65535 and would wrap to 34191 if cut to 16 bits; 0 is refused as well.
  for (const std::string base : {"https://relay.example:8443abc", "https://relay.example:8443abc/r",
                                 "http://127.0.0.1:99727", "http://127.0.0.1:0/"}) {
    SCOPED_TRACE(base);
    try {
      (void)RelayAPI::appendingPath(base, {"agent", "register"});
      // Reached only when no exception was thrown. An exception of another type is not caught here
      // and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const HTTPClientError &error) {
      EXPECT_EQ(error.kind(), HTTPClientError::Kind::invalidRequest);
      EXPECT_NE(std::string(error.what()).find("the port "), std::string::npos) << error.what();
    }
  }
}

} // namespace
} // namespace kestro::testing
