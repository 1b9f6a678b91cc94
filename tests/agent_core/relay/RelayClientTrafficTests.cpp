// The traffic of a relay session in virtual time: commands run once per id and acknowledged,
// events sealed, results kept in the outbox across sessions.

#include "agent_core/relay/RelayClientFixture.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class RelayClientTraffic : public RelayClientFixture {
protected:
  // A connected session on a new connection.
  std::shared_ptr<FakeWebSocketConnection> connect(std::vector<CommandResult> pending = {}) {
    makeClient(pairedCredentials(),
               [&](RelayClient::Configuration &c) { c.pendingResults = std::move(pending); });
    auto connection = transport->acceptNext();
    client->start();
    run();
    return connection;
  }

  static std::size_t count(const FakeWebSocketConnection &connection, const std::string &frame) {
    auto frames = shape(connection);
    return static_cast<std::size_t>(std::count(frames.begin(), frames.end(), frame));
  }

  Strings handledIds() const {
    Strings ids;
    for (const auto &command : handled) {
      ids.push_back(command.id);
    }
    return ids;
  }

  static Strings ids(const std::vector<CommandResult> &results) {
    Strings out;
    for (const auto &result : results) {
      out.push_back(result.commandId);
    }
    return out;
  }
};

TEST_F(RelayClientTraffic, ACommandRunsOncePerIdAndARepeatGetsItsFirstResultAgain) {
  auto connection = connect();
  connection->deliver(commandFrame(interrupt("c1")));
  connection->deliver(commandFrame(interrupt("c1")));
  run();
  EXPECT_EQ(handledIds(), Strings{"c1"});
  EXPECT_EQ(count(*connection, "ack:c1"), 2u);

  // Eleven minutes on, and after other commands, a repeat is answered with the stored result.
  clock->advance(11min);
  connection->deliver(commandFrame(interrupt("c2")));
  connection->deliver(commandFrame(interrupt("c1")));
  run();
  EXPECT_EQ(handledIds(), (Strings{"c1", "c2"}));
  EXPECT_EQ(count(*connection, "ack:c1"), 3u);
  const auto shown = shape(*connection);
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == "commandResult:c1") {
      answers.push_back(sentFrameAt(*connection, i));
    }
  }
  // Once after the first delivery, once or twice more for the repeats, always the same.
  ASSERT_GE(answers.size(), 2u);
  for (const auto &answer : answers) {
    EXPECT_EQ(openEvent(answer).commandResult, openEvent(answers[0]).commandResult);
  }
  handled.clear();

  // A command that does not open is not run: it is acknowledged, and answered once.
  connection->deliver(commandFrame(interrupt("c3"), PairKey::random()));
  connection->deliver(commandFrame(interrupt("c3"), PairKey::random()));
  connection->deliver(R"({"type":"something else"})");
  run();
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(count(*connection, "ack:c3"), 2u);
  ASSERT_EQ(count(*connection, "commandResult:c3"), 1u);
  const auto frames = shape(*connection);
  const auto answer = std::find(frames.begin(), frames.end(), "commandResult:c3") - frames.begin();
  const auto refused = openEvent(sentFrameAt(*connection, static_cast<std::size_t>(answer)));
  EXPECT_FALSE(refused.commandResult->ok);
  EXPECT_EQ(refused.commandResult->error, "这条命令解不开（可能来自另一次配对），电脑没有执行");
  EXPECT_EQ(states.back(), State::connected());
}

