/*
 * Builds sample wire records and runs the decoding checks that the record tests share. The sample
 * functions nest in one another: an artifact sits inside the permission notice, and both sit
 * inside the full task, so a change to a small sample reaches the larger ones. The rule helpers
 * start from a valid JSON document, edit a copy and decode it, comparing either the exact error or
 * the absence of one. Tests address parts of the samples by index, such as tasks[1] or
 * questions[1], so the order of list items and which optionals are set are part of what callers
 * rely on.
 */
#pragma once

// Sample records and checks shared by the wire record tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/AgentInfo.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/TaskMessages.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::fixtures {

// The error of decoding `value` as T; a test failure when it decodes.
template <typename T> DecodingError decodeError(const Json &value) {
  // Only DecodingError is caught. An exception of another type leaves this function and fails the
  // calling test by itself.
  try {
    ProtocolJSON::decodeValue<T>(value);
  } catch (const DecodingError &error) {
    return error;
  }
  ADD_FAILURE() << "decoded without error: " << value.dump();
  return DecodingError(DecodingError::Kind::dataCorrupted, {}, "");
}

// Goes through the encoded text and not just the JSON value, so the text writer and parser are
// exercised together with the record's own conversions. Callers compare the result with ==, so a
// field that equality ignores would not be covered.
template <typename T> T roundTrip(const T &value) {
  return ProtocolJSON::decode<T>(ProtocolJSON::encode(value));
}

// A broken record rule: a change to a valid document, and the error it must give.
struct RuleCase {
  // Printed with each failed check, since the cases of a table share the same source lines.
  std::string name;
  std::function<void(Json &)> change;
  std::string path;    // coding path text
  std::string message; // the rule's message
};

// Applies each case to a copy of `valid` and checks the data-corrupted error it gives.
template <typename T>
void expectRuleFailures(const Json &valid, const std::vector<RuleCase> &cases) {
  // The checks are EXPECT, not ASSERT, so a failing case does not hide the ones after it.
  for (const auto &c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    Json document = valid;
    c.change(document);
    // The path and message are compared exactly. If a change breaks two rules, the case therefore
    // also fixes which rule is checked first.
    const auto error = decodeError<T>(document);
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted) << c.name;
    EXPECT_EQ(codingPathText(error.codingPath()), c.path) << c.name;
    EXPECT_EQ(error.message(), c.message) << c.name;
  }
}

// Applies each change to a copy of `valid` and expects the result to decode.
template <typename T>
void expectAccepted(const Json &valid,
                    const std::vector<std::pair<std::string, std::function<void(Json &)>>> &cases) {
  // The counterpart of expectRuleFailures, for values at the edge of a rule. It checks only that
  // decoding succeeds, not what was decoded.
  for (const auto &[name, change] : cases) {
    Json document = valid;
    change(document);
    EXPECT_NO_THROW(ProtocolJSON::decodeValue<T>(document)) << name;
  }
}

// Designated initializers must follow the declaration order of the members, here and in the
// samples below, so reordering a record's fields means reordering these too.
inline Artifact sampleArtifact() {
  return Artifact{.id = "art-1",
                  .kind = ArtifactKind::video,
                  .title = "demo/clip",
                  .createdAt = "2024-05-01T09:30:00Z",
                  .contentType = "video/mp4",
                  .size = 1234567,
                  .url = "https://example.test/a",
                  .port = 5173,
                  .expiresAt = "2024-05-02T09:30:00Z",
                  .posterId = "poster-1",
                  .duration = 12.5,
                  .remoteControl = true};
}

// Shared by sampleTask and sampleResult. Its first member is written as diagnosis.kind, which the
// task tests overwrite to get a nested error path.
inline FailureDiagnosis sampleDiagnosis() {
  return FailureDiagnosis{FailureKind::usageLimit, FailureDiagnosis::Folder("somewhere"),
                          "2024-05-01T12:00:00Z"};
}

// Carries a screenshot, so tests can remove it or damage a field inside it.
inline SystemPermissionNotice sampleNotice() {
  return SystemPermissionNotice{"notice-1", "2024-05-01T09:31:00Z", "Allow access?",
                                sampleArtifact()};
}

// Of the two models, the first lists efforts with a default and the second has neither, so one
// round trip covers optionals that are present and absent inside a list. The connectorId is the
// same as in sampleTask.
inline ConnectorInfo sampleConnector() {
  return ConnectorInfo{.kind = ConnectorKind::acp,
                       .connectorId = "my-agent",
                       .displayName = "My agent",
                       .available = true,
                       .enabled = true,
                       .status = ConnectorInfo::Status::degraded,
                       .taskCount = 3,
                       .lastError = "oops",
                       .canStartTask = true,
                       .models =
                           std::vector<ModelOption>{
                               {"gpt-5.1", "GPT", std::vector<std::string>{"low", "high"}, "high"},
                               {"mini", "Mini", std::nullopt, std::nullopt}},
                       .canAutoApprove = false,
                       .canDeleteTasks = true};
}

