// The relay client's connection loop in virtual time: session order, refusals, back-off, final
// states, the key envelope and stopping.

#include "agent_core/relay/RelayClientFixture.hpp"

#include "protocol/sealing/KeyEnvelope.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Adds the measure that the back-off tests compare. Attempt times come from the virtual clock, so
// gaps are exact and need no tolerance.
class RelayClientLoop : public RelayClientFixture {
protected:
  // Gaps between consecutive connect attempts.
  std::vector<Duration> gaps() const {
    std::vector<Duration> out;
    const auto &attempts = transport->attempts();
    // Starts at the second attempt: n attempts give n - 1 gaps, and none or one gives an empty
    // list.
    for (std::size_t i = 1; i < attempts.size(); ++i) {
      out.push_back(attempts[i].at - attempts[i - 1].at);
    }
    return out;
  }
};

TEST_F(RelayClientLoop, ASessionSendsReadyThenSnapshotThenOutboxThenHeldEvents) {
  makeClient(pairedCredentials(), [](RelayClient::Configuration &c) {
    c.pendingResults = {resultFor("r1"), resultFor("r2")};
    c.minClientProtocol = "3.5";
  });
  // Set before the start, so the session stops between ready and its snapshot and the test can put
  // things in its way there.
  snapshotGate.emplace();
  auto connection = transport->acceptNext();
  client->start();
  run();

  ASSERT_EQ(transport->attempts().size(), 1u);
  const auto &attempt = transport->attempts()[0];
  EXPECT_EQ(attempt.url, "wss://relay.example.com/agent/ws");
  EXPECT_EQ(attempt.headers, pairedCredentials().headers());
  EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::connected()}));
  EXPECT_EQ(connection->sent(), Strings{R"({"minClientProtocol":"3.5","type":"ready"})"});

  // Events and results that come while the snapshot is being made wait behind it.
  events.push(Event::makeTaskUpdated(task("task-1")));
  send(resultEvent("r3"));
  run();
  EXPECT_EQ(shape(*connection), Strings{"ready"});

  snapshotGate->resume(snapshotNamed("Studio computer"));
  run();
  // The stored results r1 and r2 go first, right behind the snapshot. What came during the wait
  // follows in its order of arrival, the task event and then r3.
  ASSERT_EQ(shape(*connection),
            (Strings{"ready", "snapshot", "commandResult:r1", "commandResult:r2",
                     "taskUpdated:task-1", "commandResult:r3"}));
  EXPECT_EQ(openEvent(connection->sent()[1]).snapshot->agents[0].name, "Studio computer");
  EXPECT_TRUE(client->pendingResults().empty());

  // Live events go out at once; pings follow the interval while the session lasts.
  events.push(Event::makeTaskRemoved("task-1"));
  run();
  EXPECT_EQ(shape(*connection).back(), "taskRemoved");
  clock->advance(30s);
  EXPECT_EQ(connection->pings(), 1);
  clock->advance(30s);
  EXPECT_EQ(connection->pings(), 2);
}

TEST_F(RelayClientLoop, StartingTwiceRunsOneLoopAndStopEndsItForGood) {
  makeClient(pairedCredentials());
  // A 412 leaves the client in a slow retry, so there is a pending wait for stop to end. The state
  // is not final either, which is why stopping still reports disconnected.
  transport->refuse(412);
  client->start();
  client->start();
  run();
  EXPECT_EQ(transport->attempts().size(), 1u);
  EXPECT_EQ(eventSubscriptions, 1);
  EXPECT_EQ(states,
            (std::vector<State>{State::connecting(), State::incompatible(Problem::appOutdated)}));

  client->stop();
  run();
  EXPECT_EQ(states.back(), State::disconnected());
  client->start();
  // Ten minutes is far beyond the 30s retry, so a loop that had survived stop, or been revived by
  // the second start, would show as another attempt and a fourth state.
  clock->advance(10min);
  EXPECT_EQ(transport->attempts().size(), 1u);
  EXPECT_EQ(states.size(), 3u);
}