// A flood arrives as a socket hands it over, a frame every turn or two of the event loop: its
// acknowledgements go out a few hundred ids a frame, each id once, and a real command in the
// middle of it is run and answered while the flood goes on.
TEST_F(RelayClientTraffic, AFloodIsAcknowledgedInFewFramesAndARealCommandIsAnsweredMeanwhile) {
  auto connection = connect();
  const std::size_t before = connection->sent().size();
  const PairKey stranger = PairKey::random();
  const std::size_t junk = 3 * RelayClient::maxAckBatch;
  std::optional<std::size_t> answeredBy; // frames of junk after the real one, when answered
  std::size_t looked = before;
  for (std::size_t n = 0; n < junk; ++n) {
    if (n == junk / 2) {
      connection->deliver(commandFrame(interrupt("real")));
    }
    connection->deliver(commandFrame(interrupt("junk-" + std::to_string(n)), stranger));
    context.poll_one();
    context.poll_one();
    for (; looked < connection->sent().size() && !answeredBy; ++looked) {
      const Json frame = ProtocolJSON::parse(connection->sent()[looked]);
      if (frame.value("type", "") == "event" &&
          openEvent(connection->sent()[looked]).commandResult->commandId == "real") {
        answeredBy = n - junk / 2;
      }
    }
  }
  run();
  EXPECT_EQ(handledIds(), Strings{"real"});
  ASSERT_TRUE(answeredBy);
  EXPECT_LT(*answeredBy, std::size_t{16}) << "the real command waited for the flood";
  std::size_t ackFrames = 0;
  std::map<std::string, std::size_t> acknowledged;
  for (std::size_t i = before; i < connection->sent().size(); ++i) {
    const Json frame = ProtocolJSON::parse(connection->sent()[i]);
    if (frame.value("type", "") != "ack") {
      continue;
    }
    ackFrames += frame["commandIds"] != Json::array({"real"}) ? 1 : 0;
    for (const auto &id : frame["commandIds"]) {
      ++acknowledged[id.get<std::string>()];
    }
  }
  EXPECT_LE(ackFrames, junk / RelayClient::maxAckBatch + 1);
  EXPECT_EQ(acknowledged.size(), junk + 1);
  EXPECT_EQ(acknowledged["real"], 1u);
  for (const auto &[id, times] : acknowledged) {
    EXPECT_EQ(times, 1u) << id;
  }
}

TEST_F(RelayClientTraffic, FramesThatDoNotOpenNeverPushOutTheMemoryOfRunCommands) {
  auto connection = connect();
  connection->deliver(commandFrame(interrupt("c1")));
  run();
  ASSERT_EQ(handledIds(), Strings{"c1"});
  // c1 is settled (its result confirmed) and past the window that keeps every id; the flood is
  // twice what the memory of refused frames holds, so that it overflows whatever keeps it.
  clock->advance(RelayCommandJournal::memory + 1min);
  run();
  const PairKey stranger = PairKey::random();
  for (std::size_t n = 0; n <= 2 * RelayCommandJournal::maxRefusals; ++n) {
    connection->deliver(commandFrame(interrupt("junk-" + std::to_string(n)), stranger));
  }
  // A made-up frame under the id of a command that ran gets no second, different answer.
  connection->deliver(commandFrame(interrupt("c1"), stranger));
  run();
  clock->advance(1min);
  connection->deliver(commandFrame(interrupt("c1")));
  run();
  EXPECT_EQ(handledIds(), Strings{"c1"});
  // The phone's own repeat after the flood gets the stored result, identical.
  const auto frames = shape(*connection);
  std::vector<Json> answers;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == "commandResult:c1") {
      answers.push_back(toJSONValue(*openEvent(sentFrameAt(*connection, i)).commandResult));
    }
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0].value("ok", false), true) << answers[0].dump();
  EXPECT_TRUE(client->pendingResults().empty());
}

