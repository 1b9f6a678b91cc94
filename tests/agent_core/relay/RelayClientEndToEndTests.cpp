// The relay client against kestro-relay-sim on loopback with the real clock: pairing, commands,
// the outbox across a reconnect, and the relay's refusals and close codes. Only events are
// awaited; the intervals are short so that retries come quickly.

#include "agent_core/relay/RelayClientSimFixture.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "platform/MemoryTuning.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = RelayConnectionState;

// The phone claims only once the client has reported awaitingClaim, so the pair key reaches a
// client that is already waiting and was started with an offer instead of a key.
TEST_F(RelayClientAgainstSim, APhoneClaimingTheOfferHandsTheWaitingClientItsPairKey) {
  std::string code;
  auto offered = registered(context, api, &code);
  start(offered);
  ASSERT_TRUE(reaches(State::awaitingClaim()));

  auto phone = claim(context, relay.url(), code, offered, pairKey);
  ASSERT_TRUE(reaches(State::connected()));
  // The whole list is compared, so an extra state in between, such as a second connecting while
  // the client retries, would fail here.
  EXPECT_EQ(states,
            (std::vector<State>{State::connecting(), State::awaitingClaim(), State::connected()}));
  // The key has to arrive in three places: the onPairKey record, the stored credentials and,
  // further down, the snapshot, which opens only if the client sealed with the same key. The offer
  // key must be gone once the pair key is in.
  EXPECT_EQ(adoptedKeys, std::vector<PairKey>{pairKey});
  EXPECT_EQ(pairIds, std::vector<std::string>{phone.pairId});
  EXPECT_EQ(client->credentials().key(), pairKey);
  EXPECT_FALSE(client->credentials().offerKey);

  // The snapshot the phone fetches opens with the pair key and names the computer.
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  sim::PhoneRelayAPI phoneAPI(relay.url());
  auto sealed = awaitHere(context, phoneAPI.snapshot(0, phone));
  ASSERT_TRUE(sealed);
  PairSealer sealer(pairKey, Sealer::randomNonce);
  auto snapshot = sealed->open(sealer.content);
  ASSERT_FALSE(snapshot.agents.empty());
  EXPECT_EQ(snapshot.agents[0].name, "Studio computer");
  EXPECT_EQ(relayStatusText(client->state(), true), "已连接 Relay");
}

// The relay is told to deliver each command twice. Both copies must be acknowledged, or the relay
// would go on holding one, yet the handler may see the id only once and the phone may find only
// one result.
TEST_F(RelayClientAgainstSim, ADuplicatedCommandRunsOnceAndItsResultReachesThePhone) {
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  simControl(context, relay.url(), {{"duplicateCommands", true}});

  postCommand(computer, "cmd-1");
  ASSERT_TRUE(relayEndsWith({"commandResult"}));
  // Waiting for the second acknowledgement matters: it shows that the client has dealt with the
  // second copy, so the check of handled below cannot pass merely because that copy is still on
  // its way.
  ASSERT_TRUE(runUntil(context, [&] {
    const json state = simState(context, relay.url());
    return std::count(state["ackedCommandIds"].begin(), state["ackedCommandIds"].end(), "cmd-1") ==
           2;
  }));
  EXPECT_EQ(handled, std::vector<std::string>{"cmd-1"});

  sim::PhoneRelayAPI phone(relay.url());
  auto snapshot = awaitHere(context, phone.snapshot(0, computer.phone));
  PairSealer sealer(pairKey, Sealer::randomNonce);
  auto opened = snapshot->open(sealer.content);
  ASSERT_EQ(opened.recentResults.size(), 1u);
  EXPECT_EQ(opened.recentResults[0].commandId, "cmd-1");
  EXPECT_TRUE(opened.recentResults[0].ok);
}

