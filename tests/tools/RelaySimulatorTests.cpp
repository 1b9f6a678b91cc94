// The relay simulator's checks and the misbehaviour switches that a computer must survive.

#include <gtest/gtest.h>

#include "async/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "support/SimHarness.hpp"
#include "tools/ScriptedComputer.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;

// Each test gets its own relay process, event loop and scripted computer, so switches set through
// `relayControl` cannot leak into another test.
class RelaySim : public ::testing::Test {
protected:
  void TearDown() override {
    // Disconnects on the loop thread while the loop still exists. It also runs for tests that
    // never connected.
    loop.run([this] { computer.disconnect(); });
  }

  // Registers the computer and claims its code as a phone would, in this process.
  void registerAndClaim() {
    // Registration has to come first, because the claim uses the code, the offer key and the agent
    // id of the registered computer. The pair key is sealed to that offer key, and the credentials
    // returned by the claim are kept for posting commands as the phone.
    awaitOn(loop, computer.registerAtRelay());
    PairClaimRequest claim;
    claim.code = computer.code();
    claim.keyEnvelope = KeyEnvelope::seal(pairKey, computer.offerPublicKey(), computer.agentId());
    sim::PhoneRelayAPI phone(relay.url());
    auto claimed = awaitOn(loop, phone.claim(claim));
    phoneCredentials = {claimed.pairId, claimed.clientToken};
  }

  // The status of a refused computer handshake, or 101 when it was accepted.
  int handshakeStatus(std::map<std::string, std::string> headers) {
    // Uses a transport of its own, so the connection held by `computer` is not the one being
    // tried. An accepted connection is closed at once.
    BeastWebSocketTransport transport(Clock::system());
    auto url = sim::webSocketURL(sim::appendingPath(relay.url(), {"agent", "ws"}));
    try {
      auto connection = awaitOn(loop, transport.connect(url, headers));
      connection->close();
      return 101;
    } catch (const WebSocketHandshakeFailed &failed) {
      // A failure without a status becomes 0, which matches none of the expected values. Other
      // exceptions pass through and fail the test.
      return failed.status().value_or(0);
    }
  }

  // Sends an empty body with the computer's own headers. The timeout can be shortened to make a
  // delayed answer fail quickly.
  sim::HttpResponse post(const std::vector<std::string> &segments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    sim::HttpCall call;
    call.method = "POST";
    call.url = sim::appendingPath(relay.url(), segments);
    call.headers = computer.headers();
    call.timeout = timeout;
    return awaitOn(loop, sim::httpExchange(std::move(call)));
  }

  // The close code that ends the computer's connection.
  int closeCode() {
    // Frames that arrive before the close are read and discarded. Only `WebSocketClosed` ends the
    // loop with a code, so any other exception fails the test.
    try {
      for (;;) {
        awaitOn(loop, computer.connection()->receiveText());
      }
    } catch (const WebSocketClosed &closed) {
      return closed.code();
    }
  }

  RelaySimProcess relay;
  LoopThread loop;
  ScriptedComputer computer{relay.url()};
  PairKey pairKey = PairKey::random();
  sim::ClientCredentials phoneCredentials;
};

TEST_F(RelaySim, RefusesComputerHandshakesWithTheStatusOfTheirFault) {
  awaitOn(loop, computer.registerAtRelay());
  EXPECT_EQ(handshakeStatus(computer.headers()), 409) << "no phone has claimed the code";

  // The code is still unclaimed for the next two attempts, so 401 and 412 also show that the token
  // and the version are checked ahead of the claim, which would give 409.
  auto wrongToken = computer.headers();
  wrongToken["Authorization"] = "Bearer not-the-token";
  EXPECT_EQ(handshakeStatus(wrongToken), 401);
  auto outdated = computer.headers();
  outdated["X-Protocol-Version"] = "2.9";
  EXPECT_EQ(handshakeStatus(outdated), 412);

  sim::PhoneRelayAPI phone(relay.url());
  PairClaimRequest claim;
  // This claim carries no key envelope. Being claimed is enough for the handshake to be accepted.
  claim.code = computer.code();
  awaitOn(loop, phone.claim(claim));
  EXPECT_EQ(handshakeStatus(computer.headers()), 101);

  // The switch refuses the next handshakes with any status, then lets them through again.
  for (int status : {401, 409, 412, 503}) {
    // With a count of 1 the first handshake gets the forced status and the second gets 101, using
    // the same headers both times.
    relayControl(loop, relay.url(), {{"refuseHandshake", {{"status", status}, {"count", 1}}}});
    EXPECT_EQ(handshakeStatus(computer.headers()), status);
    EXPECT_EQ(handshakeStatus(computer.headers()), 101);
  }
}

