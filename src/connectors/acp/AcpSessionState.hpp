#pragma once

// One ACP session as a connector holds it: the task record the phone sees, a rolling transcript,
// and the bookkeeping of the prompt turn in progress. A plain value: no input or output, no
// clock (every change is given its time as ISO-8601 text), and equality over every field, so
// that the connector can skip publications that change nothing.
//
// Also here: how a connector names its tasks (`AcpTaskIdentity`).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector_kit/agent_tools/TranscriptEntry.hpp"
#include "connectors/acp/AcpMessages.hpp"
#include "protocol/records/TaskMessages.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::acp {

// How one connector turns session ids into task ids: "acp:<connector>:<session>" for agents
// found by discovery, "<kind>:<session>" for a connector of another kind that drives its own
// agent over ACP.
class AcpTaskIdentity {
public:
  static AcpTaskIdentity acp(std::string connectorId) {
    return AcpTaskIdentity(TaskSource::acp, std::move(connectorId));
  }
  static AcpTaskIdentity builtin(TaskSource kind) { return AcpTaskIdentity(kind, std::nullopt); }

  std::string taskId(std::string_view sessionId) const;
  // The session id inside a task id of this identity, or nothing.
  std::optional<std::string> sessionId(std::string_view taskId) const;
  TaskSource source() const { return source_; }
  // The connector id for the `acp` form; nothing for `builtin`.
  const std::optional<std::string> &connectorId() const { return connectorId_; }

  bool operator==(const AcpTaskIdentity &) const = default;

private:
  AcpTaskIdentity(TaskSource source, std::optional<std::string> connectorId)
      : source_(source), connectorId_(std::move(connectorId)) {}

  TaskSource source_;
  std::optional<std::string> connectorId_;
};

// The session's transcript, oldest item first, at most 500 items. Text items are numbered by
// turn and segment ("3-2"); tool items are "tool-<toolCallId>".
class AcpTranscript {
public:
  static constexpr std::size_t maxItems = 500;

  struct Item {
    std::string id;
    Message::Role role = Message::Role::agent;
    std::string text;
    std::vector<AcpImage> images;
    std::string createdAt;

    bool operator==(const Item &) const = default;
  };

  // Appends a chunk: merged into the last item when it has the same role and no new turn is
  // pending, otherwise a new item (a user item or a pending new turn opens the next turn). The
  // first text of a new agent message merged into the last item is set apart by a line break.
  void appendText(Message::Role role, const std::string &text, const std::vector<AcpImage> &images,
                  const std::string &at);
  // The agent's current message has ended.
  void endAgentMessage() { agentMessageEnded_ = true; }
  // Shows a tool call: rewrites the text of its item, or appends one.
  void tool(const AcpToolCall &call, const std::string &at);
  // One transcript entry per item, for the phone.
  std::vector<TranscriptEntry> entries() const;

  const std::vector<Item> &items() const { return items_; }
  int turn() const { return turn_; }
  int segment() const { return segment_; }
  bool pendingNewTurn() const { return pendingNewTurn_; }
  void setPendingNewTurn(bool pending) { pendingNewTurn_ = pending; }
  // The items hold the whole history as the agent replayed it.
  bool isComplete() const { return isComplete_; }
  void setComplete(bool complete) { isComplete_ = complete; }

  bool operator==(const AcpTranscript &) const = default;

private:
  void dropOldest();

  std::vector<Item> items_;
  int turn_ = 0;
  int segment_ = 0;
  bool pendingNewTurn_ = false;
  bool isComplete_ = false;
  bool agentMessageEnded_ = false;
};

struct AcpSessionState {
  TaskRecord record;
  AcpTranscript transcript;
  // A prompt turn of this session is in progress.
  bool running = false;
  // The permission request the agent waits on.
  std::optional<AcpPermissionRequest> pending;
  // The text of the agent's latest message in the current turn: a tool call or a permission
  // request ends a message, and the agent's next text begins the next one.
  std::string turnText;
  bool agentMessageEnded = false;
  // Every tool call seen, with later updates merged in.
  std::map<std::string, AcpToolCall> tools;
  // The title is settled; later prompts no longer replace it.
  bool titleLocked = false;
  bool promptRecordedThisTurn = false;
  // The status to return to when a pending request is cleared outside a turn.
  TaskStatus statusBeforePending = TaskStatus::idle;

  AcpSessionState() = default;
  // The title counts as settled when it is set and is not just the project's name.
  explicit AcpSessionState(TaskRecord record);

  void beginTurn(const std::string &prompt, const std::vector<AcpImage> &images,
                 const std::string &at);
  // One update of the agent; never changes the status, last message or update time.
  void apply(const AcpSessionUpdate &update, const std::string &at);
  // A tool call or a permission request ends the agent's current message.
  void endAgentMessage();
  void setPending(const AcpPermissionRequest &request, const std::string &at);
  void clearPending(const std::string &at);
  void endTurn(std::optional<AcpStopReason> reason, const std::optional<std::string> &error,
               const std::string &at);

  // The text on one line: split at every kind of line break, empty pieces dropped, joined with
  // one blank, horizontal space trimmed from both ends.
  static std::string singleLine(std::string_view text);
  // The title rule: the text on one line, cut to the title limit, and then settled; nothing
  // when that leaves no text.
  void applyTitle(std::string_view source);

  bool operator==(const AcpSessionState &) const = default;
};

} // namespace kestro::acp
