#pragma once

// The vocabulary of the Agent Client Protocol as this host reads and writes it: what an agent
// declares in its `initialize` reply, the decoded `session/update` notifications, permission
// requests with their options and the host's answer, session-list entries, the MCP servers the
// host hands to a session, the stop reason of a prompt turn and the hello of a reverse link.
//
// Every reader is lenient and never throws: unknown members are ignored, a member of the wrong
// JSON kind counts as missing, and only a missing key member makes a reader give nothing.
// Builders return JSONValue trees; turning them into lines is the JSON-RPC peer's work.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "platform/Environment.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/TaskRecord.hpp"
#include "util/Error.hpp"
#include "util/WireEnum.hpp"

namespace kestro {
struct AgentToolsInjection;
}

namespace kestro::acp {

namespace AcpProtocol {
// The one protocol version this host speaks; sent in `initialize` and required back.
inline constexpr std::int64_t version = 1;
// The error code with which an agent says the user must sign in first.
inline constexpr std::int64_t authRequiredCode = -32000;
// The error code with which the host answers a permission request nobody answered.
inline constexpr std::int64_t noAnswerCode = -32001;
} // namespace AcpProtocol

// A session the connector cannot use: another program holds it open, or the agent cannot give
// an earlier session back. The message is the user text.
class AcpConnectorError : public Error {
public:
  enum class Reason { sessionBusyElsewhere, transcriptUnavailable };

  AcpConnectorError(Reason reason, std::string message);

  Reason reason() const { return reason_; }
  const std::string &message() const { return ownUserMessage(); }

  // An internal error (-32603) that says the session is held by another program: the text
  // "already owned by an active write handle" in the error's details or its message.
  static bool isSessionLockError(const JSONRPCError &error);

  bool operator==(const AcpConnectorError &other) const {
    return reason_ == other.reason_ && message() == other.message();
  }

private:
  Reason reason_;
};

// Why a prompt turn ended.
enum class AcpStopReason { endTurn, maxTokens, maxTurnRequests, refusal, cancelled };

} // namespace kestro::acp

template <> struct kestro::WireEnumTable<kestro::acp::AcpStopReason> {
  using R = kestro::acp::AcpStopReason;
  static constexpr std::string_view name = "AcpStopReason";
  static constexpr std::array<std::pair<R, std::string_view>, 5> cases{{
      {R::endTurn, "end_turn"},
      {R::maxTokens, "max_tokens"},
      {R::maxTurnRequests, "max_turn_requests"},
      {R::refusal, "refusal"},
      {R::cancelled, "cancelled"},
  }};
};

namespace kestro::acp {

// What an agent declared in its `initialize` reply.
struct AcpCapabilities {
  std::int64_t protocolVersion = 0;
  bool loadSession = false;
  bool images = false;
  bool listSessions = false;
  bool resumeSession = false;
  std::int64_t authMethodCount = 0;

  bool canContinueSessions() const { return loadSession || resumeSession; }

  // Reads the `result` of an `initialize` response; missing or mistyped members give 0 or false.
  static AcpCapabilities fromInitializeResult(const JSONValue &result);

  bool operator==(const AcpCapabilities &) const = default;
};

// One tool call of the agent, as announced or updated.
struct AcpToolCall {
  std::string toolCallId;
  std::optional<std::string> title{};
  std::optional<std::string> kind{};
  std::optional<std::string> status{};
  // The tool's input as text (JSON for anything but a string).
  std::optional<std::string> rawInput{};
  // The text parts of the tool's content, joined by line feeds.
  std::optional<std::string> contentText{};

  // `rawInput` when present, else `contentText`.
  const std::optional<std::string> &detail() const { return rawInput ? rawInput : contentText; }
  // How the phone shows a permission request about this tool.
  PendingRequest::Kind pendingKind() const;
  // The receiver with every field the update carries replaced; the id stays the receiver's.
  AcpToolCall merging(const AcpToolCall &update) const;

  // Nothing unless `toolCallId` is a non-empty string.
  static std::optional<AcpToolCall> fromJSON(const JSONValue &json);

  bool operator==(const AcpToolCall &) const = default;
};

struct AcpImage {
  std::string base64;
  std::string mimeType;

  bool operator==(const AcpImage &) const = default;
};

// The text and images of one message chunk.
struct AcpContent {
  std::string text;
  std::vector<AcpImage> images;

  // Reads one content block: text blocks give their text, image blocks with data and a MIME
  // type one image, anything else nothing.
  static AcpContent fromBlock(const JSONValue *block);

