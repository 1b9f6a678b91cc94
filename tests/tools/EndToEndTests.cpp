// The main road with both ends simulated: a computer scripted from the protocol code, the relay
// simulator and the phone simulator, all talking over loopback sockets.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>

#include "common/PairingLink.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "common/PhoneState.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"
#include "tools/ScriptedComputer.hpp"
#include "util/Base64URL.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;

// Keeps the permission bits and drops the file type, so a regular file whose st_mode is 0100600
// yields 0600 and compares directly with the octal literals in the tests.
unsigned mode(const std::filesystem::path &path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Returns the raw saved text rather than what PhoneState::load makes of it, so the tests check the
// JSON that is really on disk.
std::string stateOf(const std::filesystem::path &folder) {
  return readFile(folder / sim::PhoneState::fileName);
}

// Answers one command the way a host would: a result, then the task as it changed.
boost::asio::awaitable<Command> answerOneCommand(ScriptedComputer &computer, TaskRecord task) {
  // Taken with the default argument, the command also gets acknowledged; the reconnect test passes
  // false to leave that out and relies on this call to settle the command.
  Command command = co_await computer.nextCommand();
  CommandResult result;
  // The command's own id ties the result to the request, which is how the phone's waiting send can
  // recognise its answer.
  result.commandId = command.id;
  result.ok = true;
  result.taskId = task.id;
  result.finishedAt = "2024-05-01T09:32:00Z";
  co_await computer.sendEvent(Event::makeCommandResult(result));
  // The task came in by value, so these edits leave the fixture's record alone and reach the phone
  // through the event.
  task.lastMessage = "Tests for the tokenizer are in place";
  task.updatedAt = "2024-05-01T09:32:00Z";
  co_await computer.sendEvent(Event::makeTaskUpdated(task));
  co_return command;
}

// Every test starts with its own relay, temporary folder and unregistered computers, and has to
// call pair() before using keys, phone state or the connection.
class MainRoad : public ::testing::Test {
protected:
  // Both computers are disconnected on the loop's thread while the loop and relay members still
  // exist. The second one is included even though a single test connects it.
  void TearDown() override {
    for (auto *each : {&computer, &second}) {
      loop.run([each] { each->disconnect(); });
    }
  }

  // The computer registers, the phone claims its link, the computer connects and takes its key.
  void pair(const std::string &phoneName = "Pixel") {
    // The order matters: registering produces the link that the phone claims, and the claim has to
    // come before connect so that the hello can bring the phone's key to the computer.
    awaitOn(loop, computer.registerAtRelay());
    auto claim =
        runPhone({"claim", computer.pairingLink(), "--state", phone.string(), "--name", phoneName});
    // A fatal assertion returns from pair() alone, not from the calling test, so a test that
    // dereferences the key straight away asserts it first.
    ASSERT_EQ(claim.exitCode, 0) << claim.err;
    claimOutput = json::parse(claim.out);
    awaitOn(loop, computer.connect());
  }

  // Needs a connected computer, so call it after pair(). The task is copied into the snapshot
  // here, so its agentId must be set beforehand.
  void sendSnapshot() {
    Snapshot snapshot;
    snapshot.agents = {sampleAgent(computer.agentId(), "Studio computer")};
    snapshot.tasks = {task};
    snapshot.seq = 1;
    snapshot.generatedAt = "2024-05-01T09:31:00Z";
    awaitOn(loop, computer.sendEvent(Event::makeSnapshot(snapshot)));
  }

  // Reads the saved state from disk on each call, so it works once a claim has written that state
  // and not before.
  sim::ClientCredentials phoneCredentials() const {
    auto state = sim::PhoneState::load(phone);
    return {state->pairId, state->clientToken};
  }

  // What the relay gives a phone for the snapshot, as it holds it (not opened).
  std::string rawSnapshot() {
    // Asks the relay directly with the phone's credentials and passes no pair key, so the returned
    // text can be searched for leaked plain words. A missing snapshot becomes the text "null".
    sim::PhoneRelayAPI api(relay.url());
    auto snapshot = awaitOn(loop, api.snapshot(0, phoneCredentials()));
    return snapshot ? ProtocolJSON::encode(*snapshot) : "null";
  }

  // Declared first because members are built in order and both computers take relay.url() when
  // constructed; for the same reason the relay is destroyed last.
  RelaySimProcess relay;
  LoopThread loop;
  TempDir dir{"kestro-sims"};
  // Just a path: the fixture does not create the folder, so the mode test sees the permissions
  // that the claim gave it.
  std::filesystem::path phone = dir / "phone";
  ScriptedComputer computer{relay.url()};
  ScriptedComputer second{relay.url()};
  TaskRecord task = sampleTask("", "task-1", "Refactor the parser");
  json claimOutput;
};

TEST_F(MainRoad, ClaimHandsTheComputerThePhonesPairKeyInTheHello) {
  pair();
  // Stops the test here if the hello brought no key, since the lines below dereference it.
  ASSERT_TRUE(computer.pairKey());
  auto state = json::parse(stateOf(phone));
  EXPECT_EQ(state["pairKey"], computer.pairKey()->base64url());
  EXPECT_EQ(state["pairId"], *computer.pairId());
  EXPECT_EQ(state["agentIds"], json::array({computer.agentId()}));
  // The file holds the pair key in readable form, so the owner alone may read it, and the folder
  // is closed to others too.
  EXPECT_EQ(mode(phone / sim::PhoneState::fileName), 0600u);
  EXPECT_EQ(mode(phone), 0700u);

  EXPECT_EQ(claimOutput["pairId"], *computer.pairId());
  EXPECT_EQ(claimOutput["agents"][0]["agentId"], computer.agentId());

  // The relay kept only the sealed envelope: the key appears nowhere in what it holds.
  auto held = relayState(loop, relay.url());
  EXPECT_EQ(held["agents"][0]["hasKeyEnvelope"], true);
  // Searches the whole dump for the base64url form, the same form the phone's state file uses, so
  // a copy of the key under any field name would be found.
  EXPECT_EQ(held.dump().find(computer.pairKey()->base64url()), std::string::npos);
}

TEST_F(MainRoad, SealedCommandReachesTheComputerAndItsResultAndSnapshotOpenOnThePhone) {
  pair();
  task.agentId = computer.agentId();
  sendSnapshot();

  // The answer must be running before the phone sends: runPhone blocks until the phone exits, and
  // send waits for the result, so starting this afterwards would run into the 30 second timeout.
  auto served = startOn(loop, answerOneCommand(computer, task));
  auto send = runPhone({"send", "--state", phone.string(), "--timeout", "30"},
                       R"({"kind":"followUp","followUp":{"taskId":"task-1",)"
                       R"("prompt":"Please add tests for the tokenizer"}})");
  ASSERT_EQ(send.exitCode, 0) << send.err;
  // Waits until both events have been sent, so the changed task is on its way before the snapshot
  // is fetched.
  Command command = served.get();
  EXPECT_EQ(command.kind, Command::Kind::followUp);
  // The JSON given to send named no agent; with one computer in the pair, its id is filled in on
  // the way.
  EXPECT_EQ(command.agentId, computer.agentId());
  EXPECT_EQ(command.followUp->prompt, "Please add tests for the tokenizer");

  auto result = ProtocolJSON::decode<CommandResult>(send.out);
  EXPECT_EQ(result.commandId, command.id);
  EXPECT_TRUE(result.ok);

  auto snapshot = runPhone({"snapshot", "--state", phone.string()});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.err;
  auto opened = ProtocolJSON::decode<Snapshot>(snapshot.out);
  ASSERT_EQ(opened.agents.size(), 1u);
  EXPECT_EQ(opened.agents[0].name, "Studio computer");
  EXPECT_TRUE(opened.agents[0].online);
  ASSERT_EQ(opened.tasks.size(), 1u);
  // The computer sent one snapshot, with the old message and no results. Finding the new message
  // and the result here shows that later events are merged into what a phone fetches.
  EXPECT_EQ(opened.tasks[0].lastMessage, "Tests for the tokenizer are in place");
  ASSERT_EQ(opened.recentResults.size(), 1u);
  EXPECT_EQ(opened.recentResults[0].commandId, command.id);

  // Everything the relay holds and forwards stays sealed.
  const std::string held = rawSnapshot() + relayState(loop, relay.url()).dump();
  // The words cover the agent's name, the task's title, and text shared by the prompt and the new
  // last message, so a leak of any of these fields fails the test.
  for (const char *plain : {"Studio computer", "Refactor the parser", "tokenizer"}) {
    EXPECT_EQ(held.find(plain), std::string::npos) << plain;
  }
}

TEST_F(MainRoad, ArtifactsAndUploadsAreSealedBytesAtTheRelay) {
  pair();
  const std::string artifact = "the artifact's secret text";
  auto stored = awaitOn(loop, computer.uploadArtifact("art-1", artifact));
  // Sealing adds 29 bytes: the 26 byte text is stored as 55 bytes, and the size the relay reports
  // is the sealed one.
  EXPECT_EQ(stored.size, static_cast<std::int64_t>(artifact.size() + 29));

  auto held = relayState(loop, relay.url());
  ASSERT_EQ(held["artifacts"].size(), 1u);
  auto bytes = *Base64URL::decode(held["artifacts"][0]["bytes"].get<std::string>());
  ASSERT_EQ(bytes.size(), artifact.size() + 29);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("secret"), std::string::npos);
  // The test opens the stored bytes itself, using the content purpose and a context made from this
  // agent and artifact id, so it does not depend on the phone's own opening code.
  Sealer content(*computer.pairKey(), PairKey::Purpose::content, Sealer::randomNonce);
  auto opened = content.openRaw(bytes, SealingContext::artifact(computer.agentId(), "art-1"));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), artifact);

  auto fetched = runPhone({"fetch", "art-1", "--state", phone.string()});
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  EXPECT_EQ(fetched.out, artifact);

  // The other direction: the phone seals, the relay holds bytes without the plain words, and the
  // computer opens them by the upload id.
  auto photo = dir.write("photo.txt", "a phone photo, private");
  auto upload = runPhone({"upload", photo.string(), "--state", phone.string(), "--id", "up-1"});
  ASSERT_EQ(upload.exitCode, 0) << upload.err;
  EXPECT_EQ(json::parse(upload.out)["id"], "up-1");
  held = relayState(loop, relay.url());
  ASSERT_EQ(held["uploads"].size(), 1u);
  auto uploaded = *Base64URL::decode(held["uploads"][0]["bytes"].get<std::string>());
  EXPECT_EQ(std::string(uploaded.begin(), uploaded.end()).find("private"), std::string::npos);
  EXPECT_EQ(awaitOn(loop, computer.downloadUpload("up-1")), "a phone photo, private");
}