TEST_F(RelaySim, ClosesComputerConnectionsWithTheCodeAskedForOrWhenReplaced) {
  registerAndClaim();
  for (int code : {4000, 4001, 1011}) {
    // Connects again on each round, because the previous round ended with the connection closed.
    awaitOn(loop, computer.connect());
    relayControl(loop, relay.url(), {{"closeAgents", {{"code", code}, {"reason", "test"}}}});
    EXPECT_EQ(closeCode(), code);
  }

  awaitOn(loop, computer.connect());
  // Kept separately, because after the second connect `computer.connection()` no longer refers to
  // this one.
  auto first = computer.connection();
  awaitOn(loop, computer.connect());
  try {
    for (;;) {
      awaitOn(loop, first->receiveText());
    }
  } catch (const WebSocketClosed &closed) {
    EXPECT_EQ(closed.code(), 4000) << "a newer connection of the same computer replaces it";
  }
}

TEST_F(RelaySim, DroppedConnectionEndsWithoutAClosingCode) {
  registerAndClaim();
  awaitOn(loop, computer.connect());
  relayControl(loop, relay.url(), {{"dropAgents", json::object()}});
  // The loop can only end by an exception. 1006 is reserved for a connection lost without a close
  // frame and is not sent by a peer, so either that code or a plain I/O error counts as a drop.
  try {
    for (;;) {
      awaitOn(loop, computer.connection()->receiveText());
    }
  } catch (const WebSocketClosed &closed) {
    EXPECT_EQ(closed.code(), 1006);
  } catch (const WebSocketIOError &) {
  }
}

TEST_F(RelaySim, VersionHeaderCanBeChangedOrLeftOut) {
  registerAndClaim();
  auto invite = post({"agent", "invite"});
  EXPECT_EQ(invite.header("x-protocol-version"), "3.9");

  // The changed version shows up on the next handshake, and 3.5 is still close enough to be
  // accepted.
  relayControl(loop, relay.url(), {{"protocolVersion", "3.5"}});
  awaitOn(loop, computer.connect());
  EXPECT_EQ(computer.connection()->relayProtocolVersion(), "3.5");
  loop.run([this] { computer.disconnect(); });

  relayControl(loop, relay.url(), {{"versionHeader", false}});
  // The switch removes the header from HTTP answers and from the handshake alike, and a computer
  // that sees no version refuses to connect.
  EXPECT_FALSE(post({"agent", "invite"}).header("x-protocol-version"));
  EXPECT_THROW(awaitOn(loop, computer.connect()), ProtocolIncompatibility);

  // A second relay started with the flag leaves the header out from its first answer, with no
  // control request needed. Registration works without any headers from the caller.
  RelaySimProcess silent({"--no-version-header"});
  sim::HttpCall call;
  call.method = "POST";
  call.url = sim::appendingPath(silent.url(), {"agent", "register"});
  auto registered = awaitOn(loop, sim::httpExchange(std::move(call)));
  EXPECT_EQ(registered.status, 201);
  EXPECT_FALSE(registered.header("x-protocol-version"));
}

TEST_F(RelaySim, ForcedAnswersDelaysAndBodyLimit) {
  registerAndClaim();
  // The forced status applies to one matching request, so the same call succeeds right after it.
  relayControl(loop, relay.url(),
               {{"respond",
                 {{"method", "POST"}, {"path", "/agent/invite"}, {"status", 409}, {"count", 1}}}});
  EXPECT_EQ(post({"agent", "invite"}).status, 409);
  EXPECT_EQ(post({"agent", "invite"}).status, 201);

  // Leaves out the method, so the path alone selects the request. The connection is dropped with
  // no answer, which the client reports as an exception and not as a status.
  relayControl(loop, relay.url(),
               {{"respond", {{"path", "/agent/invite"}, {"drop", true}, {"count", 1}}}});
  EXPECT_THROW(post({"agent", "invite"}), sim::HttpClientError);

  // The 5000 ms delay far exceeds the 200 ms timeout, so the call must give up. The reset then
  // removes the delay, or later calls would wait as well.
  relayControl(loop, relay.url(), {{"delayMs", 5000}});
  EXPECT_THROW(post({"agent", "invite"}, std::chrono::milliseconds(200)), sim::HttpClientError);
  relayControl(loop, relay.url(), {{"reset", true}});
  EXPECT_EQ(post({"agent", "invite"}).status, 201);

  sim::HttpCall huge;
  huge.method = "PUT";
  huge.url = sim::appendingPath(relay.url(), {"agent", "artifacts", "big"});
  huge.headers = computer.headers();
  // This is 10,485,761 bytes, one more than 10 MiB, so the refusal shows that the limit is no
  // higher than that.
  huge.body = std::string(10 * 1024 * 1024 + 1, 'x');
  huge.contentType = "application/octet-stream";
  EXPECT_EQ(awaitOn(loop, sim::httpExchange(std::move(huge))).status, 413);
}