TEST_F(RelayClientLoop, AnUnclaimedPairingRetriesEveryFiveSecondsShowingAwaitingClaim) {
  makeClient(pairedCredentials());
  transport->refuse(409);
  transport->refuse(409);
  transport->refuse(409);
  client->start();
  run();
  // Attempts fall at 0s, 5s and 10s and use up the three refusals. The state is reported once, not
  // for each refusal.
  clock->advance(10s);
  EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::awaitingClaim()}));
  EXPECT_EQ(gaps(), (std::vector<Duration>{5s, 5s}));

  transport->acceptNext();
  clock->advance(5s);
  EXPECT_EQ(states,
            (std::vector<State>{State::connecting(), State::awaitingClaim(), State::connected()}));
  EXPECT_EQ(gaps(), (std::vector<Duration>{5s, 5s, 5s}));
  // The five second wait is fixed: the jitter function was not even asked.
  EXPECT_TRUE(jitterRanges.empty());
}

// The pairing learnt of the claim (the relay lists the phone) while the session waits for it:
// the session tries again at once rather than up to five seconds later, and a claim seen while
// no wait runs changes nothing.
TEST_F(RelayClientLoop, AClaimSeenByThePairingEndsTheWaitForItAtOnce) {
  makeClient(pairedCredentials());
  transport->refuse(409);
  // No wait is running yet, and this call must not be remembered. If it were, the refusal just
  // below would be followed by a second attempt at once.
  client->claimSeen();
  client->start();
  run();
  ASSERT_EQ(transport->attempts().size(), 1u);
  EXPECT_EQ(states.back(), State::awaitingClaim());

  transport->acceptNext();
  // Only one of the five seconds has passed, so the next attempt can come from nothing but
  // claimSeen. The gap of 1s checked below says the same.
  clock->advance(1s);
  EXPECT_EQ(transport->attempts().size(), 1u);
  client->claimSeen();
  run();
  EXPECT_EQ(transport->attempts().size(), 2u);
  EXPECT_EQ(states.back(), State::connected());
  EXPECT_EQ(gaps(), std::vector<Duration>{1s});
  client->claimSeen(); // connected: nothing waits
  run();
  EXPECT_EQ(transport->attempts().size(), 2u);
}

TEST_F(RelayClientLoop, AVersionMismatchStaysShownAndRetriesSlowly) {
  // A factor other than 1 shows that this wait takes no jitter: with it applied, the gaps would be
  // 15s instead of 30s.
  factor = 0.5;
  makeClient(pairedCredentials());
  transport->refuse(412);
  // An ordinary failure between two mismatches. It must neither show disconnected nor switch to
  // the quick back-off, so the state list has no entry for it and the gap after it is still 30s.
  transport->fail(std::make_exception_ptr(std::runtime_error("network down")));
  transport->fail(std::make_exception_ptr(ProtocolIncompatibility::relayOutdated()));
  client->start();
  run();
  clock->advance(30s);
  clock->advance(30s);
  EXPECT_EQ(states,
            (std::vector<State>{State::connecting(), State::incompatible(Problem::appOutdated),
                                State::incompatible(Problem::relayOutdated)}));
  EXPECT_EQ(gaps(), (std::vector<Duration>{30s, 30s}));

  // A session that gets its key shows connected again.
  transport->acceptNext();
  clock->advance(30s);
  EXPECT_EQ(states.back(), State::connected());
}

TEST_F(RelayClientLoop, FailuresBackOffDoublingToTheMaximumAndADroppedSessionStartsOver) {
  factor = 1.5;
  makeClient(pairedCredentials());
  for (int i = 0; i < 8; ++i) {
    transport->fail(std::make_exception_ptr(std::runtime_error("connection refused")));
  }
  // Taken by the ninth attempt, after the eight failures above. The two failures queued behind it
  // are for the attempts that follow the dropped session.
  auto connection = transport->acceptNext();
  transport->fail(std::make_exception_ptr(std::runtime_error("connection refused")));
  transport->fail(std::make_exception_ptr(std::runtime_error("connection refused")));
  client->start();
  run();
  for (int i = 0; i < 8; ++i) {
    clock->advanceToNextDeadline();
  }
  // The base delays are 1, 2, 4, 8, 16, 32, 60 and 60 seconds, each times 1.5. The maximum applies
  // before the jitter: the seventh would have doubled to 64, is held at 60 and so gives 90s.
  EXPECT_EQ(gaps(), (std::vector<Duration>{1500ms, 3s, 6s, 12s, 24s, 48s, 90s, 90s}));
  EXPECT_EQ(states.back(), State::connected());
  EXPECT_EQ(jitterRanges.front(), std::make_pair(0.5, 1.5));

  // No virtual time passes between connecting and this break, so the gap from the ninth attempt to
  // the tenth is the delay alone.
  connection->breakConnection();
  run();
  EXPECT_EQ(states.back(), State::disconnected());
  clock->advanceToNextDeadline();
  clock->advanceToNextDeadline();
  const auto all = gaps();
  EXPECT_EQ(all[8], 1500ms); // after a dropped session: the first delay
  EXPECT_EQ(all[9], 3s);     // and the sequence starts over from there
}