TEST_F(MainRoad, WatchPrintsTheSnapshotThenEachLiveEventOpened) {
  pair();
  task.agentId = computer.agentId();
  sendSnapshot();

  // runPhone blocks until watch has printed two events, so it runs on another thread while the
  // test sends the second one.
  auto watching = std::async(std::launch::async, [&] {
    return runPhone({"watch", "--state", phone.string(), "--count", "2", "--timeout", "30"});
  });
  // The update must wait until the relay counts the watcher's connection. Sent earlier, it could
  // be folded into the first snapshot, and watch would then wait for a second event that never
  // comes.
  ASSERT_TRUE(eventually([&] {
    auto clients = relayState(loop, relay.url())["clients"];
    return clients.size() == 1 && clients[0]["connections"] == 1;
  }));
  task.title = "Refactor the parser, part two";
  awaitOn(loop, computer.sendEvent(Event::makeTaskUpdated(task)));

  auto watch = watching.get();
  ASSERT_EQ(watch.exitCode, 0) << watch.err;
  std::istringstream lines(watch.out);
  std::string first, secondLine, extra;
  std::getline(lines, first);
  std::getline(lines, secondLine);
  // A failed third read shows that watch stopped after exactly the two events asked for.
  EXPECT_FALSE(std::getline(lines, extra));
  auto snapshot = ProtocolJSON::decode<Event>(first);
  ASSERT_EQ(snapshot.kind, Event::Kind::snapshot);
  EXPECT_EQ(snapshot.snapshot->agents[0].name, "Studio computer");
  auto update = ProtocolJSON::decode<Event>(secondLine);
  ASSERT_EQ(update.kind, Event::Kind::taskUpdated);
  EXPECT_EQ(update.task->title, "Refactor the parser, part two");
}