// Answers to frames that did not open never push a real result out of those a drop sends
// again, and are not sent again themselves.
TEST_F(RelayClientTraffic, RefusedFramesNeverCrowdARealResultOutOfWhatADropSendsAgain) {
  makeClient(pairedCredentials());
  auto first = transport->acceptNext();
  // A link slow to show a dead connection: c1 stays among the results a drop sends again.
  first->setDeathShownWithin(std::chrono::hours(1));
  client->start();
  run();
  first->deliver(commandFrame(interrupt("c1")));
  run();
  ASSERT_EQ(count(*first, "commandResult:c1"), 1u);
  // More answered refusals than a drop sends again, a few each minute.
  const PairKey stranger = PairKey::random();
  std::size_t junk = 0;
  for (int minute = 0; minute < 3; ++minute) {
    for (std::size_t n = 0; n < RelayClient::refusalAnswersPerMinute; ++n) {
      first->deliver(commandFrame(interrupt("junk-" + std::to_string(junk++)), stranger));
    }
    run();
    clock->advance(1min);
  }
  ASSERT_GT(junk, RelayCommandJournal::maxResults);
  ASSERT_EQ(count(*first, "commandResult:junk-" + std::to_string(junk - 1)), 1u);
  first->breakConnection();
  run();
  auto second = transport->acceptNext();
  clock->advance(1s);
  run();
  EXPECT_EQ(shape(*second), (Strings{"ready", "snapshot", "commandResult:c1"}));
}

TEST_F(RelayClientTraffic, ACommandCreatedBeforeWhatTheMemoryCoversIsRefusedNotRun) {
  auto connection = connect();
  const std::string created = ProtocolJSON::timestamp(clock->wallNow());
  auto stamped = [&](const std::string &id, const std::string &at) {
    return Command::makeInterrupt(Command::Interrupt{"task-1"}, at, id, "agent-1");
  };
  connection->deliver(commandFrame(stamped("c1", created)));
  run();
  // 23 hours on, after a new command had the memory pruned, the id is still remembered: its
  // repeat gets its first result again, not a refusal.
  clock->advance(23h);
  connection->deliver(commandFrame(stamped("c0", ProtocolJSON::timestamp(clock->wallNow()))));
  run();
  connection->deliver(commandFrame(stamped("c1", created)));
  run();
  EXPECT_EQ(handledIds(), (Strings{"c1", "c0"}));
  {
    const auto frames = shape(*connection);
    std::vector<CommandResult> answers;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] == "commandResult:c1") {
        answers.push_back(*openEvent(sentFrameAt(*connection, i)).commandResult);
      }
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_TRUE(answers[1].ok);
  }

  // Past the long memory c1 is forgotten once a new command comes; its replay is refused by
  // its sealed time, while a phone whose clock runs some hours behind still gets through.
  clock->advance(RelayCommandJournal::longMemory);
  connection->deliver(commandFrame(stamped("c2", ProtocolJSON::timestamp(clock->wallNow()))));
  run();
  connection->deliver(commandFrame(stamped("c1", created)));
  connection->deliver(commandFrame(stamped("c3", ProtocolJSON::timestamp(clock->wallNow() - 6h))));
  run();
  EXPECT_EQ(handledIds(), (Strings{"c1", "c0", "c2", "c3"}));
  EXPECT_EQ(count(*connection, "ack:c1"), 3u);
  const auto frames = shape(*connection);
  const auto last = std::find(frames.rbegin(), frames.rend(), "commandResult:c1");
  ASSERT_NE(last, frames.rend());
  const auto refused =
      openEvent(sentFrameAt(*connection, static_cast<std::size_t>(frames.rend() - last - 1)));
  EXPECT_FALSE(refused.commandResult->ok);
  EXPECT_EQ(refused.commandResult->error,
            "这条命令发出的时间太早，电脑已经记不清它是否执行过，所以没有执行；请重新发送");
}

