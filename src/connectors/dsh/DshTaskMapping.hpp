#pragma once

// How harness sessions become task records: the facts of a session from a list (the web
// service's or the disk scan's), the live state built from its followed events, and the mapping
// of both, a pending approval or question and the ACP side's record into one `TaskRecord`;
// also the phone's answers turned into the harness's question answers. Plain values, no I/O.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connectors/dsh/DshSessionRecords.hpp"
#include "connectors/dsh/DshSessionScanner.hpp"
#include "connectors/dsh/DshWebClient.hpp"
#include "connectors/dsh/DshWebRecords.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::dsh {

struct DshSessionFacts {
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> title{};
  std::optional<WallTime> createdAt{};
  WallTime updatedAt{};
  bool webRunning = false;
  bool openTurnRecent = false;

  static constexpr std::chrono::seconds openTurnWindow{300};

  // None for blank or subagent sessions, and without a working directory or update time.
  static std::optional<DshSessionFacts> fromWeb(const DshWebSessionSummary &summary);
  static DshSessionFacts fromScanned(const DshSessionSummary &summary, WallTime now,
                                     Duration window = openTurnWindow);

  bool operator==(const DshSessionFacts &) const = default;
};

struct DshToolCall {
  std::string name;
  // The call's raw JSON arguments text.
  std::optional<std::string> arguments{};

  // The "command" member of the arguments, when it is a non-blank string.
  std::optional<std::string> command() const;
  bool operator==(const DshToolCall &) const = default;
};

struct DshLiveState {
  static constexpr std::size_t replyLimit = 500;
  static constexpr std::size_t toolMemory = 64;

  bool running = false;
  std::optional<std::string> lastMessage{};
  std::optional<DshTurnEndReason> turnEnd{};
  std::optional<std::string> title{};
  std::optional<WallTime> updatedAt{};
  std::map<std::string, DshToolCall> tools{};
  // Approval id → call id, for approvals asked and not yet decided.
  std::map<std::string, std::string> approvals{};
  bool repliedThisTurn = false;
  std::vector<std::string> toolOrder{};

  // Applies one followed event; gives the call id of an approval the event decided.
  std::optional<std::string> apply(const DshSessionEvent &event);
  bool operator==(const DshLiveState &) const = default;

private:
  void touch(const std::optional<WallTime> &time);
};

struct DshPendingMapping {
  TaskStatus status = TaskStatus::waitingApproval;
  PendingRequest request;
  bool operator==(const DshPendingMapping &) const = default;
};

namespace DshTaskMapping {

inline constexpr std::chrono::seconds finishedAge{86400};
inline constexpr std::chrono::seconds listingWindow{604800};

TaskRecord record(const DshSessionFacts &facts, const std::optional<DshLiveState> &live,
                  const std::optional<DshWaterfall> &pending, const std::optional<TaskRecord> &acp,
                  bool controllable, WallTime now);
// The `dsh` task list: the sessions of the last seven days merged with the ACP side's records,
// newest first.
std::vector<TaskRecord> merged(const std::vector<DshSessionFacts> &base,
                               const std::vector<TaskRecord> &acp,
                               const std::map<std::string, DshLiveState> &live, bool controllable,
                               WallTime now);
std::optional<DshPendingMapping> pendingRequest(const DshWaterfall &waterfall,
                                                const std::optional<DshLiveState> &live);
std::optional<std::vector<PendingQuestion>>
pendingQuestions(const std::vector<DshQuestion> &questions);
std::string plainText(const std::vector<PendingQuestion> &questions);
std::vector<DshQuestionAnswer> answers(const std::vector<DshQuestion> &questions,
                                       const std::map<std::string, std::vector<std::string>> &from);
std::vector<DshQuestionAnswer> answers(const std::vector<DshQuestion> &questions,
                                       const std::string &text);
std::vector<DshQuestionAnswer> skipped(const std::vector<DshQuestion> &questions);
bool isCommandTool(const std::optional<std::string> &name);
bool isPlaceholderTitle(const TaskRecord &record);
TaskStatus aged(TaskStatus status, WallTime updated, WallTime now);
// An ISO-8601 date-time without fractional seconds ("Z" or a numeric offset).
std::optional<WallTime> date(std::string_view text);
// "dsh:" and the session id.
std::string taskId(std::string_view sessionId);
// The session id of a "dsh:" task id with something after the prefix.
std::optional<std::string> sessionId(std::string_view taskId);

} // namespace DshTaskMapping

} // namespace kestro::dsh
