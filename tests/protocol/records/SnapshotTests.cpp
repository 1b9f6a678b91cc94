/*
 * Checks how a snapshot and the smaller records within it are written, read and compared. The
 * snapshot tests start from one filled sample, then remove a key or damage a nested value and
 * expect the whole document to fail with a path to the exact spot. The remaining tests cover
 * command results, where success and error text are not tied to each other, and projects, whose id
 * is computed and not stored on the wire.
 */
#include <gtest/gtest.h>

#include "protocol/records/RecordFixtures.hpp"
#include "protocol/records/Snapshot.hpp"

namespace kestro {
namespace {

// The minimal task must come second, because a rule case below adds a connectorId to tasks[1] and
// relies on its source being codex. The sequence number is negative to show that the sign
// survives.
Snapshot sampleSnapshot() {
  return Snapshot{{fixtures::sampleAgent()},
                  {fixtures::sampleTask(), fixtures::minimalTask()},
                  {fixtures::sampleProject()},
                  {fixtures::sampleResult(),
                   CommandResult{"c2", true, std::nullopt, std::nullopt, "2024-05-01T09:33:00Z"}},
                  {fixtures::samplePage()},
                  -7,
                  "2024-05-01T09:34:00Z"};
}

TEST(Snapshot, RoundTripsAndAlwaysWritesRecentMessages) {
  const auto snapshot = sampleSnapshot();
  EXPECT_EQ(fixtures::roundTrip(snapshot), snapshot);
  // Equal values must hash equally, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<Snapshot>{}(fixtures::roundTrip(snapshot)), std::hash<Snapshot>{}(snapshot));

  // recentMessages is left out here: reading treats it as an empty list, while writing puts it in
  // regardless.
  auto bare = ProtocolJSON::decode<Snapshot>(
      R"({"agents":[],"tasks":[],"projects":[],"recentResults":[],"seq":0,"generatedAt":"g"})");
  EXPECT_TRUE(bare.recentMessages.empty());
  // Keys come out in alphabetical order, which makes comparing whole strings possible.
  EXPECT_EQ(
      ProtocolJSON::encode(bare),
      R"({"agents":[],"generatedAt":"g","projects":[],"recentMessages":[],"recentResults":[],"seq":0,"tasks":[]})");
}

TEST(Snapshot, IsAllOrNothing) {
  const Json valid = toJSONValue(sampleSnapshot());
  // recentMessages is not in this list because its absence is accepted.
  for (const char *key : {"agents", "tasks", "projects", "recentResults", "seq", "generatedAt"}) {
    Json document = valid;
    document.erase(key);
    auto error = fixtures::decodeError<Snapshot>(document);
    EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
    // The path of a missing key ends in that key and not in its parent, so a missing seq reports
    // "seq".
    EXPECT_EQ(codingPathText(error.codingPath()), key);
  }
  fixtures::expectRuleFailures<Snapshot>(
      valid, {{"codex task with connectorId", [](Json &j) { j["tasks"][1]["connectorId"] = "x"; },
               "tasks[1].connectorId", "connectorId is only allowed for source acp"},
              {"agent with a false flag", [](Json &j) { j["agents"][0]["workspace"] = false; },
               "agents[0].workspace", "workspace is only written as true"}});
  // Three levels down, the path still carries each index, from the page to the message to the
  // field.
  Json badMessage = valid;
  badMessage["recentMessages"][0]["messages"][0]["role"] = "system";
  EXPECT_EQ(codingPathText(fixtures::decodeError<Snapshot>(badMessage).codingPath()),
            "recentMessages[0].messages[0].role");
}

TEST(CommandResult, OkAndErrorAreIndependent) {
  // A failure without a reason and a success with an error text both decode, so readers can't
  // infer one field from the other.
  for (const char *text : {R"({"commandId":"c","ok":false,"finishedAt":"f"})",
                           R"({"commandId":"c","ok":true,"error":"e","finishedAt":"f"})"}) {
    auto result = ProtocolJSON::decode<CommandResult>(text);
    EXPECT_EQ(ProtocolJSON::decode<CommandResult>(ProtocolJSON::encode(result)), result);
  }
  auto a = fixtures::sampleResult();
  auto b = a;
  // One second is the only difference, which shows that equality takes finishedAt into account.
  b.finishedAt = "2024-05-01T09:32:01Z";
  EXPECT_NE(a, b);
  EXPECT_EQ(fixtures::roundTrip(a), a);
}

TEST(Project, IdJoinsAgentAndPathAsTheyAre) {
  // The escaped literal stands for single backslashes. The id joins agent id, a slash and the path
  // without converting separators. Five values leave autoApprove unset.
  Project project{"A1", "C:\\work\\app", "app", "2024-05-01T09:30:00Z", false};
  EXPECT_EQ(project.id(), "A1/C:\\work\\app");
  EXPECT_FALSE(toJSONValue(project).contains("autoApprove"));
  EXPECT_FALSE(toJSONValue(project).contains("id"));
  // Unset and false are different states: only the second one writes the key.
  project.autoApprove = false;
  EXPECT_EQ(toJSONValue(project)["autoApprove"], false);
  EXPECT_EQ(fixtures::roundTrip(project), project);
}

} // namespace
} // namespace kestro