TEST_F(MainRoad, UnacknowledgedCommandComesAgainAfterReconnectAndOnlyUntilAcknowledged) {
  pair();
  task.agentId = computer.agentId();
  // send stays blocked until a result arrives, which here is after the reconnect, so it needs its
  // own thread.
  auto sending = std::async(std::launch::async, [&] {
    return runPhone({"send", "--state", phone.string(), "--timeout", "30"},
                    R"({"kind":"interrupt","interrupt":{"taskId":"task-1"}})");
  });
  // Passing false receives the command without acknowledging it, so the relay still owes it when
  // the connection drops.
  Command first = awaitOn(loop, computer.nextCommand(false));
  loop.run([&] { computer.disconnect(); });
  awaitOn(loop, computer.connect());
  // The same command is delivered again on the new connection; answering it acknowledges it and
  // lets the waiting send finish.
  Command again = awaitOn(loop, answerOneCommand(computer, task));
  EXPECT_EQ(again.id, first.id);
  auto send = sending.get();
  ASSERT_EQ(send.exitCode, 0) << send.err;

  auto held = relayState(loop, relay.url());
  EXPECT_TRUE(held["agents"][0]["unackedCommandIds"].empty());
  // One entry, although the command was delivered twice.
  EXPECT_EQ(held["ackedCommandIds"], json::array({first.id}));
}