TEST_F(RelayClientLoop, CloseCodesAndA401EndTheClientOrReconnect) {
  struct Case {
    const char *name;
    // Gets the transport as well as the connection, since one case has to script the next
    // handshake too.
    std::function<void(FakeWebSocketTransport &, FakeWebSocketConnection &)> relay;
    State final;
    bool outboxKept;
    std::size_t attempts;
  } cases[] = {
      {"4000", [](auto &, auto &c) { c.closeFromPeer(4000, "replaced"); }, State::replaced(), true,
       1},
      {"4001", [](auto &, auto &c) { c.closeFromPeer(4001, "revoked"); }, State::revoked(), false,
       1},
      // Another code drops the session: the next attempt follows at once (and waits here).
      {"1011", [](auto &, auto &c) { c.closeFromPeer(1011, "restart"); }, State::connecting(), true,
       2},
      {"401 on the next handshake",
       [](auto &t, auto &c) {
         // Queued before the break, because the client reconnects at once and would otherwise find
         // nothing scripted for it.
         t.refuse(401);
         c.breakConnection();
       },
       State::revoked(), false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport for each case, so that its attempts are counted from zero.
    transport = std::make_shared<FakeWebSocketTransport>(clock);
    states.clear();
    makeClient(pairedCredentials(), [](RelayClient::Configuration &config) {
      config.pendingResults = {resultFor("kept")};
    });
    // The outbox goes out, but the session ends before the relay is known to have it, so it is
    // still held then.
    auto connection = transport->acceptNext();
    client->start();
    run();
    ASSERT_EQ(states.back(), State::connected());
    c.relay(*transport, *connection);
    run();
    // Long enough for any retry to show. In the 1011 case the second attempt has no scripted
    // answer and stays open, so the state remains connecting and the count stays at two.
    clock->advance(10min);
    EXPECT_EQ(states.back(), c.final);
    // Being replaced keeps the unsent result, while being revoked drops it, whether that came as
    // close code 4001 or as a 401.
    EXPECT_EQ(client->pendingResults().size(), c.outboxKept ? 1u : 0u);
    EXPECT_EQ(transport->attempts().size(), c.attempts);

    // Stopping after a final state keeps it and tells nobody.
    const std::size_t reported = states.size();
    client->stop();
    run();
    if (c.final != State::connecting()) {
      EXPECT_EQ(states.size(), reported);
    } else {
      EXPECT_EQ(states.back(), State::disconnected());
    }
  }
}

// With a minimum of 3.5 a relay at exactly 3.5 is refused and one at 3.6 is accepted, so an equal
// version is not enough. A relay that names no version counts as too old, but only if a minimum is
// set.
TEST_F(RelayClientLoop, ARelayTooOldForAPhoneMinimumIsRefusedOnlyWhenAMinimumIsSet) {
  struct Case {
    std::optional<std::string> minimum;
    std::optional<std::string> relayVersion;
    State expected;
  } cases[] = {
      {"3.5", "3.5", State::incompatible(Problem::relayOutdated)},
      {"3.5", std::nullopt, State::incompatible(Problem::relayOutdated)},
      {"3.5", "3.6", State::connected()},
      {std::nullopt, std::nullopt, State::connected()},
  };
  for (const auto &c : cases) {
    transport = std::make_shared<FakeWebSocketTransport>(clock);
    states.clear();
    makeClient(pairedCredentials(),
               [&](RelayClient::Configuration &config) { config.minClientProtocol = c.minimum; });
    auto connection = transport->acceptNext();
    connection->setRelayProtocolVersion(c.relayVersion);
    client->start();
    run();
    EXPECT_EQ(states.back(), c.expected)
        << c.minimum.value_or("-") << " " << c.relayVersion.value_or("-");
    // A refused relay had already accepted the connection, so the client has to close it itself.
    EXPECT_EQ(connection->isClosed(), c.expected != State::connected());
    client->stop();
    run();
  }
}

TEST_F(RelayClientLoop, AHelloWithAKeyEnvelopeHandsTheSessionItsPairKey) {
  auto credentials = pairedCredentials();
  // Without a pair key the client can seal nothing yet. It keeps a new offer key instead, to whose
  // public half the phone's envelope is sealed.
  credentials.pairKey.reset();
  credentials.pairId.reset();
  credentials = credentials.withNewOfferKey();
  makeClient(credentials);
  auto connection = transport->acceptNext();
  client->start();
  run();
  // The transport has accepted, yet the state stays at connecting, because connected also needs
  // the key.
  EXPECT_EQ(states, std::vector<State>{State::connecting()});

  // Frames before the hello are dropped unanswered.
  connection->deliver(R"({"type":"changed","seq":3})");
  connection->deliver(commandFrame(interrupt("early")));
  // The envelope is bound to the computer's id as well as to the offer key; the next test shows
  // one made for agent-2 being turned down.
  auto envelope = KeyEnvelope::seal(pairKey, credentials.offerPrivateKey()->publicKey(), "agent-1");
  connection->deliver(hello("pair-7", envelope));
  run();

  EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::connected()}));
  EXPECT_EQ(pairIds, Strings{"pair-7"});
  EXPECT_EQ(adoptedKeys, std::vector<PairKey>{pairKey});
  EXPECT_EQ(client->credentials().pairKey, pairKey.base64url());
  EXPECT_EQ(client->credentials().pairId, "pair-7");
  EXPECT_FALSE(client->credentials().offerKey);
  EXPECT_TRUE(handled.empty());
  // No acknowledgement appears here either, so the early command was not taken as received.
  ASSERT_EQ(shape(*connection), (Strings{"ready", "snapshot"}));
  EXPECT_EQ(openEvent(connection->sent()[1]).snapshot->agents[0].name, "Studio computer");
}

