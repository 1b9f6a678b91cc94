#include <gtest/gtest.h>

#include "protocol/records/Command.hpp"
#include "protocol/records/RecordFixtures.hpp"

namespace kestro {
namespace {

using Kind = Command::Kind;

const std::string createdAt = "2024-05-01T09:30:00Z";

// One command of every kind, each payload with all its fields set.
std::vector<Command> oneOfEachKind() {
  const std::vector<MessageAttachment> attachments{{"art-1", "image/png", 12, 1, 2}};
  return {
      Command::makeStartTask({TaskSource::acp, "/home/u/app", "go", "new-app", attachments,
                              "my-agent", "gpt-5", "high", true, std::nullopt, "/home/u"},
                             createdAt, "c0", "agent-1"),
      Command::makeFollowUp({"t1", "more", attachments, "gpt-5", "low", false}, createdAt, "c1",
                            "agent-1"),
      Command::makeApprove(
          {"t1", "r1", Command::Approve::Decision::allow,
           std::map<std::string, std::vector<std::string>>{{"q1", {"red", "blue"}}}},
          createdAt, "c2", "agent-1"),
      Command::makeInterrupt({"t1"}, createdAt, "c3", "agent-1"),
      Command::makeSetConnectorEnabled({ConnectorKind::acp, true, "my-agent"}, createdAt, "c4",
                                       "agent-1"),
      Command::makeFetchMessages({"t1", -5}, createdAt, "c5", "agent-1"),
      Command::makeFetchFile({"t1", "m1", "/home/u/a.txt"}, createdAt, "c6", "agent-1"),
      Command::makeFetchChanges({"t1"}, createdAt, "c7", "agent-1"),
      Command::makeRemoteControl({true}, createdAt, "c8", "agent-1"),
      Command::makeMergeWorktree({"t1"}, createdAt, "c9", "agent-1"),
      Command::makeDeleteTask({"t1"}, createdAt, "c10", "agent-1"),
      Command::makeRemoveProject({"/home/u/app"}, createdAt, "c11", "agent-1"),
      Command::makeRestartConnector(Command::RestartConnector::from(ConnectorRef::acp("x")),
                                    createdAt, "c12", "agent-1"),
  };
}

TEST(Command, EveryKindRoundTrips) {
  const auto commands = oneOfEachKind();
  ASSERT_EQ(commands.size(), allCases<Kind>().size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto &command = commands[i];
    EXPECT_EQ(command.kind, allCases<Kind>()[i]);
    EXPECT_EQ(fixtures::roundTrip(command), command) << toWire(command.kind);
    const Json json = toJSONValue(command);
    EXPECT_EQ(json.size(), 5u);
    EXPECT_TRUE(json.contains(std::string(toWire(command.kind))));
  }
}

TEST(Command, ThePayloadOfTheKindIsRequiredAndTheOthersDropped) {
  // Encoding: a missing payload fails, a stray one is not written.
  Command noPayload{"c", createdAt, "a", Kind::approve};
  try {
    ProtocolJSON::encode(noPayload);
    ADD_FAILURE() << "encoded";
  } catch (const EncodingError &error) {
    EXPECT_EQ(error.message(), "payload for kind approve is missing");
    EXPECT_TRUE(error.codingPath().empty());
    const auto *value = std::any_cast<Command>(&error.value());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, noPayload);
  }
  // In a list, the path leads to the command.
  try {
    const std::vector<Command> list{Command::makeInterrupt({"t1"}, createdAt, "c", "a"), noPayload};
    ProtocolJSON::encode(list);
    ADD_FAILURE() << "encoded";
  } catch (const EncodingError &error) {
    EXPECT_EQ(error.codingPath(), CodingPath{std::size_t{1}});
  }
  auto interrupt = Command::makeInterrupt({"t1"}, createdAt, "c", "a");
  interrupt.startTask = Command::StartTask{TaskSource::codex, "/p", "x"};
  EXPECT_EQ(
      ProtocolJSON::encode(interrupt),
      R"({"agentId":"a","createdAt":"2024-05-01T09:30:00Z","id":"c","interrupt":{"taskId":"t1"},"kind":"interrupt"})");

  // Decoding: every present payload must be valid; only the kind's payload is kept.
  const Json followUp = {
      {"id", "c"},
      {"createdAt", createdAt},
      {"agentId", "a"},
      {"kind", "followUp"},
      {"followUp", {{"taskId", "t1"}, {"prompt", "p"}}},
      {"startTask", {{"source", "codex"}, {"projectPath", "/p"}, {"prompt", "x"}}}};
  auto decoded = ProtocolJSON::decodeValue<Command>(followUp);
  EXPECT_FALSE(decoded.startTask);
  EXPECT_EQ(decoded.followUp->taskId, "t1");