TEST_F(RelayClientTraffic, CommandIdsTooLongOrWithControlCharactersAreRefusedAndNeverLogged) {
  auto connection = connect();
  ::testing::internal::CaptureStderr();
  const std::string huge(1 << 20, 'x');
  connection->deliver(commandFrame(interrupt(std::string("c1\n") + "forged")));
  connection->deliver(commandFrame(interrupt(huge)));
  connection->deliver(commandFrame(interrupt("c2\x7f")));
  run();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(logged.find("c1\nforged"), std::string::npos) << logged;
  EXPECT_NE(logged.find("c1\\x0Aforged"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(huge.substr(0, 200)), std::string::npos);
  const auto frames = shape(*connection);
  // Each is acknowledged, so the relay drops it; the sane-length ones are answered.
  EXPECT_EQ(count(*connection, "ack:" + huge), 1u);
  EXPECT_EQ(count(*connection, "commandResult:" + huge), 0u);
  for (const std::string &id : {std::string("c1\nforged"), std::string("c2\x7f")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count(*connection, "ack:" + id), 1u);
    const auto at = std::find(frames.begin(), frames.end(), "commandResult:" + id);
    ASSERT_NE(at, frames.end());
    const auto result =
        openEvent(sentFrameAt(*connection, static_cast<std::size_t>(at - frames.begin())));
    EXPECT_EQ(result.commandResult->error, "这条命令的编号里有控制字符，电脑没有执行");
  }
}

TEST_F(RelayClientTraffic, AResultTheRelayMayNotHaveGoesOutAgainOnTheNextConnection) {
  auto first = connect();
  first->deliver(commandFrame(interrupt("c1")));
  first->deliver(commandFrame(interrupt("c2")));
  run();
  ASSERT_EQ(count(*first, "commandResult:c2"), 1u);
  // A frame from the relay shows nothing of what it read (a frame can cross the results on the
  // wire); c3 is written last, then the link dies, and all three go out again.
  first->deliver(R"({"type":"something else"})");
  first->deliver(commandFrame(interrupt("c3")));
  run();
  ASSERT_EQ(count(*first, "commandResult:c3"), 1u);
  first->breakConnection();
  run();
  auto second = transport->acceptNext();
  clock->advance(1s);
  run();
  EXPECT_EQ(shape(*second), (Strings{"ready", "snapshot", "commandResult:c1", "commandResult:c2",
                                     "commandResult:c3"}));

  // Without traffic from the relay, a connection that outlives a result by two ping intervals
  // has delivered it.
  clock->advance(2 * 30s);
  run();
  second->breakConnection();
  run();
  auto third = transport->acceptNext();
  clock->advance(1s);
  run();
  EXPECT_EQ(shape(*third), (Strings{"ready", "snapshot"}));
  EXPECT_EQ(handledIds(), (Strings{"c1", "c2", "c3"}));
}

// A result is the relay's once its connection has outlived it by what the daemon's relay link
// takes to show a dead connection (its keep-alive, since its pings prove nothing), whatever the
// client's own ping interval: a connection dead since the write must not have its results taken
// as read.
TEST_F(RelayClientTraffic, AResultIsTheRelaysOnlyOnceTheDaemonsLinkWouldHaveShownADeadOne) {
  const Duration ping = 5s;
  const auto daemonLink = BeastWebSocketTransport::deathShownWithin(
      BeastWebSocketTransport::relay(),
      std::chrono::duration_cast<std::chrono::milliseconds>(ping));
  ASSERT_TRUE(daemonLink);
  ASSERT_GT(*daemonLink, 2 * ping);
  makeClient(pairedCredentials(), [&](RelayClient::Configuration &c) { c.pingInterval = ping; });
  auto next = [&] {
    auto connection = transport->acceptNext();
    connection->setDeathShownWithin(daemonLink);
    return connection;
  };
  auto first = next();
  client->start();
  run();
  first->deliver(commandFrame(interrupt("c1")));
  run();
  ASSERT_EQ(count(*first, "commandResult:c1"), 1u);
  clock->advance(*daemonLink - 1s);
  run();
  first->breakConnection();
  run();
  auto second = next();
  clock->advance(1s);
  run();
  EXPECT_EQ(shape(*second), (Strings{"ready", "snapshot", "commandResult:c1"}));

  clock->advance(*daemonLink);
  run();
  second->breakConnection();
  run();
  auto third = next();
  clock->advance(1s);
  run();
  EXPECT_EQ(shape(*third), (Strings{"ready", "snapshot"}));
  EXPECT_EQ(handledIds(), Strings{"c1"});
}

// Results of `written` commands go out on a connection that dies before the relay shows it has
// them, and three more finish while no connection is up.
class RelayClientDrop : public RelayClientTraffic {
protected:
  // What the next connection gets.
  Strings sentAgain(int written) {
    auto first = connect();
    for (int n = 1; n <= written; ++n) {
      first->deliver(commandFrame(interrupt("c" + std::to_string(n))));
    }
    run();
    EXPECT_EQ(count(*first, "commandResult:c" + std::to_string(written)), 1u);
    first->breakConnection();
    run();
    for (int n = 1; n <= 3; ++n) {
      send(resultEvent("r" + std::to_string(n)));
    }
    auto second = transport->acceptNext();
    clock->advance(1s);
    run();
    return shape(*second);
  }

  // The results of commands `from` to `to`, then the three finished meanwhile.
  static Strings results(int from, int to) {
    Strings expected{"ready", "snapshot"};
    for (int n = from; n <= to; ++n) {
      expected.push_back("commandResult:c" + std::to_string(n));
    }
    for (int n = 1; n <= 3; ++n) {
      expected.push_back("commandResult:r" + std::to_string(n));
    }
    return expected;
  }
};

TEST_F(RelayClientDrop, EveryResultADroppedConnectionMayHaveLostGoesOutAgainHoweverMany) {
  // Far more than the journal keeps for repeats: all of them go out again, the ones the drop
  // took back first.
  constexpr int written = 3 * RelayCommandJournal::maxResults;
  EXPECT_EQ(sentAgain(written), results(1, written));
}

TEST_F(RelayClientTraffic, AHelloWhileServingOnlyUpdatesThePairId) {
  auto connection = connect();
  const PairKey other = PairKey::random();
  auto envelope = KeyEnvelope::seal(other, X25519PrivateKey::generate().publicKey(), "agent-1");
  connection->deliver(hello("pair-2", envelope));
  connection->deliver(hello("pair-2"));
  connection->deliver(hello(""));
  run();
  EXPECT_EQ(pairIds, Strings{"pair-2"});
  EXPECT_EQ(client->credentials().pairId, "pair-2");
  EXPECT_EQ(client->credentials().pairKey, pairKey.base64url());
  EXPECT_TRUE(adoptedKeys.empty());
}

TEST_F(RelayClientTraffic, WhileDisconnectedEveryResultWaitsAndOtherEventsAreDropped) {
  makeClient(pairedCredentials());
  client->start();
  run();
  ASSERT_TRUE(transport->isConnecting());
  // Far more than a count of frames in memory would hold: the relay is away while they finish.
  constexpr int finished = 500;
  for (int i = 1; i <= finished; ++i) {
    send(resultEvent("r" + std::to_string(i)));
  }
  send(Event::makeTaskUpdated(task("task-1")));
  auto waiting = ids(client->pendingResults());
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(finished));
  EXPECT_EQ(waiting.front(), "r1");
  EXPECT_EQ(waiting.back(), "r" + std::to_string(finished));

  auto connection = transport->acceptNext();
  run();
  Strings expected{"ready", "snapshot"};
  for (int i = 1; i <= finished; ++i) {
    expected.push_back("commandResult:r" + std::to_string(i));
  }
  EXPECT_EQ(shape(*connection), expected);
  EXPECT_TRUE(client->pendingResults().empty());
}