TEST_F(RelayClientLoop, AHelloWithoutAUsableKeyRevokesTheClient) {
  auto offered = pairedCredentials();
  offered.pairKey.reset();
  offered = offered.withNewOfferKey();
  auto noOffer = offered;
  // Removed only after the offer key was made, so this case differs from the good credentials in
  // that one point. Its envelope is sealed correctly, but the client has nothing to open it with.
  noOffer.offerKey.reset();
  const auto offerPublic = offered.offerPrivateKey()->publicKey();
  struct Case {
    const char *name;
    RelayCredentials credentials;
    std::optional<KeyEnvelope> envelope;
  } cases[] = {
      {"no envelope", offered, std::nullopt},
      {"no offer key", noOffer, KeyEnvelope::seal(pairKey, offerPublic, "agent-1")},
      {"sealed for another computer", offered, KeyEnvelope::seal(pairKey, offerPublic, "agent-2")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeWebSocketTransport>(clock);
    // Cleared before makeClient stops the previous client. That works because the client ended as
    // revoked, and stopping after a final state reports nothing that could land in the new list.
    states.clear();
    makeClient(c.credentials, [](RelayClient::Configuration &config) {
      config.pendingResults = {resultFor("r1")};
    });
    auto connection = transport->acceptNext();
    client->start();
    run();
    connection->deliver(hello("pair-7", c.envelope));
    run();
    EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::revoked()}));
    // Revoking also empties the outbox, as the result belongs to a pairing that no longer holds.
    EXPECT_TRUE(client->pendingResults().empty());
    EXPECT_TRUE(connection->isClosed());
    // Revoked is final: a client that still retried would have made a second attempt within these
    // ten minutes.
    clock->advance(10min);
    EXPECT_EQ(transport->attempts().size(), 1u);
  }
}

} // namespace
} // namespace kestro::testing