// Five commands are held until all have started, then finish together after the relay was told to
// lose that many results. The client has to send the results again from what it still holds,
// without running a command again.
TEST_F(RelayClientAgainstSim, ResultsLostWithTheConnectionRightAfterABurstReachThePhone) {
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  // The burst's results sit in the connection's buffers, unread, when it dies.
  constexpr std::size_t burst = 5;
  holdCommands = true;
  for (std::size_t n = 0; n < burst; ++n) {
    postCommand(computer, "cmd-" + std::to_string(n));
  }
  // The loss is switched on only when all five commands are waiting and before the first is
  // resumed, so no result can slip through ahead of it.
  ASSERT_TRUE(runUntil(context, [&] { return heldCommands.size() == burst; }));
  simControl(context, relay.url(), {{"loseAgentResults", burst}});
  for (const auto &held : heldCommands) {
    held.resume();
  }

  sim::PhoneRelayAPI phone(relay.url());
  PairSealer sealer(pairKey, Sealer::randomNonce);
  std::set<std::string> reached;
  ASSERT_TRUE(runUntil(context, [&] {
    auto snapshot = awaitHere(context, phone.snapshot(0, computer.phone));
    // The set is emptied for each poll, so the count describes one snapshot and not a sum over
    // several. Being a set, it also counts a result that was sent twice only once.
    reached.clear();
    if (snapshot) {
      for (const auto &result : snapshot->open(sealer.content).recentResults) {
        reached.insert(result.commandId);
      }
    }
    return reached.size() == burst;
  })) << reached.size();
  EXPECT_EQ(handled.size(), burst) << "none ran twice";
}

TEST_F(RelayClientAgainstSim, AResultFinishedWhileDisconnectedFollowsTheNextSnapshot) {
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));

  // The test keeps its own copy of the gate so that it can let the command finish later, at a
  // moment when there is no session to carry the result.
  commandGate.emplace();
  auto finishCommand = *commandGate;
  postCommand(computer, "cmd-1");
  ASSERT_TRUE(runUntil(context, [&] { return handled.size() == 1; }));

  // The relay drops the session and refuses new ones until told otherwise.
  simControl(context, relay.url(), {{"refuseHandshake", {{"status", 503}}}});
  // The refusal is set before the session is dropped. In the other order the client could
  // reconnect in between, and the result would then finish on a live session.
  simControl(context, relay.url(), {{"dropAgents", json::object()}});
  ASSERT_TRUE(reaches(State::disconnected()));
  finishCommand.resume();
  // With no session the finished result stays in the client's outbox, which is where the next
  // session must take it from.
  ASSERT_TRUE(runUntil(context, [&] { return client->pendingResults().size() == 1; }));

  // The next session's snapshot is held up; an event that comes meanwhile waits behind it.
  snapshotGate.emplace();
  auto finishSnapshot = *snapshotGate;
  // The count is taken before the relay is reset. The reset lets the client in again, and the
  // count going up shows that the new session has asked for its snapshot and is now held at the
  // gate.
  const int snapshotsBefore = snapshotsMade;
  simControl(context, relay.url(), {{"reset", true}});
  ASSERT_TRUE(runUntil(context, [&] { return snapshotsMade > snapshotsBefore; }));
  TaskRecord task;
  task.id = "task-1";
  task.agentId = computer.credentials.agentId;
  task.startedAt = task.updatedAt = "2024-05-01T09:30:00Z";
  events.push(Event::makeTaskUpdated(task));
  runReady(context); // the forwarding hands it to the client, which holds it
  finishSnapshot.resume();

  // The result finished before the task event was pushed and comes from the outbox, so it goes
  // between the two: snapshot first, then what was pending, then what arrived during the wait.
  ASSERT_TRUE(relayEndsWith({"snapshot", "commandResult", "taskUpdated"}));
  EXPECT_TRUE(client->pendingResults().empty());
  EXPECT_EQ(handled.size(), 1u);
}