TEST_F(RelaySim, InjectsRawTextAndDeliversEveryCommandTwiceWhenAsked) {
  registerAndClaim();
  awaitOn(loop, computer.connect());
  EXPECT_EQ(computer.pairId(), phoneCredentials.pairId) << "the hello names the pair";
  EXPECT_EQ(computer.pairKey(), pairKey);
  relayControl(loop, relay.url(), {{"sendToAgents", {{"text", "not a frame"}}}});
  // Read as plain text and not through `nextCommand`, since this frame is no sealed command.
  EXPECT_EQ(awaitOn(loop, computer.connection()->receiveText()), "not a frame");

  relayControl(loop, relay.url(), {{"duplicateCommands", true}});
  Command command =
      Command::makeInterrupt({"task-1"}, "2024-05-01T09:30:00Z", "cmd-7", computer.agentId());
  // Seals with the same key that `registerAndClaim` handed to the computer, which is what lets the
  // computer open the command.
  PairSealer sealer(pairKey, Sealer::randomNonce);
  sim::PhoneRelayAPI phone(relay.url());
  auto accepted = awaitOn(
      loop, phone.postCommand(SealedCommand::seal(command, sealer.content), phoneCredentials));
  EXPECT_TRUE(accepted.delivered);
  // One post must give two equal deliveries. Both reads compare the whole command, id included.
  EXPECT_EQ(awaitOn(loop, computer.nextCommand(false)), command);
  EXPECT_EQ(awaitOn(loop, computer.nextCommand(true)), command);
}

TEST_F(RelaySim, PreviewsAreCreatedAndDeletedAndTheirTunnelsEndWithThem) {
  registerAndClaim();
  sim::HttpCall create;
  create.method = "POST";
  create.url = sim::appendingPath(relay.url(), {"agent", "previews"});
  create.headers = computer.headers();
  create.body = R"({"title":"Docs / preview"})";
  auto created = awaitOn(loop, sim::httpExchange(std::move(create)));
  ASSERT_EQ(created.status, 201);
  auto preview = ProtocolJSON::decode<PreviewCreateResponse>(created.body);
  EXPECT_EQ(relayState(loop, relay.url())["previews"][0]["title"], "Docs / preview");

  BeastWebSocketTransport transport(Clock::system());
  auto tunnelURL = [&](const std::string &id) {
    return sim::webSocketURL(sim::appendingPath(relay.url(), {"agent", "previews", id, "tunnel"}));
  };
  auto tunnel = awaitOn(loop, transport.connect(tunnelURL(preview.previewId), computer.headers()));
  try {
    // Connecting should throw. If it returns, control reaches `ADD_FAILURE` and the test fails.
    awaitOn(loop, transport.connect(tunnelURL("pv-unknown"), computer.headers()));
    ADD_FAILURE() << "a tunnel of an unknown preview was accepted";
  } catch (const WebSocketHandshakeFailed &failed) {
    EXPECT_EQ(failed.status(), 404);
  }

  auto removed = awaitOn(loop, computer.call("DELETE", {"agent", "previews", preview.previewId}));
  EXPECT_EQ(removed.status, 204);
  // Deleting the preview must also close its open tunnel, so the pending read ends with a close
  // and delivers no frame.
  EXPECT_THROW(awaitOn(loop, tunnel->receiveText()), WebSocketClosed);
  // Deleting again gives 404, because the first delete removed the preview for good.
  auto again = awaitOn(loop, computer.call("DELETE", {"agent", "previews", preview.previewId}));
  EXPECT_EQ(again.status, 404);
}

TEST_F(RelaySim, ClaimsOfUnknownOrExpiredCodesAreRefused) {
  awaitOn(loop, computer.registerAtRelay());
  sim::PhoneRelayAPI phone(relay.url());
  auto claimStatus = [&](const std::string &code) {
    PairClaimRequest claim;
    claim.code = code;
    try {
      awaitOn(loop, phone.claim(claim));
      // The phone API reports only failures by status, so 201 here simply stands for a claim that
      // did not throw.
      return 201;
    } catch (const sim::RelayCallError &error) {
      return error.status();
    }
  };
  EXPECT_EQ(claimStatus("NOSUCHCODE"), 404);
  // The order matters: the first claim of an expired code gets 410 and also removes the code, so
  // the second gets the same 404 as a code that never existed.
  relayControl(loop, relay.url(), {{"expireCodes", true}});
  EXPECT_EQ(claimStatus(computer.code()), 410);
  EXPECT_EQ(claimStatus(computer.code()), 404) << "an expired code is gone";
}

TEST_F(RelaySim, RefusesControlRequestsItCannotApply) {
  // One body for each kind of refusal: text that is not JSON, JSON that is not an object, an
  // unknown switch, a status below the HTTP range, and a close code given as a string.
  for (const std::string body :
       {"not json", "[1]", R"({"frobnicate":true})", R"({"refuseHandshake":{"status":99}})",
        R"({"closeAgents":{"code":"4000"}})"}) {
    sim::HttpCall call;
    call.method = "POST";
    call.url = sim::appendingPath(relay.url(), {"_sim", "control"});
    call.body = body;
    EXPECT_EQ(awaitOn(loop, sim::httpExchange(std::move(call))).status, 400) << body;
  }
}

} // namespace
} // namespace kestro::testing
