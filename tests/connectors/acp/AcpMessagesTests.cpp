/*
 * Checks how ACP messages are turned into typed values and back, with no agent, process or clock
 * involved. Most tests parse a literal JSON text, pass it to a decoder and compare the whole
 * result, often from a table of cases. They pin down two kinds of strictness: a missing or
 * mistyped optional field falls back to a default, while a missing identifying field makes the
 * decoder return nothing. Messages that are sent out are compared as exact text, so key order and
 * empty fields count too.
 */
#include <gtest/gtest.h>

#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connectors/acp/AcpMessages.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::acp {
namespace {

using Decision = Command::Approve::Decision;
using U = AcpSessionUpdate;

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

TEST(AcpMessages, SessionUpdatesDecodeLenientlyAndNeverFail) {
  // Every input gives some update. Without a readable type the result is Other with an empty name;
  // an unhandled type, or a tool call without a usable id, is Other with its type's name. Chunks
  // whose content is unusable, such as an image without a MIME type or an array in place of one
  // block, keep their kind and come out empty. A numeric title counts as absent.
  const struct {
    std::string_view update;
    AcpSessionUpdate expected;
  } cases[] = {
      {R"({})", {U::Other{""}}},
      {R"({"sessionUpdate":3})", {U::Other{""}}},
      {R"({"sessionUpdate":"plan","entries":[]})", {U::Other{"plan"}}},
      {R"({"sessionUpdate":"tool_call","toolCallId":""})", {U::Other{"tool_call"}}},
      {R"({"sessionUpdate":"tool_call_update"})", {U::Other{"tool_call_update"}}},
      {R"({"sessionUpdate":"agent_message_chunk",
           "content":{"type":"image","data":"AAAA","mimeType":"image/png"}})",
       {U::AgentMessage{{"", {AcpImage{"AAAA", "image/png"}}}}}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA"}})",
       {U::AgentMessage{{"", {}}}}},
      {R"({"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"a"}]})",
       {U::AgentMessage{{"", {}}}}},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text"}})",
       {U::UserMessage{{"", {}}}}},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"},
           "messageId":"m1"})",
       {U::UserMessage{{"hi", {}}}}},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
       {U::Thought{}}},
      {R"({"sessionUpdate":"session_info_update","title":null})", {U::SessionInfo{}}},
      {R"({"sessionUpdate":"session_info_update","title":"Fix it"})", {U::SessionInfo{"Fix it"}}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":7,"kind":"read"})",
       {U::ToolCall{AcpToolCall{"t1", std::nullopt, "read", {}, {}, {}}}}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(AcpSessionUpdate::fromJSON(json(c.update)), c.expected) << c.update;
  }
}

TEST(AcpMessages, AToolCallKeepsItsInputAsOneSortedLineAndJoinsItsTextContent) {
  // Input keys are sorted, so n comes before path whatever the agent sent. Text is collected both
  // from wrapped content blocks and from items with a bare text field; the diff has none and
  // leaves no blank line, giving "a" and "b" on two lines.
  auto call = AcpToolCall::fromJSON(json(R"({"toolCallId":"t","rawInput":{"path":"a/b","n":1},
      "content":[{"type":"content","content":{"type":"text","text":"a"}},
                 {"type":"diff","path":"x"},{"text":"b"}]})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->rawInput, R"({"n":1,"path":"a/b"})");
  EXPECT_EQ(call->contentText, "a\nb");
  EXPECT_EQ(call->detail(), call->rawInput);

  // A null input and an empty content list both mean absent, not the text "null" or an empty
  // string.
  auto plain = AcpToolCall::fromJSON(json(R"({"toolCallId":"t","rawInput":null,"content":[],
      "kind":"execute"})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->rawInput);
  EXPECT_FALSE(plain->contentText);
  EXPECT_EQ(plain->pendingKind(), PendingRequest::Kind::command);

  auto texts = AcpToolCall::fromJSON(json(R"({"toolCallId":"t","rawInput":"ls -la",
      "content":[{"text":"out"}],"kind":"move"})"));
  // Input that is already a string is kept as it is, without JSON quotes.
  EXPECT_EQ(texts->rawInput, "ls -la");
  EXPECT_EQ(texts->pendingKind(), PendingRequest::Kind::fileChange);
  EXPECT_FALSE(AcpToolCall::fromJSON(json(R"({"toolCallId":5})")));

  // An update changes the fields it carries and can clear none.
  AcpToolCall known{"t", "Title", "edit", "pending", "{}", "text"};
  // The id in the update is ignored and the known one stays. Only status is set in the update, so
  // it alone changes from pending to completed.
  AcpToolCall merged = known.merging(AcpToolCall{"other", {}, {}, "completed", {}, {}});
  EXPECT_EQ(merged, (AcpToolCall{"t", "Title", "edit", "completed", "{}", "text"}));
  // With no kind to go by, the request is shown as a plain permission.
  EXPECT_EQ(AcpToolCall{"t"}.pendingKind(), PendingRequest::Kind::permission);
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
// failed parse the caller gets an empty request, so the test goes on to report its own failures.
AcpPermissionRequest requestWith(std::string_view options) {
  auto request = AcpPermissionRequest::fromParams(json(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c"},"options":)" + std::string(options) + "}"));
  EXPECT_TRUE(request);
  return request.value_or(AcpPermissionRequest{});
}