TEST_F(RelayClientTraffic, AResultFinishedAfterTheSessionDroppedReachesTheNextSession) {
  auto first = connect();
  commandGate.emplace();
  auto gate = *commandGate;
  first->deliver(commandFrame(interrupt("c1")));
  run();
  ASSERT_EQ(handledIds(), Strings{"c1"});

  first->breakConnection();
  run();
  clock->advance(1s);
  ASSERT_TRUE(transport->isConnecting());
  gate.resume();
  run();
  EXPECT_EQ(ids(client->pendingResults()), Strings{"c1"});

  auto second = transport->acceptNext();
  run();
  ASSERT_EQ(shape(*second), (Strings{"ready", "snapshot", "commandResult:c1"}));
  EXPECT_EQ(openEvent(second->sent()[2]).commandResult->commandId, "c1");
  EXPECT_EQ(count(*first, "commandResult:c1"), 0u);
}

TEST_F(RelayClientTraffic, AFailedFlushPutsTheRestBackAheadOfResultsThatArrivedMeanwhile) {
  makeClient(pairedCredentials(), [](RelayClient::Configuration &c) {
    c.pendingResults = {resultFor("r1"), resultFor("r2"), resultFor("r3")};
  });
  auto connection = transport->acceptNext();
  // The second result's write hangs until the connection goes away.
  FakeWebSocketConnection *raw = connection.get();
  connection->refuseSendsWhen([raw](const std::string &text) {
    if (text.find(R"("commandId":"r2")") != std::string::npos) {
      raw->holdSends();
    }
    return false;
  });
  client->start();
  run();
  EXPECT_EQ(shape(*connection),
            (Strings{"ready", "snapshot", "commandResult:r1", "commandResult:r2"}));

  send(resultEvent("r4")); // held behind the flush
  client->stop();
  run();
  // r1 was written, but nothing from the relay came after it: it goes out again too.
  EXPECT_EQ(ids(client->pendingResults()), (Strings{"r1", "r2", "r3", "r4"}));
  EXPECT_EQ(count(*connection, "commandResult:r3"), 0u);
}