// Each broken command must get one failure result and one acknowledgement and must not reach the
// handler. Without the acknowledgement the relay would deliver it again in the next session.
TEST_F(RelayClientAgainstSim, MalformedCommandsAreAnsweredOnceAndNotDeliveredAgain) {
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  const std::string agentId = computer.credentials.agentId;
  const std::string createdAt = "2024-05-01T09:30:00Z";
  // Builds the start of a command's JSON and leaves the object open, so rest has to bring the
  // closing brace. A rest that ends in "}}" closes the interrupt body and then the command;
  // m-truncated leaves both out on purpose.
  auto envelope = [&](const std::string &id, const std::string &rest) {
    return R"({"id":")" + id + R"(","createdAt":")" + createdAt + R"(","agentId":")" + agentId +
           "\"," + rest;
  };
  // The brackets balance, so this is well-formed JSON nested 20,000 arrays deep. A parser that
  // recursed once for each level without a limit could run out of stack on it.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    const char *id;
    std::string plaintext;      // sealed under the command's own context
    std::optional<PairKey> key; // another key than the pair's
    const char *answer;         // a part of the failure text
  } cases[] = {
      {"m-not-json", "this is not JSON", {}, "读不懂"},
      {"m-truncated",
       envelope("m-truncated", R"("kind":"interrupt","interrupt":{"taskId":"ta)"),
       {},
       "读不懂"},
      {"m-unknown-kind",
       envelope("m-unknown-kind", R"("kind":"teleport","teleport":{}})"),
       {},
       "版本太旧，不认识这条命令（teleport）"},
      {"m-wrong-types",
       envelope("m-wrong-types", R"("kind":"interrupt","interrupt":{"taskId":42}})"),
       {},
       "读不懂"},
      {"m-id-mismatch",
       envelope("m-someone-else", R"("kind":"interrupt","interrupt":{"taskId":"t"}})"),
       {},
       "对不上"},
      {"m-not-utf8",
       envelope("m-not-utf8", "\"kind\":\"interrupt\",\"interrupt\":{\"taskId\":\"\xff\xfe\"}}"),
       {},
       "读不懂"},
      {"m-deep",
       envelope("m-deep", R"("kind":"interrupt","interrupt":{"taskId":)" + deep + "}}"),
       {},
       "读不懂"},
      {"m-other-key", envelope("m-other-key", R"("kind":"interrupt","interrupt":{"taskId":"t"}})"),
       PairKey::random(), "解不开"},
  };

  ::testing::internal::CaptureStderr();
  // Frames the relay itself garbles: one whose fields have the wrong types still names its id;
  // one that is not JSON names nothing and is logged once however often it comes.
  const std::string garbled = R"({"type":"command","command":{"id":"m-frame","agentId":7}})";
  const std::string cut = R"({"type":"command","command":{"id":"m-cut")";
  simControl(context, relay.url(), {{"sendToAgents", {{"text", garbled}}}});
  simControl(context, relay.url(), {{"sendToAgents", {{"text", cut}}}});
  // The same cut frame is sent a second time so that the log check below can tell one line for
  // each distinct frame from one line for each arrival.
  simControl(context, relay.url(), {{"sendToAgents", {{"text", cut}}}});
  sim::PhoneRelayAPI phone(relay.url());
  for (const auto &c : cases) {
    Sealer content(c.key.value_or(pairKey), PairKey::Purpose::content, Sealer::randomNonce);
    // The seal is bound to the id of the case, not to the id inside the plaintext. Seven cases
    // therefore open properly and fail on their contents, m-id-mismatch among them, while
    // m-other-key fails at the opening itself.
    SealedCommand sealed{
        c.id, agentId, createdAt,
        content.seal(std::string_view(c.plaintext), SealingContext::command(agentId, c.id))};
    awaitHere(context, phone.postCommand(sealed, computer.phone));
  }

  auto answers = [&] {
    std::map<std::string, CommandResult> byId;
    auto snapshot = awaitHere(context, phone.snapshot(0, computer.phone));
    if (snapshot) {
      PairSealer sealer(pairKey, Sealer::randomNonce);
      for (const auto &result : snapshot->open(sealer.content).recentResults) {
        byId[result.commandId] = result;
      }
    }
    return byId;
  };
  auto ackCount = [&](const json &state, const std::string &id) {
    return std::count(state["ackedCommandIds"].begin(), state["ackedCommandIds"].end(), id);
  };
  // Eight cases and m-frame make nine answers. The cut frame names no id, so it adds none, and a
  // tenth answer would keep this condition from holding.
  ASSERT_TRUE(runUntil(context, [&] {
    const json state = simState(context, relay.url());
    return answers().size() == std::size(cases) + 1 &&
           std::all_of(std::begin(cases), std::end(cases),
                       [&](const Case &c) { return ackCount(state, c.id) == 1; });
  })) << simState(context, relay.url()).dump();
  const std::string logged = ::testing::internal::GetCapturedStderr();

  auto answered = answers();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    // This has to come before the lookups, because operator[] on the map would insert an empty
    // result for a missing id and hide that no answer came.
    ASSERT_TRUE(answered.contains(c.id));
    EXPECT_FALSE(answered[c.id].ok);
    EXPECT_NE(answered[c.id].error.value_or("").find(c.answer), std::string::npos)
        << answered[c.id].error.value_or("");
  }
  EXPECT_NE(answered["m-frame"].error.value_or("").find("格式不对"), std::string::npos);
  EXPECT_TRUE(handled.empty());
  // The first hit is the cut frame's line; searching again from one character further on proves
  // that there is no second one, from its repeat or from another case.
  const auto first = logged.find("收到读不懂的消息");
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find("收到读不懂的消息", first + 1), std::string::npos) << logged;

  // A new session: the relay holds none of them any more, so none comes again.
  json state = simState(context, relay.url());
  EXPECT_TRUE(agentState()["unackedCommandIds"].empty()) << state.dump();
  const int sessions = snapshotsMade;
  const auto kindsBefore = eventKinds().size();
  simControl(context, relay.url(), {{"dropAgents", json::object()}});
  ASSERT_TRUE(runUntil(context, [&] { return snapshotsMade > sessions; }));
  // The snapshot, and the answers the relay was not yet seen to have, once more.
  ASSERT_TRUE(runUntil(context, [&] {
    return client->pendingResults().empty() && eventKinds().size() > kindsBefore;
  }));
  // Had the relay delivered a command again in the new session, the client would have acknowledged
  // it again and its count would now be two.
  state = simState(context, relay.url());
  for (const auto &c : cases) {
    EXPECT_EQ(ackCount(state, c.id), 1) << c.id;
  }
  EXPECT_TRUE(handled.empty());
}