TEST_F(MainRoad, InvitedPhoneJoinsAndTheComputerListsPhonesAndDevicesWithSealedNames) {
  pair("Pixel");
  auto invite = awaitOn(loop, computer.call("POST", {"agent", "invite"}));
  ASSERT_EQ(invite.status, 201);
  auto code = ProtocolJSON::decode<AgentInviteResponse>(invite.body).code;
  // This link carries the pair key itself, so the tablet ends up with the computer's existing key
  // instead of bringing a new one.
  auto link = sim::PairingLink::joinExisting(relay.url(), code, *computer.pairKey()).text();
  auto tablet = dir / "tablet";
  auto claim = runPhone({"claim", link, "--state", tablet.string(), "--name", "Tablet"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  EXPECT_EQ(json::parse(stateOf(tablet))["pairKey"], computer.pairKey()->base64url());

  auto device =
      runPhone({"device", "--state", phone.string(), "--platform", "watchos", "--name", "Wrist"});
  ASSERT_EQ(device.exitCode, 0) << device.err;

  auto answer = awaitOn(loop, computer.call("GET", {"agent", "devices"}));
  ASSERT_EQ(answer.status, 200);
  auto devices = ProtocolJSON::decode<AgentDevicesResponse>(answer.body);
  Sealer content(*computer.pairKey(), PairKey::Purpose::content, Sealer::randomNonce);
  // Names of phones and of devices are sealed under the same context, so one helper opens both.
  auto name = [&](const Sealed &sealed) {
    return content.openValue<std::string>(sealed, SealingContext::clientName);
  };
  ASSERT_EQ(devices.clients.size(), 2u);
  EXPECT_EQ(name(*devices.clients[0].sealedName), "Pixel");
  EXPECT_EQ(name(*devices.clients[1].sealedName), "Tablet");
  ASSERT_EQ(devices.devices.size(), 1u);
  EXPECT_EQ(devices.devices[0].platform, DeviceRegistration::Platform::watchos);
  EXPECT_EQ(name(devices.devices[0].sealedName), "Wrist");
  // The watch was registered from the first phone's state folder, so it belongs to that phone and
  // not to the tablet.
  EXPECT_EQ(devices.devices[0].clientId, devices.clients[0].id);

  // Removing a phone ends its credentials; the last phone cannot be removed alone.
  auto removed = awaitOn(loop, computer.call("DELETE", {"pair", "clients", devices.clients[1].id}));
  EXPECT_EQ(removed.status, 204);
  // The tablet still has its saved state, but the relay now answers 401, which the tool reports on
  // stderr with exit code 1.
  auto refused = runPhone({"snapshot", "--state", tablet.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;
  // With the tablet gone this is the pair's last phone, so the relay answers 409 and keeps it.
  auto last = awaitOn(loop, computer.call("DELETE", {"pair", "clients", devices.clients[0].id}));
  EXPECT_EQ(last.status, 409);
}

TEST_F(MainRoad, ANewPairLinkClaimedByAPairedPhoneJoinsTheSecondComputerToItsPair) {
  pair();
  awaitOn(loop, second.registerAtRelay());
  // Claiming with the state folder of an already paired phone is what makes the second computer
  // join the existing pair.
  auto claim = runPhone({"claim", second.pairingLink(), "--state", phone.string()});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  awaitOn(loop, second.connect());
  // The second computer receives the first one's key, since the phone hands over the key it
  // already holds.
  EXPECT_EQ(second.pairKey(), computer.pairKey());
  EXPECT_EQ(second.pairId(), computer.pairId());
  EXPECT_EQ(json::parse(stateOf(phone))["agentIds"],
            json::array({computer.agentId(), second.agentId()}));

  // With two computers the phone must say which one a command is for.
  auto ambiguous = runPhone({"send", "--state", phone.string()},
                            R"({"kind":"interrupt","interrupt":{"taskId":"t"}})");
  // Exit code 2 sets a command the tool cannot address apart from a refusal by the relay, which
  // gives 1. No computer is answering commands here, so the tool has to stop by itself.
  EXPECT_EQ(ambiguous.exitCode, 2);
  EXPECT_NE(ambiguous.err.find("--agent"), std::string::npos);
}

TEST_F(MainRoad, ARevokedComputerIsClosedWith4001AndRefusedAfterwards) {
  pair();
  auto revoke = awaitOn(loop, computer.call("POST", {"pair", "revoke"}));
  EXPECT_EQ(revoke.status, 204);
  // The close reaches the computer as an exception from its pending read; a read that returns text
  // instead fails the test.
  try {
    awaitOn(loop, computer.connection()->receiveText());
    FAIL() << "the connection stayed open";
  } catch (const WebSocketClosed &closed) {
    EXPECT_EQ(closed.code(), 4001);
  }
  // Connecting again uses the credentials from registration, which the revoke has ended, so the
  // handshake itself is refused with 401.
  try {
    awaitOn(loop, computer.connect());
    FAIL() << "the handshake was accepted";
  } catch (const WebSocketHandshakeFailed &failed) {
    EXPECT_EQ(failed.status(), 401);
  }
  // Its pair had no other computer, so it ended for the phone too.
  EXPECT_EQ(runPhone({"snapshot", "--state", phone.string()}).exitCode, 1);
}

} // namespace
} // namespace kestro::testing