  bool operator==(const AcpContent &) const = default;
};

// One decoded `session/update`.
struct AcpSessionUpdate {
  struct UserMessage {
    AcpContent content;
    bool operator==(const UserMessage &) const = default;
  };
  struct AgentMessage {
    AcpContent content;
    bool operator==(const AgentMessage &) const = default;
  };
  struct ToolCall {
    AcpToolCall call;
    bool operator==(const ToolCall &) const = default;
  };
  struct ToolCallUpdate {
    AcpToolCall call;
    bool operator==(const ToolCallUpdate &) const = default;
  };
  struct SessionInfo {
    std::optional<std::string> title;
    bool operator==(const SessionInfo &) const = default;
  };
  // An update kind the host does not interpret, with its kind word (empty when missing).
  struct Other {
    std::string kind;
    bool operator==(const Other &) const = default;
  };
  // A chunk of the agent's reasoning; its content is not kept.
  struct Thought {
    bool operator==(const Thought &) const = default;
  };

  std::variant<UserMessage, AgentMessage, ToolCall, ToolCallUpdate, SessionInfo, Other, Thought>
      value;

  // Reads the `update` member of a notification; never fails.
  static AcpSessionUpdate fromJSON(const JSONValue &update);

  bool operator==(const AcpSessionUpdate &) const = default;
};

// One choice of a permission request.
struct AcpPermissionOption {
  std::string optionId;
  std::string name;
  // The agent's word; "allow_once", "allow_always", "reject_once" and "reject_always" count.
  std::string kind;

  // Nothing unless `optionId` and `kind` are strings; the name defaults to the id.
  static std::optional<AcpPermissionOption> fromJSON(const JSONValue &json);

  bool operator==(const AcpPermissionOption &) const = default;
};

// The parameters of `session/request_permission`.
struct AcpPermissionRequest {
  // The one question the host may ask the phone: which allow option to take.
  static constexpr std::string_view scopeQuestionId = "scope";

  std::string sessionId;
  AcpToolCall toolCall;
  std::vector<AcpPermissionOption> options;

  // The "allow_once" options, then the "allow_always" ones, later options of an earlier name
  // dropped.
  std::vector<AcpPermissionOption> allowOptions() const;
  // The "scope" question listing the allow options; nothing when there are none.
  std::optional<std::vector<PendingQuestion>> pendingQuestions() const;
  // The option a plain decision takes: the first of kind allow_once, else allow_always (for
  // allow), or reject_once, else reject_always (for deny).
  std::optional<std::string> optionId(Command::Approve::Decision decision) const;
  // With allow and exactly one "scope" answer, the allow option of that name; otherwise as
  // above.
  std::optional<std::string> optionId(Command::Approve::Decision decision,
                                      const std::optional<ApprovalAnswers> &answers) const;

  // Nothing unless `sessionId` is a string and `toolCall` reads; unusable options are skipped.
  static std::optional<AcpPermissionRequest> fromParams(const JSONValue &params);

  bool operator==(const AcpPermissionRequest &) const = default;
};

// The host's answer to a permission request.
struct AcpPermissionOutcome {
  enum class Kind { selected, cancelled, unanswered };

  Kind kind = Kind::cancelled;
  std::string optionId; // for `selected`

  static AcpPermissionOutcome selected(std::string optionId) {
    return {Kind::selected, std::move(optionId)};
  }
  static AcpPermissionOutcome cancelled() { return {Kind::cancelled, {}}; }
  static AcpPermissionOutcome unanswered() { return {Kind::unanswered, {}}; }

  // The `result` of the response: {"outcome":{"outcome":"selected","optionId":…}}, or the
  // cancelled form (for `unanswered` too).
  JSONValue json() const;

  bool operator==(const AcpPermissionOutcome &) const = default;
};

// One entry of an agent's session list.
struct AcpSessionInfo {
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<WallTime> updatedAt;

  // Nothing unless `sessionId` is a non-empty string and `cwd` a string.
  static std::optional<AcpSessionInfo> fromJSON(const JSONValue &json);

  bool operator==(const AcpSessionInfo &) const = default;
};

// An MCP server the host asks the agent to start for a session (over standard streams).
struct AcpMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  Environment env;

  // {"name","command","args","env":[{"name","value"}...]}, the variables sorted by name.
  JSONValue json() const;
  // The host's own task-tools server: the command-line program with "mcp" and the task's
  // tool variables.
  static AcpMcpServer kestro(const AgentToolsInjection &injection);

  bool operator==(const AcpMcpServer &) const = default;
};

// The parameters of a reverse link's "_kestro/hello".
struct AcpHello {
  struct Capabilities {
    bool prompt = false;
    bool cancel = false;
    bool newSession = false;
    bool operator==(const Capabilities &) const = default;
  };

  std::string id;
  std::int64_t version = 0;
  std::optional<std::int64_t> pid;
  Capabilities capabilities;

  // Nothing unless `id` is a string and `version` an integer.
  static std::optional<AcpHello> fromParams(const JSONValue &params);

  bool operator==(const AcpHello &) const = default;
};

} // namespace kestro::acp
