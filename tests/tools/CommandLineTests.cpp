// The simulators' command lines: refusals of bad input, and the phone simulator's one-shot
// protocol operations checked against the protocol library.

#include <gtest/gtest.h>

#include "common/PhoneState.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"
#include "tools/ScriptedComputer.hpp"
#include "util/Base64URL.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;

// Runs the phone simulator once per case with arguments and standard input that it must refuse. A
// refusal means exit code 2, the expected words on standard error and nothing on standard output.
TEST(PhoneSimulatorInput, BadInputGivesAClearErrorAndExitCode2) {
  TempDir dir("kestro-phone-input");
  const std::string paired = (dir / "paired").string();
  const std::string empty = (dir / "empty").string();
  // Saved to disk so that the cases given this folder get past the "no pairing in" refusal and
  // fail on the fault they are about. The folder named by empty is never written here, so it holds
  // no pairing.
  sim::PhoneState state;
  state.relayURL = "http://127.0.0.1:9";
  state.pairId = "pair-1";
  state.clientToken = "token";
  state.agentIds = {"agent-1"};
  state.save(paired);
  // A well-formed key, so that a claim link carrying it is refused for its other fault: the
  // scheme, the relay, the missing code or the occupied folder.
  const std::string key = PairKey::random().base64url();
  // A valid command, so that the send case with "--timeout soon" can only be refused for its
  // timeout.
  const std::string command = R"({"kind":"interrupt","interrupt":{"taskId":"t"}})";

  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    // A fragment looked up anywhere in standard error, not the whole text.
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "", "no word given"},
      {{"frobnicate"}, "", "unknown word: frobnicate"},
      {{"watch", "--state", paired, "--colour", "red"}, "", "unknown option for watch: --colour"},
      {{"watch"}, "", "watch needs --state"},
      {{"watch", "--state"}, "", "--state needs a value"},
      {{"claim", "--state", empty}, "", "claim takes 1 argument"},
      {{"claim", "this is not a link", "--state", empty}, "", "not a pairing link"},
      {{"claim", "https://pair?code=A&key=" + key, "--state", empty}, "", "kestro://pair"},
      {{"claim", "kestro://pair?code=A&key=" + key, "--state", empty}, "", "has no relay"},
      {{"claim", "kestro://pair?relay=http://127.0.0.1:9&key=" + key, "--state", empty},
       "",
       "has no pairing code"},
      {{"claim", "kestro://pair?relay=http://127.0.0.1:9&code=A&agent=x&pk=short", "--state",
        empty},
       "",
       "pk is not a 32-byte"},
      {{"claim", "kestro://pair?relay=http://127.0.0.1:9&code=A", "--state", empty},
       "",
       "either key, or both agent and pk"},
      {{"claim", "kestro://pair?relay=http://relay.example.org&code=A&key=" + key, "--state",
        empty},
       "",
       "not an acceptable relay URL"},
      {{"claim", "kestro://pair?relay=https://relay.example.org&code=A&key=" + key, "--state",
        empty},
       "",
       "only to relays on this computer"},
      {{"claim", "kestro://pair?relay=http://127.0.0.1:9&code=A&key=" + key, "--state", paired},
       "",
       "already holds a pairing"},
      {{"snapshot", "--state", empty}, "", "no pairing in"},
      {{"snapshot", "--state", paired, "--since", "yesterday"}, "", "--since must be an integer"},
      {{"send", "--state", paired}, "{not json", "standard input is not JSON"},
      {{"send", "--state", paired}, R"({"kind":"dance"})", "not a valid command"},
      {{"send", "--state", paired, "--timeout", "soon"}, command, "--timeout must be a positive"},
      {{"device", "--state", paired, "--platform", "pager"}, "", "--platform must be"},
      {{"seal"}, "[]", "must be a JSON object"},
      {{"seal"}, R"({"type":"poem","record":{}})", "unknown type \"poem\""},
      {{"seal"}, R"({"type":"command","record":{}})", "no pair key"},
      {{"seal"},
       R"({"type":"command","pairKey":")" + key + R"(","record":{"id":"x"}})",
       "invalid input"},
      {{"envelope"},
       R"({"to":"short","agentId":"a","pairKey":")" + key + R"("})",
       "\"to\" is not a 32-byte"},
  };
  // The checks are EXPECT, not ASSERT, so one wrong refusal does not hide the results of the cases
  // after it.
  for (const auto &c : cases) {
    auto run = runPhone(c.arguments, c.input);
    EXPECT_EQ(run.exitCode, 2) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Callers parse standard output as JSON, so an error must not leave part of an answer there.
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// Here the refusal is judged by the usage line alone, so a case does not show which fault was
// named. 70000 is a number but lies above the highest port, 65535; the bare "--port" lacks its
// value.
TEST(RelaySimulatorInput, BadOptionsGiveUsageAndExitCode2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "abc"},   {"--port", "70000"},         {"--port"},
      {"--frobnicate"},    {"--protocol-version", "x"}, {"--refuse-agent-handshake", "99"},
      {"--delay-ms", "-5"}};
  for (const auto &arguments : cases) {
    auto run = runTool(builtProgram("kestro-relay-sim").string(), arguments);
    EXPECT_EQ(run.exitCode, 2) << arguments.front();
    EXPECT_NE(run.err.find("usage: kestro-relay-sim"), std::string::npos) << run.err;
  }
}