TEST_F(RelayClientTraffic, NotificationsCarryTheComputerNameOfTheLastNamedSnapshot) {
  nextSnapshot = Snapshot{};
  auto connection = connect();
  auto lastNotify = [&]() -> std::optional<std::string> {
    auto event = openEvent(connection->sent().back());
    return event.notify ? event.notify->agentName : "(not a notification)";
  };

  send(Event::makeNotify(Notify::done("task-1", "Done", "All tests pass")));
  EXPECT_EQ(lastNotify(), std::nullopt);

  events.push(Event::makeSnapshot(snapshotNamed("Studio computer")));
  run();
  send(Event::makeNotify(Notify::done("task-1", "Done", "All tests pass")));
  EXPECT_EQ(lastNotify(), "Studio computer");
  send(Event::makeNotify(Notify::done("task-1", "Done", "All tests pass", "Laptop")));
  EXPECT_EQ(lastNotify(), "Laptop");

  // An event that cannot be sealed is dropped for good; the session goes on.
  const std::size_t before = connection->sent().size();
  Event broken;
  broken.kind = Event::Kind::taskUpdated;
  send(broken);
  EXPECT_EQ(connection->sent().size(), before);
  send(Event::makeTaskRemoved("task-1"));
  EXPECT_EQ(shape(*connection).back(), "taskRemoved");
}

} // namespace
} // namespace kestro::testing

namespace kestro::testing {
namespace {

TEST_F(RelayClientTraffic, LogLinesNeverCarryTheTokenOrTheKeys) {
  auto credentials = pairedCredentials().withNewOfferKey();
  ::testing::internal::CaptureStderr();
  makeClient(credentials);
  auto connection = transport->acceptNext();
  client->start();
  run();
  connection->deliver(commandFrame(interrupt("c1"), PairKey::random()));
  Event broken;
  broken.kind = Event::Kind::notify;
  send(broken);
  // A failed send ends the session; the next one is closed by the relay.
  connection->refuseSendsWhen([](const std::string &) { return true; });
  send(resultEvent("r1"));
  auto next = transport->acceptNext();
  clock->advance(1s);
  run();
  next->closeFromPeer(1011, "going away");
  run();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("命令解不开"), std::string::npos) << logged;
  EXPECT_NE(logged.find("relay 连接被关闭：1011 going away"), std::string::npos) << logged;
  for (const auto &secret : {credentials.agentToken, *credentials.pairKey, *credentials.offerKey}) {
    EXPECT_EQ(logged.find(secret), std::string::npos);
  }
}

} // namespace
} // namespace kestro::testing
