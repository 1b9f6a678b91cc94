// The preview calls against kestro-relay-sim on loopback.

#include <gtest/gtest.h>

#include "agent_core/previews/HTTPPreviewRelayAPI.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;

// Each test talks to a relay simulator of its own and reads the simulator's log of requests, so
// the checks rest on what the relay received as well as on what the client returned.
class PreviewRelayAPIAgainstSim : public ::testing::Test {
protected:
  // Turns the error a call throws into a value the test can inspect. The template lets it take
  // calls with different result types, such as createPreview and deletePreview.
  template <typename T> std::exception_ptr failure(Awaitable<T> task) {
    return awaitHere(context, failureOf(std::move(task)));
  }
  // Counts from the simulator's log, asked for anew on each call. Method and path must both match
  // exactly.
  std::size_t requestsTo(const std::string &method, const std::string &path) {
    std::size_t count = 0;
    const json state = simState(context, relay.url());
    for (const auto &entry : state["requests"]) {
      count += entry["method"] == method && entry["path"] == path ? 1 : 0;
    }
    return count;
  }
  // Scripts one reply for one method and path. The count is 1, so a test that wants several
  // scripted replies calls this again before each request.
  void respond(const std::string &method, const std::string &path, int status, std::string body) {
    simControl(
        context, relay.url(),
        {{"respond",
          {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"count", 1}}}});
  }

  // The order of these members matters: credentials comes last because its initializer already
  // registers with the running relay, using context and relayAPI, and relayAPI in turn needs relay
  // and session.
  RelaySimProcess relay;
  boost::asio::io_context context;
  std::shared_ptr<BeastHTTPClient> session = std::make_shared<BeastHTTPClient>(Clock::system());
  RelayAPI relayAPI{relay.url(), session};
  HTTPPreviewRelayAPI api{session};
  RelayCredentials credentials = registered(context, relayAPI);
};

TEST_F(PreviewRelayAPIAgainstSim, CreatesAndDeletesPreviews) {
  auto created = awaitHere(context, api.createPreview(std::nullopt, credentials));
  EXPECT_TRUE(HTTPPreviewRelayAPI::isSafePreviewId(created.previewId));
  EXPECT_FALSE(created.expiresAt.empty());
  auto titled = awaitHere(context, api.createPreview("docs/a", credentials));
  auto state = simState(context, relay.url());
  ASSERT_EQ(state["previews"].size(), 2u);
  for (const auto &preview : state["previews"]) {
    // Found by id, so the check does not depend on the order in which the simulator lists the two
    // previews.
    if (preview["previewId"] == titled.previewId) {
      EXPECT_EQ(preview["title"], "docs/a");
      EXPECT_EQ(preview["visitorURL"], "http://" + titled.previewId + ".preview.localhost:" +
                                           std::to_string(relay.port()) + "/");
    }
  }

  awaitHere(context, api.deletePreview(created.previewId, credentials));
  // A preview the relay no longer knows counts as deleted.
  awaitHere(context, api.deletePreview(created.previewId, credentials));
  // Both deletes went out: the second one succeeds because of how the relay's reply is read, not
  // because the client remembers the id.
  EXPECT_EQ(requestsTo("DELETE", "/agent/previews/" + created.previewId), 2u);
  EXPECT_EQ(simState(context, relay.url())["previews"].size(), 1u);
  // An id that is not one sends nothing.
  const auto before = simState(context, relay.url())["requests"].size();
  awaitHere(context, api.deletePreview("a.b", credentials));
  awaitHere(context, api.deletePreview("../x", credentials));
  EXPECT_EQ(simState(context, relay.url())["requests"].size(), before);

  // A failure other than an unknown preview is reported, with the status the relay gave.
  respond("DELETE", "/agent/previews/" + titled.previewId, 500, "broken");
  auto refused = errorAs<RelayAPIError>(failure(api.deletePreview(titled.previewId, credentials)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 500);
  // Either success status is accepted, and neither needs a body.
  for (int status : {200, 204}) {
    respond("DELETE", "/agent/previews/x", status, "");
    awaitHere(context, api.deletePreview("x", credentials));
  }
}

TEST_F(PreviewRelayAPIAgainstSim, OnlyA201WithAValidIdCreates) {
  const std::string path = "/agent/previews";
  // An empty id, one of 65 characters (one too many), and two with a character that is not
  // allowed. The relay says 201 each time, so the error carries 201 together with the client's own
  // text.
  for (std::string id :
       {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a/b")}) {
    respond("POST", path, 201, json{{"previewId", id}, {"expiresAt", "x"}}.dump());
    auto error = errorAs<RelayAPIError>(failure(api.createPreview(std::nullopt, credentials)));
    ASSERT_TRUE(error) << id;
    EXPECT_EQ(error->status(), 201);
    EXPECT_EQ(error->body(), "invalid previewId");
  }
  // The longest id that passes: 4 characters plus 60 dashes make 64, with a lower-case letter, an
  // upper-case letter, a digit, an underscore and dashes among them.
  const std::string longest(64, '-');
  respond("POST", path, 201,
          json{{"previewId", "aZ9_" + longest.substr(4)}, {"expiresAt", "x"}}.dump());
  EXPECT_EQ(awaitHere(context, api.createPreview(std::nullopt, credentials)).previewId.size(), 64u);

  // The id is valid here, so the status alone makes the call fail.
  respond("POST", path, 200, json{{"previewId", "ok"}, {"expiresAt", "x"}}.dump());
  auto wrongStatus = errorAs<RelayAPIError>(failure(api.createPreview(std::nullopt, credentials)));
  ASSERT_TRUE(wrongStatus);
  EXPECT_EQ(wrongStatus->status(), 200);

  // An error keeps the first 512 bytes of a reply, here out of 2000.
  respond("POST", path, 409, std::string(2000, 'x'));
  auto conflict = errorAs<RelayAPIError>(failure(api.createPreview(std::nullopt, credentials)));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->body(), std::string(512, 'x'));

  // A 412 means this side is too old; a relay that leaves out its version header is itself
  // reported as too old.
  respond("POST", path, 412, "");
  EXPECT_EQ(errorAs<ProtocolIncompatibility>(failure(api.createPreview(std::nullopt, credentials))),
            ProtocolIncompatibility::appOutdated());
  simControl(context, relay.url(), {{"versionHeader", false}});
  EXPECT_EQ(errorAs<ProtocolIncompatibility>(failure(api.createPreview(std::nullopt, credentials))),
            ProtocolIncompatibility::relayOutdated());
}

// No simulator is needed, because the endpoint is computed from the credentials and nothing is
// sent.
TEST(PreviewRelayAPI, TunnelEndpoint) {
  HTTPPreviewRelayAPI api{std::make_shared<BeastHTTPClient>(Clock::system())};
  RelayCredentials credentials{"https://relay.example:8443/base",
                               "agent-1",
                               "token-1",
                               std::nullopt,
                               std::nullopt,
                               std::nullopt};
  // https becomes wss, while the port and the base path of the relay's URL stay in front of the
  // preview's path.
  auto endpoint = api.tunnelEndpoint("abc_1", credentials);
  EXPECT_EQ(endpoint.url, "wss://relay.example:8443/base/agent/previews/abc_1/tunnel");
  EXPECT_EQ(endpoint.headers, credentials.headers());
  // http becomes ws, and the trailing slash of the relay's URL does not lead to a double slash.
  credentials.relayURL = "http://127.0.0.1:9/";
  EXPECT_EQ(api.tunnelEndpoint("p", credentials).url, "ws://127.0.0.1:9/agent/previews/p/tunnel");
}

} // namespace
} // namespace kestro::testing