// One record type: its plain JSON, and how the library seals it with a given sealer.
struct SealCase {
  // The word given to the simulator as "type".
  std::string type;
  json record;
  // Gives the expected sealed JSON. The lambdas stored here capture the test's local records by
  // reference, so a case must not outlive the test body.
  std::function<Json(const PairSealer &)> sealInProcess;
};

// Checks both directions for each record type: the simulator's sealed output must equal the
// library's byte for byte, and opening that output must give the record back.
TEST(ProtocolOperations, PhoneSealsLikeTheLibraryAndOpensBackToTheRecord) {
  const PairKey key = PairKey::random();
  const std::string agentId = "agent-1";
  Command command = Command::makeFollowUp(
      {"task-1", "Go on", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      "2024-05-01T09:30:00Z", "cmd-1", agentId);
  TaskRecord task = sampleTask(agentId, "task-1", "Refactor the parser");
  CommandResult result;
  result.commandId = "cmd-1";
  result.ok = false;
  // Text outside ASCII, so that UTF-8 has to survive the JSON, the pipes to the simulator and the
  // sealing.
  result.error = "未能运行";
  result.finishedAt = "2024-05-01T09:31:00Z";
  Event event = Event::makeCommandResult(result);
  Notify notify = Notify::done("task-1", "Done", "All tests pass");
  std::vector<Project> projects = {
      {agentId, "/home/someone/project", "project", "2024-05-01T09:30:00Z", true, std::nullopt}};

  // The sealer passed on differs by type: notify uses the notify sealer, event takes the whole
  // pair, and the rest use the content sealer.
  const std::vector<SealCase> cases = {
      {"command", command.toJSON(),
       [&](const PairSealer &s) { return SealedCommand::seal(command, s.content).toJSON(); }},
      {"task", task.toJSON(),
       [&](const PairSealer &s) { return SealedTask::seal(task, s.content).toJSON(); }},
      {"event", event.toJSON(),
       [&](const PairSealer &s) { return SealedEvent::seal(event, agentId, s).toJSON(); }},
      {"notify", notify.toJSON(),
       [&](const PairSealer &s) { return SealedNotify::seal(notify, agentId, s.notify).toJSON(); }},
      {"projects", toJSONValue(projects),
       [&](const PairSealer &s) {
         return SealedProjects::seal(projects, agentId, s.content).toJSON();
       }},
      {"name", "Pixel",
       [&](const PairSealer &s) {
         return toJSONValue(s.content.sealValue(std::string("Pixel"), SealingContext::clientName));
       }},
  };
  // Sealed bytes can only be compared when both sides use the same nonce, hence the fixture nonce
  // here and "fixtureNonce" in the simulator's input. With random nonces the two outputs would
  // differ on every run.
  const PairSealer fixture(key, Sealer::fixtureNonce);
  for (const auto &c : cases) {
    json sealInput = {{"type", c.type},
                      {"record", c.record},
                      {"agentId", agentId},
                      {"pairKey", key.base64url()},
                      {"fixtureNonce", true}};
    auto sealed = runPhone({"seal"}, sealInput.dump());
    // ASSERT, because the output is parsed below and a failed run would leave no JSON to parse.
    ASSERT_EQ(sealed.exitCode, 0) << c.type << ": " << sealed.err;
    EXPECT_EQ(sealed.out, ProtocolJSON::encode(c.sealInProcess(fixture)) + "\n") << c.type;

    // No agentId is passed: for these types the sealed form and the pair key must be enough to
    // open it.
    json openInput = {
        {"type", c.type}, {"sealed", json::parse(sealed.out)}, {"pairKey", key.base64url()}};
    auto opened = runPhone({"open"}, openInput.dump());
    ASSERT_EQ(opened.exitCode, 0) << c.type << ": " << opened.err;
    // Compared as parsed JSON, so key order and spacing do not matter, unlike in the sealing check
    // above.
    EXPECT_EQ(json::parse(opened.out), c.record) << c.type;
  }

  // Artifacts stay out of the table because they are raw bytes, not a JSON record: the data
  // travels as base64url, and the sealing context is built from the agent and artifact ids.
  json artifact = {{"type", "artifact"},         {"data", Base64URL::encode("a photo")},
                   {"agentId", agentId},         {"id", "art-1"},
                   {"pairKey", key.base64url()}, {"fixtureNonce", true}};
  auto sealed = runPhone({"seal"}, artifact.dump());
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
  Bytes blob = fixture.content.sealRaw(crypto::bytesOf("a photo"),
                                       SealingContext::artifact(agentId, "art-1"));
  EXPECT_EQ(json::parse(sealed.out)["sealed"], Base64URL::encode(blob));
  // Turns the seal request into an open request. The agentId and id must stay, since the context
  // they form is needed again to open the blob.
  artifact.erase("data");
  artifact["sealed"] = Base64URL::encode(blob);
  auto opened = runPhone({"open"}, artifact.dump());
  ASSERT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(json::parse(opened.out)["data"], Base64URL::encode("a photo"));
}

// Exit code 1 sets this apart from the refusals with code 2: the input is well formed, but the key
// does not fit.
TEST(ProtocolOperations, OpeningWithAnotherPairKeyFailsWithExitCode1) {
  const PairKey key = PairKey::random();
  PairSealer sealer(key, Sealer::randomNonce);
  auto sealed = SealedTask::seal(sampleTask("agent-1", "task-1", "x"), sealer.content);
  json input = {
      {"type", "task"}, {"sealed", sealed.toJSON()}, {"pairKey", PairKey::random().base64url()}};
  auto run = runPhone({"open"}, input.dump());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot open"), std::string::npos) << run.err;
}

// The envelope word does three jobs, chosen by its input: "keypair" makes a key pair, "to" seals a
// pair key, and "envelope" opens one. Each is checked against the library.
TEST(ProtocolOperations, EnvelopeSealsToTheComputersKeyAndOpensWithIt) {
  const PairKey key = PairKey::random();
  auto keypair = runPhone({"envelope"}, R"({"keypair":true})");
  ASSERT_EQ(keypair.exitCode, 0) << keypair.err;
  const X25519PrivateKey recipient(
      *Base64URL::decode(json::parse(keypair.out)["privateKey"].get<std::string>()));
  // The library derives the public key from the private one, which shows that the two printed
  // halves belong together.
  EXPECT_EQ(json::parse(keypair.out)["publicKey"], recipient.publicKey().base64url());

  json sealInput = {{"to", recipient.publicKey().base64url()},
                    {"agentId", "agent-1"},
                    {"pairKey", key.base64url()}};
  auto sealed = runPhone({"envelope"}, sealInput.dump());
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
  auto envelope = ProtocolJSON::decode<KeyEnvelope>(sealed.out);
  EXPECT_EQ(envelope.open(recipient, "agent-1"), key);
  // The right private key is not enough: the envelope is bound to the agent id it was sealed for.
  EXPECT_THROW(envelope.open(recipient, "agent-2"), SealingError);

  // The opposite direction: the library seals and the simulator opens.
  auto other = KeyEnvelope::seal(key, recipient.publicKey(), "agent-1");
  json openInput = {{"envelope", other.toJSON()},
                    {"privateKey", Base64URL::encode(recipient.raw())},
                    {"agentId", "agent-1"}};
  auto opened = runPhone({"envelope"}, openInput.dump());
  ASSERT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(json::parse(opened.out)["pairKey"], key.base64url());
}

} // namespace
} // namespace kestro::testing
