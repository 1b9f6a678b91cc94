/*
 * Checks how messages from the Codex app-server become typed values: notifications, the items
 * inside them, requests that wait for an answer, and the errors shown to the user. The common rule
 * is leniency with a fallback. A notification whose needed fields are missing or mistyped is kept
 * as Other with its params, and a request method that is not known keeps its raw name. The derived
 * values, such as the task status a notification leads to or the kind of pending request, are
 * checked beside the parsed ones, so a change in parsing shows up in both.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "connectors/codex/CodexAppServerError.hpp"
#include "connectors/codex/CodexNotification.hpp"
#include "connectors/codex/CodexServerRequest.hpp"

namespace kestro::codex {
namespace {

using N = CodexNotification;

// Raw strings keep the JSON in the tables readable; parsing happens when a case is built or run.
JSONValue json(const char *text) { return JSONValue::parse(text); }

// Dereferences the result without a check, so the text must be an item that fromJSON accepts, with
// a string as its type.
CodexItem item(const char *text) { return *CodexItem::fromJSON(json(text)); }

// What counts as needed differs by method. A turn/started without its turn still parses, with an
// empty turn id, but an agent message delta whose delta is a number falls back to Other.
TEST(CodexNotification, ReadsEachKnownShapeAndFallsBackToOther) {
  // The error info of a failed turn is reduced to one name. A string is taken as it is, an object
  // with a single key gives that key, so {"usageLimitExceeded":{...}} reads as usageLimitExceeded,
  // and an object with two keys gives nullopt because no single name can be chosen.
  const struct {
    const char *method;
    const char *params;
    N expected;
    // The task status this notification leads to; nullopt means that it gives no new status, as
    // for message deltas and items. For turn/completed it follows the turn's own status, so
    // inProgress there still gives running.
    std::optional<TaskStatus> transition;
  } cases[] = {
      {"thread/started", R"({"thread":{"id":"t1","cwd":"/p"}})",
       N{N::ThreadStarted{"t1", json(R"({"id":"t1","cwd":"/p"})")}}, std::nullopt},
      {"thread/started", R"({"thread":{"id":7}})",
       N{N::Other{"thread/started", json(R"({"thread":{"id":7}})")}}, std::nullopt},
      {"thread/started", R"({})", N{N::Other{"thread/started", json("{}")}}, std::nullopt},
      {"thread/status/changed", R"({"threadId":"t","status":{"type":"active","activeFlags":[]}})",
       N{N::ThreadStatusChanged{"t", CodexThreadStatus(CodexThreadState::active)}},
       TaskStatus::running},
      {"thread/status/changed", R"({"threadId":"t","status":{"type":"idle"}})",
       N{N::ThreadStatusChanged{"t", CodexThreadStatus(CodexThreadState::idle)}}, TaskStatus::idle},
      {"thread/status/changed", R"({"threadId":"t","status":{"type":"systemError"}})",
       N{N::ThreadStatusChanged{"t", CodexThreadStatus(CodexThreadState::systemError)}},
       TaskStatus::failed},
      {"thread/status/changed", R"({"threadId":"t","status":{"type":"notLoaded"}})",
       N{N::ThreadStatusChanged{"t", CodexThreadStatus(CodexThreadState::notLoaded)}},
       std::nullopt},
      // A plain string is not the status object: unknown with the empty text.
      {"thread/status/changed", R"({"threadId":"t","status":"idle"})",
       N{N::ThreadStatusChanged{"t", CodexThreadStatus(std::string())}}, std::nullopt},
      {"turn/started", R"({"threadId":"t","turn":{"id":"u","status":"inProgress","items":[]}})",
       N{N::TurnStarted{"t", "u"}}, TaskStatus::running},
      {"turn/started", R"({"threadId":"t"})", N{N::TurnStarted{"t", ""}}, TaskStatus::running},
      {"turn/completed",
       R"({"threadId":"t","turn":{"id":"u","status":"failed","error":{"message":"limit","codexErrorInfo":{"usageLimitExceeded":{"resetsAt":1}}}}})",
       N{N::TurnCompleted{"t", "u", CodexTurnStatus(CodexTurnState::failed), "limit",
                          "usageLimitExceeded"}},
       TaskStatus::failed},
      {"turn/completed",
       R"({"threadId":"t","turn":{"id":"u","status":"failed","error":{"message":"m","codexErrorInfo":"unauthorized"}}})",
       N{N::TurnCompleted{"t", "u", CodexTurnStatus(CodexTurnState::failed), "m", "unauthorized"}},
       TaskStatus::failed},
      {"turn/completed",
       R"({"threadId":"t","turn":{"id":"u","status":"failed","error":{"message":"m","codexErrorInfo":{"a":1,"b":2}}}})",
       N{N::TurnCompleted{"t", "u", CodexTurnStatus(CodexTurnState::failed), "m", std::nullopt}},
       TaskStatus::failed},
      {"turn/completed",
       R"({"threadId":"t","turn":{"id":"u","status":"interrupted","error":"stop"}})",
       N{N::TurnCompleted{"t", "u", CodexTurnStatus(CodexTurnState::interrupted), "stop",
                          std::nullopt}},
       TaskStatus::interrupted},
      {"turn/completed", R"({"threadId":"t","turn":{"id":"u","status":"completed","error":null}})",
       N{N::TurnCompleted{"t", "u", CodexTurnStatus(CodexTurnState::completed), std::nullopt,
                          std::nullopt}},
       TaskStatus::completed},
      {"turn/completed", R"({"threadId":"t","turn":{"id":"u","status":"inProgress"}})",
       N{N::TurnCompleted{"t", "u", CodexTurnStatus(CodexTurnState::inProgress), std::nullopt,
                          std::nullopt}},
       TaskStatus::running},
      {"turn/completed", R"({"threadId":"t"})",
       N{N::TurnCompleted{"t", "", CodexTurnStatus(std::string()), std::nullopt, std::nullopt}},
       std::nullopt},
      {"item/agentMessage/delta", R"({"threadId":"t","turnId":"u","itemId":"i","delta":"Hi"})",
       N{N::AgentMessageDelta{"t", "i", "Hi"}}, std::nullopt},
      {"item/agentMessage/delta", R"({"threadId":"t","delta":"Hi"})",
       N{N::AgentMessageDelta{"t", "", "Hi"}}, std::nullopt},
      {"item/agentMessage/delta", R"({"threadId":"t","delta":3})",
       N{N::Other{"item/agentMessage/delta", json(R"({"threadId":"t","delta":3})")}}, std::nullopt},
      {"item/started",
       R"({"threadId":"t","turnId":"u","item":{"id":"i","type":"agentMessage","text":"x"}})",
       N{N::ItemStarted{"t", "u", item(R"({"id":"i","type":"agentMessage","text":"x"})")}},
       std::nullopt},
      {"item/completed",
       R"({"threadId":"t","item":{"id":"i","type":"commandExecution","command":"ls"}})",
       N{N::ItemCompleted{"t", std::nullopt,
                          item(R"({"id":"i","type":"commandExecution","command":"ls"})")}},
       std::nullopt},
      {"item/started", R"({"threadId":"t","item":{"id":"i"}})",
       N{N::Other{"item/started", json(R"({"threadId":"t","item":{"id":"i"}})")}}, std::nullopt},
      {"error", R"({"message":"flat"})", N{N::ServerError{"flat"}}, std::nullopt},
      // The app-server's own shape carries the text inside its error object.
      {"error",
       R"({"error":{"message":"boom","codexErrorInfo":null},"threadId":"t","turnId":"u","willRetry":false})",
       N{N::ServerError{"boom"}}, std::nullopt},
      {"error", R"({"error":{"message":7}})", N{N::ServerError{"app-server 报错"}}, std::nullopt},
      {"serverRequest/resolved", R"({"threadId":"t","requestId":3})",
       N{N::Other{"serverRequest/resolved", json(R"({"threadId":"t","requestId":3})")}},
       std::nullopt},
  };
  for (const auto &c : cases) {
    N got = N::make(c.method, json(c.params));
    EXPECT_EQ(got, c.expected) << c.method << " " << c.params;
    // The method name must come back unchanged from the typed cases as well as from Other.
    EXPECT_EQ(got.method(), c.method);
    EXPECT_EQ(got.statusTransition(), c.transition) << c.method << " " << c.params;
  }
}

TEST(CodexNotification, NamesTheThreadOfEveryCaseThatHasOne) {
  EXPECT_EQ(N::make("turn/started", json(R"({"threadId":"t"})")).threadId(), "t");
  // A server error has no thread, even when its params name one; only the text is kept.
  EXPECT_EQ(N::make("error", json(R"({"threadId":"t","message":"m"})")).threadId(), std::nullopt);
  // This method has no case of its own, so the id is read from the params kept in Other. It must
  // be a string: the number 1 in the next check gives nullopt.
  EXPECT_EQ(N::make("thread/deleted", json(R"({"threadId":"t"})")).threadId(), "t");
  EXPECT_EQ(N::make("thread/deleted", json(R"({"threadId":1})")).threadId(), std::nullopt);
}

TEST(CodexItem, ReadsFileChangesInBothKindShapes) {
  // The kind may be a plain string or an object with a type. Seven entries go in and five come
  // out: the one without a path and the bare string "g" are dropped. A missing kind, or a kind
  // object without a type, reads as update, as for b and f.
  CodexItem parsed = item(R"({"id":"i","type":"fileChange","status":"completed","changes":[
      {"path":"a","kind":"add"},
      {"kind":"add"},
      {"path":"b"},
      {"path":"c","kind":{"type":"delete"},"diff":"-x"},
      {"path":"d","kind":{"type":"update","move_path":"e"},"diff":"@@"},
      {"path":"f","kind":{"move_path":null}},
      "g"]})");
  const std::vector<CodexFileChange> expected{
      {"a", "add", ""},      {"b", "update", ""}, {"c", "delete", "-x"},
      {"d", "update", "@@"}, {"f", "update", ""},
  };
  EXPECT_EQ(parsed.changes, expected);
  EXPECT_EQ(parsed.text, std::nullopt);
  // Fields without a member of their own stay reachable through raw, here the status.
  EXPECT_EQ(*parsed.raw["status"], JSONValue("completed"));
  EXPECT_FALSE(CodexItem::fromJSON(json(R"({"id":"i","type":5})")));
  // Changes that are not an array count as none; the item itself is still accepted.
  EXPECT_TRUE(item(R"({"id":"i","type":"x","changes":{}})").changes.empty());
}

// Methods are matched exactly, case included: requestUserInput is known, but RequestUserInput is
// other. User input also shows that the two derived answers differ, since it is a pending request
// and yet not an approval.
TEST(CodexServerRequest, ClassifiesMethodsAndReadsStringIds) {
  using Case = CodexServerRequestCase;
  const struct {
    const char *method;
    Case kind;
    bool approval;
    std::optional<PendingRequest::Kind> pending;
  } cases[] = {
      {"item/commandExecution/requestApproval", Case::commandExecution, true,
       PendingRequest::Kind::command},
      {"item/fileChange/requestApproval", Case::fileChange, true, PendingRequest::Kind::fileChange},
      {"item/permissions/requestApproval", Case::permissions, true,
       PendingRequest::Kind::permission},
      {"item/tool/requestUserInput", Case::userInput, false, PendingRequest::Kind::input},
      {"item/tool/RequestUserInput", Case::other, false, std::nullopt},
      {"mcpServer/elicitation/request", Case::other, false, std::nullopt},
  };
  for (const auto &c : cases) {
    auto kind = CodexServerRequest::kindOf(c.method);
    EXPECT_EQ(kind.value(), c.kind) << c.method;
    // The raw name is kept for known and unknown methods alike, so an other request can still be
    // named.
    EXPECT_EQ(kind.rawValue(), c.method);
    EXPECT_EQ(CodexServerRequest::isApproval(kind), c.approval) << c.method;
    EXPECT_EQ(CodexServerRequest::pendingRequestKind(kind), c.pending) << c.method;
  }

  // The three ids are read independently: a threadId of 3 is not a string and gives nullopt, while
  // turnId and itemId are still read.
  CodexServerRequest request(CodexRequestId::number(9), "item/fileChange/requestApproval",
                             json(R"({"threadId":3,"turnId":"u","itemId":"i"})"));
  EXPECT_EQ(request.key(), "#9");
  EXPECT_EQ(request.threadId, std::nullopt);
  EXPECT_EQ(request.turnId, "u");
  EXPECT_EQ(request.itemId, "i");
  // The same digit as a text id gives another key than number 9 above, so the two requests cannot
  // be confused.
  EXPECT_EQ(CodexServerRequest(CodexRequestId::text("9"), "m", JSONValue()).key(), "$9");
}

TEST(CodexAppServerError, BuildsItsTextsAndComparesEveryField) {
  EXPECT_EQ(CodexAppServerError::timedOut("turn/start", 60).message(),
            "Codex turn/start 等了 60 秒没有应答");
  // Seconds are cut to a whole number, not rounded: 2.9 shows as 2.
  EXPECT_EQ(CodexAppServerError::timedOut("turn/start", 2.9).message(),
            "Codex turn/start 等了 2 秒没有应答");
  EXPECT_EQ(CodexAppServerError::processExited("thread/resume").message(),
            "Codex app-server 在 thread/resume 应答前退出了");

  using Kind = CodexAppServerError::Reason::Kind;
  // Built without a diagnosis, so both accessors report none, one as nullopt and the other as a
  // null pointer, and the user sees the plain message.
  CodexAppServerError transport(Kind::transport, "x");
  EXPECT_EQ(transport.failureDiagnosis(), std::nullopt);
  EXPECT_EQ(transport.diagnosis(), nullptr);
  EXPECT_EQ(describeForUser(std::make_exception_ptr(transport)), "x");

  const FailureDiagnosis missing{FailureKind::agentNotInstalled};
  CodexAppServerError launch(Kind::launchFailed, "m", missing);
  // Stops here on null, because the next line dereferences the pointer. The lookup goes through an
  // exception_ptr, so the diagnosis must be found without the caller naming the error's type.
  ASSERT_NE(diagnosisOf(std::make_exception_ptr(launch)), nullptr);
  // The pointer is used within the same expression that holds the temporary exception_ptr, so
  // nothing relies on it staying valid afterwards.
  EXPECT_EQ(*diagnosisOf(std::make_exception_ptr(launch)), missing);

  using Reason = CodexAppServerError::Reason;
  // Each inequality below changes a single field, so leaving one out of the comparison fails its
  // own line: first the server code, then the diagnosis, then the message.
  EXPECT_EQ(CodexAppServerError(Reason::server(1), "m"),
            CodexAppServerError(Reason::server(1), "m"));
  EXPECT_NE(CodexAppServerError(Reason::server(1), "m"),
            CodexAppServerError(Reason::server(2), "m"));
  // Kind and message equal those of launch; only the diagnosis is absent.
  EXPECT_NE(CodexAppServerError(Kind::launchFailed, "m"), launch);
  EXPECT_NE(CodexAppServerError(Kind::transport, "m"), CodexAppServerError(Kind::transport, "n"));
}

} // namespace
} // namespace kestro::codex