// A refusal is set up before the client starts, while a close code needs a live session first.
// Each case fills in one of the two steps and leaves the other as JSON null, which skips it.
TEST_F(RelayClientAgainstSim, RefusalsAndCloseCodesGiveTheirStatesAndTexts) {
  auto computer = pairedComputer(context, api, pairKey);
  struct Case {
    const char *name;
    json before; // applied before the client starts
    json after;  // applied once it is connected
    State expected;
    const char *text;
  } cases[] = {
      {"401", {{"refuseHandshake", {{"status", 401}}}}, nullptr, State::revoked(), "未配对"},
      {"409",
       {{"refuseHandshake", {{"status", 409}}}},
       nullptr,
       State::awaitingClaim(),
       "等待手机扫码…"},
      {"412",
       {{"refuseHandshake", {{"status", 412}}}},
       nullptr,
       State::incompatible(ProtocolIncompatibility::Case::appOutdated),
       "Kestro 版本太旧，请更新后再连接"},
      {"no version",
       {{"versionHeader", false}},
       nullptr,
       State::incompatible(ProtocolIncompatibility::Case::relayOutdated),
       "Relay 版本太旧，请升级 Relay 后再连接"},
      {"4000",
       nullptr,
       {{"closeAgents", {{"code", 4000}}}},
       State::replaced(),
       "另一个 Agent 实例已接管，本实例已停止"},
      {"4001", nullptr, {{"closeAgents", {{"code", 4001}}}}, State::revoked(), "未配对"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.is_null()) {
      simControl(context, relay.url(), c.before);
    }
    start(computer.credentials);
    if (!c.after.is_null()) {
      ASSERT_TRUE(reaches(State::connected()));
      simControl(context, relay.url(), c.after);
    }
    ASSERT_TRUE(reaches(c.expected)) << logName(client->state());
    EXPECT_EQ(relayStatusText(client->state(), true), c.text);
    client->stop();
    // The old client is shut down before the relay is reset, so it cannot connect to the relay
    // meant for the next case. The reset keeps settings from leaking on: with the version header
    // still off, case 4000 would not reach connected.
    awaitHere(context, client->shutdown());
    simControl(context, relay.url(), {{"reset", true}});
  }
}

} // namespace
} // namespace kestro::testing