// The two connectors differ on purpose in how much they fill in: an acp one with its connectorId
// and a codex one without. workspace must stay true, because the snapshot tests turn it to false
// and expect exactly that to be rejected.
inline AgentInfo sampleAgent() {
  return AgentInfo{
      .agentId = "agent-1",
      .name = "Desk",
      .platform = AgentPlatformCase::linux,
      .online = true,
      .lastSeenAt = "2024-05-01T09:30:00Z",
      .appVersion = "1.0.5",
      .connectors = {sampleConnector(), ConnectorInfo{.kind = ConnectorKind::codex,
                                                      .displayName = "Codex",
                                                      .status = ConnectorInfo::Status::ok}},
      .projectsRoot = "/home/u/KestroProjects",
      .worktrees = true,
      .capabilities = HostCapabilities{false, std::nullopt, true, std::nullopt},
      .workspace = true,
      .canRemoveProjects = false,
      .canRestartConnectors = true,
      .canChooseProjectParent = true};
}

// The first question goes through make, the second is built directly with false for multiple
// choice, a value that make would leave out of the JSON. The second also has an empty option list,
// which must still be written because options are required.
inline PendingRequest sampleRequest() {
  return PendingRequest{
      "req-1",
      PendingRequest::Kind::input,
      "Pick one",
      "details",
      "Which?",
      std::vector<PendingQuestion>{PendingQuestion::make("q1", "Colour?", "Colour", true,
                                                         {{"red", "warm"}, {"blue", std::nullopt}}),
                                   PendingQuestion{"q2", "Size?", std::nullopt, false, {}}}};
}

// A task with every field set.
inline TaskRecord sampleTask() {
  // This record has to satisfy the decoding rules, since the rule tests break it one step at a
  // time. Source acp needs a connectorId, and the id follows the same scheme: acp:my-agent:s:1
  // splits into connector my-agent and remainder s:1. The flags set to false are present values,
  // not absent ones.
  return TaskRecord{.id = "acp:my-agent:s:1",
                    .agentId = "agent-1",
                    .source = TaskSource::acp,
                    .title = "Fix the build",
                    .projectPath = "/home/u/app",
                    .projectName = "app",
                    .status = TaskStatus::waitingInput,
                    .lastMessage = "Which colour?",
                    .pendingRequest = sampleRequest(),
                    .origin = TaskOrigin::watch,
                    .controllable = true,
                    .startedAt = "2024-05-01T09:00:00Z",
                    .updatedAt = "2024-05-01T09:30:00Z",
                    .artifacts = std::vector<Artifact>{sampleArtifact()},
                    .outsideProject = false,
                    .worktreePath = "/home/u/.wt/app-1",
                    .systemPermission = sampleNotice(),
                    .connectorId = "my-agent",
                    .model = "gpt-5.1/codex:mini_2",
                    .effort = "x-high",
                    .autoApprove = false,
                    .diagnosis = sampleDiagnosis()};
}

// A task with only its required fields.
inline TaskRecord minimalTask() {
  // The source is codex, so connectorId must stay unset; setting it would make the record
  // undecodable. Its JSON has eleven keys, a number the task tests check, so another field set
  // here changes that count.
  return TaskRecord{.id = "codex:t1",
                    .agentId = "agent-1",
                    .source = TaskSource::codex,
                    .title = "t",
                    .projectPath = "/p",
                    .projectName = "p",
                    .status = TaskStatus::running,
                    .origin = TaskOrigin::desktop,
                    .controllable = false,
                    .startedAt = "2024-05-01T09:00:00Z",
                    .updatedAt = "2024-05-01T09:00:00Z"};
}

inline TaskMessages samplePage() {
  // Belongs to the same task and agent as sampleTask. The first message has both optional lists
  // and the second has neither; tests edit messages[0] and messages[1] by index. The attachment
  // leaves its last value unset, so a partly filled item is covered as well.
  return TaskMessages{
      "acp:my-agent:s:1",
      "agent-1",
      {Message{"m1", Message::Role::user, "hi", "2024-05-01T09:00:00Z",
               std::vector<MessageAttachment>{{"art-2", "image/png", 10, 640, std::nullopt}},
               std::vector<MessageFileRef>{{"/home/u/a.txt", "a.txt", "text/plain", 3, "art-3"}}},
       Message{"m2", Message::Role::tool, "ran", "2024-05-01T09:00:01Z"}},
      true,
      "2024-05-01T09:31:00Z"};
}

inline CommandResult sampleResult() {
  // A failed result with its optional parts filled in. The error text is not ASCII, so round trips
  // also show that UTF-8 text survives.
  return CommandResult{
      "cmd-1",        false,   "失败",           "acp:my-agent:s:1", "2024-05-01T09:32:00Z",
      sampleNotice(), "art-9", sampleDiagnosis()};
}

inline Project sampleProject() {
  // Gives six values. A Project built from the first five leaves autoApprove unset and writes no
  // such key.
  return Project{"agent-1", "/home/u/app", "app", "2024-05-01T09:30:00Z", true, false};
}

} // namespace kestro::fixtures