TEST(AcpMessages, PermissionOptionsAreChosenByKindOrByTheScopeAnswer) {
  // The agent lists "Always" first, but the one-time option must be offered first. "Odd" has an
  // unknown kind: it is kept among the options yet never offered as a way to allow. "Broken" has
  // no id to answer with and is dropped, which leaves four.
  auto request = requestWith(R"([{"optionId":"a","name":"Always","kind":"allow_always"},
      {"optionId":"o","name":"Once","kind":"allow_once"},
      {"optionId":"n","name":"No","kind":"reject_once"},
      {"optionId":"x","name":"Odd","kind":"maybe"},
      {"name":"Broken","kind":"allow_once"}])");
  EXPECT_EQ(request.options.size(), 4u) << "an option without an id is skipped";
  std::vector<std::string> allowNames;
  for (const auto &option : request.allowOptions()) {
    allowNames.push_back(option.name);
  }
  EXPECT_EQ(allowNames, (std::vector<std::string>{"Once", "Always"}));
  auto questions = request.pendingQuestions();
  ASSERT_TRUE(questions);
  // The question's id, "scope", is the key under which the chosen option name comes back in the
  // answers below.
  EXPECT_EQ(*questions,
            (std::vector<PendingQuestion>{{"scope",
                                           "允许范围",
                                           std::nullopt,
                                           std::nullopt,
                                           {{"Once", std::nullopt}, {"Always", std::nullopt}}}}));

  // The lasting permission "a" is picked only when "Always" is the single answer to the scope
  // question. No answer, two answers, an unknown name or an answer to another question all give
  // the one-time "o". A denial ignores the scope.
  const struct {
    Decision decision;
    std::optional<ApprovalAnswers> answers;
    std::optional<std::string> expected;
  } cases[] = {
      {Decision::allow, std::nullopt, "o"},
      {Decision::deny, std::nullopt, "n"},
      {Decision::allow, ApprovalAnswers{{"scope", {"Always"}}}, "a"},
      {Decision::allow, ApprovalAnswers{{"scope", {"Always", "Once"}}}, "o"},
      {Decision::allow, ApprovalAnswers{{"scope", {"Never"}}}, "o"},
      {Decision::allow, ApprovalAnswers{{"other", {"Always"}}}, "o"},
      {Decision::deny, ApprovalAnswers{{"scope", {"Always"}}}, "n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(request.optionId(c.decision, c.answers), c.expected);
  }

  auto rejectOnly = requestWith(R"([{"optionId":"r","kind":"reject_always"}])");
  EXPECT_EQ(rejectOnly.options.front().name, "r") << "the name defaults to the id";
  // With nothing that allows, there is no id to send and no scope to ask about. A denial still
  // works, using reject_always when no one-time rejection is offered.
  EXPECT_FALSE(rejectOnly.optionId(Decision::allow));
  EXPECT_FALSE(rejectOnly.pendingQuestions());
  EXPECT_EQ(rejectOnly.optionId(Decision::deny), "r");

  // Answers come back by name, so two options called "Yes" could not be told apart. One is kept,
  // and it is the one-time option although it was listed second.
  auto sameName = requestWith(R"([{"optionId":"1","name":"Yes","kind":"allow_always"},
      {"optionId":"2","name":"Yes","kind":"allow_once"}])");
  ASSERT_EQ(sameName.allowOptions().size(), 1u);
  EXPECT_EQ(sameName.allowOptions().front().optionId, "2");

  EXPECT_FALSE(AcpPermissionRequest::fromParams(json(R"({"toolCall":{"toolCallId":"c"}})")));
  EXPECT_FALSE(AcpPermissionRequest::fromParams(json(R"({"sessionId":"s","toolCall":{}})")));
  // The session id must be present but may be empty, and options of the wrong type do not
  // invalidate the request.
  EXPECT_TRUE(AcpPermissionRequest::fromParams(
      json(R"({"sessionId":"","toolCall":{"toolCallId":"c"},"options":"none"})")));
}