  fixtures::expectRuleFailures<Command>(
      followUp,
      {
          {"invalid stray payload", [](Json &j) { j["startTask"]["worktree"] = false; },
           "startTask.worktree",
           "worktree must be true, with a non-empty projectPath, without newProject, not for "
           "openclaw"},
          {"null payload",
           [](Json &j) {
             j["kind"] = "interrupt";
             j["interrupt"] = nullptr;
           },
           "kind", "payload for kind interrupt is missing"},
          {"payload of another kind only", [](Json &j) { j.erase("followUp"); }, "kind",
           "payload for kind followUp is missing"},
      });
  Json unknownKind = followUp;
  unknownKind["kind"] = "FollowUp";
  unknownKind["startTask"] = 5; // never read: the kind fails first
  EXPECT_EQ(codingPathText(fixtures::decodeError<Command>(unknownKind).codingPath()), "kind");
}

TEST(Command, StartTaskChecksItsRulesInOrder) {
  const Json valid = {{"id", "c"},
                      {"createdAt", createdAt},
                      {"agentId", "a"},
                      {"kind", "startTask"},
                      {"startTask",
                       {{"source", "acp"},
                        {"projectPath", "/home/u/app"},
                        {"prompt", ""},
                        {"connectorId", "my-agent"},
                        {"newProject", "demo"},
                        {"newProjectParent", "/home/u"}}}};
  const std::string parentText =
      "newProjectParent must be a non-empty path and only appear with newProject";
  const std::string connectorText = "connectorId is required for source acp and only allowed there";
  const std::string worktreeText =
      "worktree must be true, with a non-empty projectPath, without newProject, not for openclaw";
  auto withoutNewProject = [](Json &j) {
    j["startTask"].erase("newProject");
    j["startTask"].erase("newProjectParent");
  };
  fixtures::expectRuleFailures<Command>(
      valid,
      {
          {"parent of 1025",
           [](Json &j) { j["startTask"]["newProjectParent"] = std::string(1025, 'p'); },
           "startTask.newProjectParent", parentText},
          {"empty parent", [](Json &j) { j["startTask"]["newProjectParent"] = ""; },
           "startTask.newProjectParent", parentText},
          {"parent without newProject", [](Json &j) { j["startTask"].erase("newProject"); },
           "startTask.newProjectParent", parentText},
          {"parent wins over model",
           [](Json &j) {
             j["startTask"]["newProjectParent"] = "";
             j["startTask"]["model"] = "-m";
           },
           "startTask.newProjectParent", parentText},
          {"model wins over effort",
           [](Json &j) {
             j["startTask"]["model"] = "a b";
             j["startTask"]["effort"] = "High";
           },
           "startTask.model", "invalid model id"},
          {"bad effort", [](Json &j) { j["startTask"]["effort"] = "-low"; }, "startTask.effort",
           "invalid effort"},
          {"acp without id", [](Json &j) { j["startTask"].erase("connectorId"); },
           "startTask.connectorId", connectorText},
          {"acp with upper case", [](Json &j) { j["startTask"]["connectorId"] = "My"; },
           "startTask.connectorId", connectorText},
          {"acp with 33", [](Json &j) { j["startTask"]["connectorId"] = std::string(33, 'a'); },
           "startTask.connectorId", connectorText},
          {"claude with id", [](Json &j) { j["startTask"]["source"] = "claude"; },
           "startTask.connectorId", connectorText},
          {"worktree false",
           [&](Json &j) {
             withoutNewProject(j);
             j["startTask"]["worktree"] = false;
           },
           "startTask.worktree", worktreeText},
          {"worktree with newProject", [](Json &j) { j["startTask"]["worktree"] = true; },
           "startTask.worktree", worktreeText},
          {"worktree with blank path",
           [&](Json &j) {
             withoutNewProject(j);
             j["startTask"]["worktree"] = true;
             j["startTask"]["projectPath"] = " \t\n\u3000";
           },
           "startTask.worktree", worktreeText},
          {"worktree for openclaw",
           [&](Json &j) {
             withoutNewProject(j);
             j["startTask"]["worktree"] = true;
             j["startTask"]["source"] = "openclaw";
             j["startTask"].erase("connectorId");
           },
           "startTask.worktree", worktreeText},
      });
  fixtures::expectAccepted<Command>(
      valid, {
                 {"parent of 1024",
                  [](Json &j) { j["startTask"]["newProjectParent"] = std::string(1024, 'p'); }},
                 {"parent of 1024 characters, more bytes",
                  [](Json &j) {
                    std::string parent;
                    for (int i = 0; i < 1024; ++i) {
                      parent += "é";
                    }
                    j["startTask"]["newProjectParent"] = parent;
                  }},
                 {"empty newProject counts", [](Json &j) { j["startTask"]["newProject"] = ""; }},
                 {"dash connector id", [](Json &j) { j["startTask"]["connectorId"] = "-a1"; }},
                 {"model with every mark",
                  [](Json &j) {
                    j["startTask"]["model"] = "Ab9._:/-" + std::string(56, 'z');
                    j["startTask"]["effort"] = std::string(15, 'x') + "-";
                  }},
                 {"worktree true",
                  [&](Json &j) {
                    withoutNewProject(j);
                    j["startTask"]["worktree"] = true;
                  }},
             });
}

TEST(Command, SmallPayloadRules) {
  auto command = [](const char *kind, Json payload) {
    return Json{{"id", "c"},
                {"createdAt", createdAt},
                {"agentId", "a"},
                {"kind", kind},
                {kind, std::move(payload)}};
  };
  const std::string connectorText =
      "connectorId is required for connector acp and only allowed there";
  const struct {
    Json document;
    const char *path; // empty: accepted
    const char *message;
  } cases[] = {
      {command("setConnectorEnabled",
               {{"connector", "codex"}, {"enabled", true}, {"connectorId", "x"}}),
       "setConnectorEnabled.connectorId", connectorText.c_str()},
      {command("setConnectorEnabled", {{"connector", "acp"}, {"enabled", true}}),
       "setConnectorEnabled.connectorId", connectorText.c_str()},
      {command("setConnectorEnabled",
               {{"connector", "acp"}, {"enabled", false}, {"connectorId", "x"}}),
       "", ""},
      {command("restartConnector", {{"connector", "pi"}, {"connectorId", "x"}}),
       "restartConnector.connectorId", connectorText.c_str()},
      {command("restartConnector", {{"connector", "acp"}, {"connectorId", "X"}}),
       "restartConnector.connectorId", connectorText.c_str()},
      {command("deleteTask", {{"taskId", ""}}), "deleteTask.taskId", "taskId must not be empty"},
      {command("removeProject", {{"projectPath", ""}}), "removeProject.projectPath",
       "projectPath must not be empty"},
      {command("removeProject", {{"projectPath", " "}}), "", ""},
      {command("interrupt", {{"taskId", ""}}), "", ""},
      {command("fetchChanges", {{"taskId", ""}}), "", ""},
      {command("mergeWorktree", {{"taskId", ""}}), "", ""},
      {command("followUp", {{"taskId", ""}, {"prompt", ""}, {"model", "-x"}}), "followUp.model",
       "invalid model id"},
      {command("followUp", {{"taskId", ""}, {"prompt", ""}, {"effort", "A"}}), "followUp.effort",
       "invalid effort"},
  };
  for (const auto &c : cases) {
    if (!*c.path) {
      EXPECT_NO_THROW(ProtocolJSON::decodeValue<Command>(c.document)) << c.document.dump();
      continue;
    }
    auto error = fixtures::decodeError<Command>(c.document);
    EXPECT_EQ(codingPathText(error.codingPath()), c.path) << c.document.dump();
    EXPECT_EQ(error.message(), c.message) << c.document.dump();
  }
  auto badDecision =
      command("approve", {{"taskId", "t"}, {"requestId", "r"}, {"decision", "maybe"}});
  EXPECT_EQ(codingPathText(fixtures::decodeError<Command>(badDecision).codingPath()),
            "approve.decision");
}

TEST(Command, ConnectorReferencesKeepTheIdForAcpOnly) {
  EXPECT_EQ((Command::SetConnectorEnabled{ConnectorKind::claude, true, "x"}.ref()),
            ConnectorRef(ConnectorKind::claude));
  EXPECT_EQ((Command::SetConnectorEnabled{ConnectorKind::acp, true, "x"}.ref()),
            ConnectorRef::acp("x"));
  auto restart = Command::RestartConnector::from(ConnectorRef::acp("Odd Id"));
  EXPECT_EQ(restart.connector, ConnectorKind::acp);
  EXPECT_EQ(restart.connectorId, "Odd Id");
}

TEST(Command, NewProjectNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"  my app \n", true},
      {"项目 一", true},
      {std::string(80, 'n'), true},
      {" " + std::string(80, 'n') + " ", true},
      {std::string(81, 'n'), false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:d", false},
      {"a\tb", false},
      {"a\u200bb", false}, // format character
      {"a\x7f", false},
      {"   ", false},
      {"", false},
      {"bad\xff", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Command::StartTask::isValidNewProjectName(c.name), c.valid) << c.name;
  }
}

} // namespace
} // namespace kestro
