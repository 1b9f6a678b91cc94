/*
 * Checks task records from several sides: round trips, the rules applied while decoding, and
 * values derived from stored fields. The rule tests change one valid acp task and compare the path
 * and message of the error, including which error wins when two rules are broken. Further tests
 * cover the text form of acp task ids and the multiple-choice flag of pending questions, where
 * unset and false differ on the wire but mean the same to a caller.
 */
#include <gtest/gtest.h>

#include "protocol/records/RecordFixtures.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {
namespace {

TEST(TaskRecord, RoundTripsWithEveryFieldAndWithNone) {
  const auto full = fixtures::sampleTask();
  EXPECT_EQ(fixtures::roundTrip(full), full);
  const auto minimal = fixtures::minimalTask();
  EXPECT_EQ(fixtures::roundTrip(minimal), minimal);
  // Counts the keys, so an optional that begins to be written as null or as a default is noticed
  // even though the round trip would still succeed.
  EXPECT_EQ(toJSONValue(minimal).size(), 11u);
  Json withUnknown = toJSONValue(minimal);
  // An unknown key is ignored on reading and not kept, and null counts as absent. Encoding again
  // therefore gives the minimal document.
  withUnknown["futureField"] = {{"nested", true}};
  withUnknown["lastMessage"] = nullptr;
  EXPECT_EQ(toJSONValue(ProtocolJSON::decodeValue<TaskRecord>(withUnknown)), toJSONValue(minimal));

  // Absent and empty differ on the wire.
  auto empty = minimal;
  empty.artifacts = std::vector<Artifact>{};
  empty.outsideProject = false;
  const Json json = toJSONValue(empty);
  EXPECT_EQ(json["artifacts"], Json::array());
  EXPECT_EQ(json["outsideProject"], false);
  // An empty list and false must survive the round trip as set values. If either collapsed to
  // unset, part of this difference would be lost.
  EXPECT_NE(fixtures::roundTrip(empty), minimal);
}

TEST(TaskRecord, DecodingChecksItsRulesInOrder) {
  const Json valid = toJSONValue(fixtures::sampleTask()); // source acp, connectorId my-agent
  // 63 letters and one digit make 64 characters, the longest model id accepted. One case below
  // appends an x to get 65 and fails; another uses it unchanged and passes.
  const std::string model64 = std::string(63, 'm') + "1";
  fixtures::expectRuleFailures<TaskRecord>(
      valid,
      {
          {"leading dash model", [](Json &j) { j["model"] = "-x"; }, "model", "invalid model id"},
          {"65 character model", [&](Json &j) { j["model"] = model64 + "x"; }, "model",
           "invalid model id"},
          {"blank in model", [](Json &j) { j["model"] = "gpt 5"; }, "model", "invalid model id"},
          {"non-ASCII model", [](Json &j) { j["model"] = "gpté"; }, "model", "invalid model id"},
          {"empty model", [](Json &j) { j["model"] = ""; }, "model", "invalid model id"},
          {"model wins over connectorId",
           [](Json &j) {
             // Both fields are invalid here. The error names model, so model is checked before
             // connectorId.
             j["model"] = "-x";
             j["connectorId"] = "BAD";
           },
           "model", "invalid model id"},
          {"leading dash effort", [](Json &j) { j["effort"] = "-high"; }, "effort",
           "invalid effort"},
          {"capital effort", [](Json &j) { j["effort"] = "High"; }, "effort", "invalid effort"},
          {"17 character effort", [](Json &j) { j["effort"] = std::string(17, 'e'); }, "effort",
           "invalid effort"},
          {"empty effort", [](Json &j) { j["effort"] = ""; }, "effort", "invalid effort"},
          {"acp without connectorId", [](Json &j) { j.erase("connectorId"); }, "connectorId",
           "source acp needs a valid connectorId"},
          {"acp with empty connectorId", [](Json &j) { j["connectorId"] = ""; }, "connectorId",
           "source acp needs a valid connectorId"},
          {"acp with 33 characters", [](Json &j) { j["connectorId"] = std::string(33, 'a'); },
           "connectorId", "source acp needs a valid connectorId"},
          {"codex with empty connectorId",
           [](Json &j) {
             // The empty connectorId still counts as present. For a codex task the rule looks at
             // presence and not at content, hence the different message from the acp cases.
             j["source"] = "codex";
             j["connectorId"] = "";
           },
           "connectorId", "connectorId is only allowed for source acp"},
      });
  // These values lie just inside the limits or look close to a failing case. A leading dash is
  // refused in a model id or effort but allowed in a connector id.
  fixtures::expectAccepted<TaskRecord>(
      valid, {
                 {"dash connector id", [](Json &j) { j["connectorId"] = "-abc"; }},
                 {"64 character model", [&](Json &j) { j["model"] = model64; }},
                 {"16 character effort", [](Json &j) { j["effort"] = std::string(16, 'e'); }},
                 {"no model and effort",
                  [](Json &j) {
                    // Removes one key and nulls the other, since both forms mean absent.
                    j.erase("model");
                    j["effort"] = nullptr;
                  }},
                 {"codex without connectorId",
                  [](Json &j) {
                    // The connectorId has to go together with the acp source; changing the source
                    // alone would break the rule.
                    j["source"] = "codex";
                    j.erase("connectorId");
                  }},
                 {"limits bind producers only",
                  [](Json &j) {
                    j["artifacts"] = Json::array();
                    // Eleven artifacts, nineteen options per question (two from the sample plus
                    // seventeen) and nine questions still decode, so reading does not enforce
                    // counts.
                    for (int i = 0; i < 11; ++i) {
                      j["artifacts"].push_back(toJSONValue(fixtures::sampleArtifact()));
                    }
                    // Taken as a copy, because the questions array it comes from is replaced
                    // below.
                    Json question = j["pendingRequest"]["questions"][0];
                    for (int i = 0; i < 17; ++i) {
                      question["options"].push_back({{"label", std::to_string(i)}});
                    }
                    j["pendingRequest"]["questions"] = Json::array();
                    for (int i = 0; i < 9; ++i) {
                      j["pendingRequest"]["questions"].push_back(question);
                    }
                  }},
             });
  // Closed enumerations and nested records fail the task at their own path.
  const std::pair<std::function<void(Json &)>, const char *> structural[] = {
      {[](Json &j) { j["status"] = "paused"; }, "status"},
      {[](Json &j) { j["status"] = "Running"; }, "status"},
      {[](Json &j) { j["source"] = "Claude"; }, "source"},
      {[](Json &j) { j["artifacts"][0]["kind"] = "movie"; }, "artifacts[0].kind"},
      {[](Json &j) { j["pendingRequest"]["questions"][1]["options"] = nullptr; },
       "pendingRequest.questions[1].options"},
      {[](Json &j) { j["diagnosis"]["kind"] = 1; }, "diagnosis.kind"},
  };
  // Enumeration texts are matched with their case, so "Running" fails like an unknown word. Null
  // options fail too, because that list is required.
  for (const auto &[change, path] : structural) {
    Json document = valid;
    change(document);
    EXPECT_EQ(codingPathText(fixtures::decodeError<TaskRecord>(document).codingPath()), path);
  }
}

TEST(TaskRecord, DerivesItsConnectorAndFolder) {
  auto task = fixtures::minimalTask();
  task.source = TaskSource::claude;
  // A connectorId on a claude task is ignored when the reference is derived; only an acp task
  // takes its connector from that field.
  task.connectorId = "stray";
  EXPECT_EQ(task.connectorRef(), ConnectorRef(ConnectorKind::claude));
  EXPECT_EQ(fixtures::sampleTask().connectorRef(), ConnectorRef::acp("my-agent"));
  // Runs over each task source, so a new source must map to a connector kind with the same wire
  // text.
  for (auto source : allCases<TaskSource>()) {
    EXPECT_EQ(toWire(connectorKind(source)), toWire(source));
  }
  // Without a worktree the folder is the project path; once worktreePath is set, it takes
  // precedence.
  EXPECT_EQ(task.workingDirectory(), "/p");
  task.worktreePath = "/wt";
  EXPECT_EQ(task.workingDirectory(), "/wt");
}

TEST(AcpTaskId, ParsesOnlyWellFormedIds) {
  EXPECT_EQ(AcpTaskId::make("a", "b"), "acp:a:b");
  // The connector id ends at the first colon after the prefix, and the rest is kept whole, colons
  // included. In the next check, make("-x", "::") gives acp:-x::: and parses back into the same
  // parts.
  EXPECT_EQ(AcpTaskId::parse("acp:agent-1:s:1"), (AcpTaskId::Parts{"agent-1", "s:1"}));
  EXPECT_EQ(AcpTaskId::parse(AcpTaskId::make("-x", "::")), (AcpTaskId::Parts{"-x", "::"}));
  // Covers an empty remainder, capitals in the connector id or prefix, a missing separator, an
  // empty connector id, another prefix, and a connector id of 33 characters, one over the limit.
  // Each gives an empty optional and no exception.
  for (const std::string &bad : std::vector<std::string>{
           "acp:agent-1:", "acp:Agent:s", "acp:agent-1", "ACP:agent-1:s", "acp::s", "acp",
           "codex:a:b", "", "acp:" + std::string(33, 'a') + ":s"}) {
    EXPECT_EQ(AcpTaskId::parse(bad), std::nullopt) << bad;
  }
}

TEST(PendingQuestion, WritesMultiSelectOnlyWhenTheHostSetsIt) {
  // make turns false into unset, so the key is left out. A false read from the wire is kept and
  // written again, although allowsMultiple answers false for both.
  auto built = PendingQuestion::make("q", "?", std::nullopt, false, {});
  EXPECT_FALSE(toJSONValue(built).contains("multiSelect"));
  EXPECT_FALSE(built.allowsMultiple());
  auto read = ProtocolJSON::decode<PendingQuestion>(
      R"({"id":"q","question":"?","multiSelect":false,"options":[]})");
  EXPECT_EQ(toJSONValue(read)["multiSelect"], false);
  EXPECT_FALSE(read.allowsMultiple());
  EXPECT_TRUE(PendingQuestion::make("q", "?", std::nullopt, true, {}).allowsMultiple());
  // Options are required, even when empty.
  EXPECT_EQ(
      fixtures::decodeError<PendingQuestion>(Json::parse(R"({"id":"q","question":"?"})")).kind(),
      DecodingError::Kind::keyNotFound);
}

} // namespace
} // namespace kestro