TEST(AcpMessages, PermissionOutcomesHaveTheirWireForm) {
  EXPECT_EQ(AcpPermissionOutcome::selected("o").json().acpLineOrThrow(),
            R"({"outcome":{"optionId":"o","outcome":"selected"}})");
  EXPECT_EQ(AcpPermissionOutcome::cancelled().json().acpLineOrThrow(),
            R"({"outcome":{"outcome":"cancelled"}})");
  // An unanswered request has no wire form of its own; the agent sees it as cancelled.
  EXPECT_EQ(AcpPermissionOutcome::unanswered().json(), AcpPermissionOutcome::cancelled().json());
}

TEST(AcpMessages, CapabilitiesReadWhatTheAgentDeclared) {
  // A session capability counts when it is an object, even an empty one, and not when it is null.
  // Flags must be a real true, so "yes" and 1 leave them off. A version of 1.0 reads as 1 and a
  // missing one as 0. The last number counts the authentication entries whatever they contain, so
  // [1,2] gives 2.
  const struct {
    std::string_view result;
    AcpCapabilities expected;
  } cases[] = {
      {R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"list":{}}}})",
       {1, false, false, true, false, 0}},
      {R"({"protocolVersion":1.0,"agentCapabilities":{"sessionCapabilities":{"resume":null},
           "promptCapabilities":{"image":"yes"},"loadSession":1}})",
       {1, false, false, false, false, 0}},
      {R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,
           "promptCapabilities":{"image":true},"sessionCapabilities":{"list":{},"resume":{},
           "close":{},"fork":{}}},"authMethods":[{"id":"a"}],"agentInfo":{}})",
       {1, true, true, true, true, 1}},
      {R"({"agentCapabilities":"none","authMethods":[1,2]})", {0, false, false, false, false, 2}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(AcpCapabilities::fromInitializeResult(json(c.result)), c.expected) << c.result;
  }
  // Loading and resuming are two separate ways to continue a session; either one is enough.
  EXPECT_TRUE((AcpCapabilities{1, true, false, false, false, 0}).canContinueSessions());
  EXPECT_TRUE((AcpCapabilities{1, false, false, false, true, 0}).canContinueSessions());
}

TEST(AcpMessages, SessionListEntriesNeedAnIdAndAFolder) {
  // The folder must be present, but an empty string is accepted.
  auto entry = AcpSessionInfo::fromJSON(
      json(R"({"sessionId":"s","cwd":"","title":"T","updatedAt":"2025-03-01T08:15:30.250Z"})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->cwd, "");
  ASSERT_TRUE(entry->updatedAt);
  // Formatting drops the fraction, so 30.250 s is printed as 30 s.
  EXPECT_EQ(ProtocolJSON::timestamp(*entry->updatedAt), "2025-03-01T08:15:30Z");
  auto offset = AcpSessionInfo::fromJSON(
      json(R"({"sessionId":"s","cwd":"/p","updatedAt":"2025-03-01T08:15:30+08:00"})"));
  // The offset is applied: 08:15:30 at +08:00 is 00:15:30 UTC.
  EXPECT_EQ(ProtocolJSON::timestamp(*offset->updatedAt), "2025-03-01T00:15:30Z");
  // A space in place of the T makes the time unreadable. That costs the entry only its time, not
  // its place in the list.
  auto loose = AcpSessionInfo::fromJSON(
      json(R"({"sessionId":"s","cwd":"/p","updatedAt":"2025-03-01 08:15:30"})"));
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->updatedAt);
  EXPECT_FALSE(AcpSessionInfo::fromJSON(json(R"({"sessionId":"s"})")));
  // Unlike in a permission request, an empty session id is refused here.
  EXPECT_FALSE(AcpSessionInfo::fromJSON(json(R"({"sessionId":"","cwd":"/p"})")));
}

TEST(AcpMessages, TheToolsServerEntryCarriesTheTaskVariablesSortedByName) {
  // The executable path appears twice in the result, as the command to run and as a variable for
  // the tools themselves.
  AgentToolsInjection injection{{"/opt/kestro/kestro", "http://127.0.0.1:7/tools", {}}, "tok"};
  EXPECT_EQ(AcpMcpServer::kestro(injection).json().acpLineOrThrow(),
            R"({"args":["mcp"],"command":"/opt/kestro/kestro","env":[)"
            R"({"name":"KESTRO_CLI","value":"/opt/kestro/kestro"},)"
            R"({"name":"KESTRO_TASK_TOKEN","value":"tok"},)"
            R"({"name":"KESTRO_TOOLS_URL","value":"http://127.0.0.1:7/tools"}],"name":"kestro"})");
  const AcpMcpServer bare{"x", "y", {}, {}};
  // Empty lists are still written out, not left out of the entry.
  EXPECT_EQ(bare.json().acpLineOrThrow(), R"({"args":[],"command":"y","env":[],"name":"x"})");
}

TEST(AcpMessages, HellosAndSessionLocksAreRecognised) {
  auto hello = AcpHello::fromParams(json(R"({"id":"a","version":1})"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (AcpHello{"a", 1, std::nullopt, {}}));
  const AcpHello full{"", 1, 42, {true, false, false}};
  // The hello id may be empty, but id and version must both be present and the version must be a
  // number. A capability given as 1 instead of true stays off.
  EXPECT_EQ(AcpHello::fromParams(json(R"({"id":"","version":1,"pid":42,
      "capabilities":{"prompt":true,"newSession":1}})")),
            full);
  EXPECT_FALSE(AcpHello::fromParams(json(R"({"id":"a"})")));
  EXPECT_FALSE(AcpHello::fromParams(json(R"({"version":1})")));
  EXPECT_FALSE(AcpHello::fromParams(json(R"({"id":"a","version":"1"})")));

  // Text is placed around the telling phrase because the check has to find it inside a longer
  // message.
  const std::string lock = "the session is already owned by an active write handle, sorry";
  // The code must be -32603, JSON-RPC's internal error; the same text under -32000 is not a lock.
  // The phrase may be in the details field, in data that is a plain string, or in the message
  // itself, and its letter case must match, as the last row shows.
  const struct {
    JSONRPCError error;
    bool expected;
  } cases[] = {
      {JSONRPCError(-32603, "Internal error", JSONValue::object({{"details", lock}})), true},
      {JSONRPCError(-32000, "Internal error", JSONValue::object({{"details", lock}})), false},
      {JSONRPCError(-32603, lock), true},
      {JSONRPCError(-32603, "Internal error", JSONValue(lock)), true},
      {JSONRPCError(-32603, "Internal error: Already Owned By An Active Write Handle"), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(AcpConnectorError::isSessionLockError(c.error), c.expected) << c.error.message();
  }
}

} // namespace
} // namespace kestro::acp
