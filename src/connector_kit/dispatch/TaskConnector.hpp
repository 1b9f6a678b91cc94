#pragma once

// The one interface every agent family is driven through. The command dispatcher knows nothing
// of Claude Code, Codex or ACP: it reads the kind from a phone task id, picks the connector
// registered for that kind and calls one of these operations.
//
// Task ids: the kind's raw name, ":" and the agent's own id, nothing escaped ("claude:<session>",
// "acp:<agent>:<session>"); `parseTaskSource` takes the kind back.
//
// Every operation is a coroutine, called on the main context; an implementation is a serialised
// object that runs one operation at a time. A failing operation throws, normally a
// `ConnectorError` or another `kestro::Error` with a diagnosis: `Error::diagnosis()` is how any
// error offers a classified failure, and the dispatcher copies it into the command result.
//
// Each operation takes one request record, so a field added for one agent family reaches the
// connectors that read it without touching the others.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/dispatch/services/AttachmentReceiving.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

// The phone's answers to an agent's questions: one list of chosen answers per question key.
using ApprovalAnswers = std::map<std::string, std::vector<std::string>>;

// The model and reasoning effort chosen on the phone, copied unchanged from the command.
struct ModelSelection {
  std::optional<std::string> model{};
  std::optional<std::string> effort{};

  // Neither is present (an empty text counts as present).
  bool isEmpty() const { return !model && !effort; }

  static ModelSelection from(const Command::StartTask &payload) {
    return {payload.model, payload.effort};
  }
  static ModelSelection from(const Command::FollowUp &payload) {
    return {payload.model, payload.effort};
  }

  bool operator==(const ModelSelection &) const = default;
};

// What `start`, `followUp`, `approve` and `interrupt` report.
struct ConnectorOutcome {
  // The phone task id of the task created or acted on.
  std::string taskId{};
  // The connector still drives the task live after the call (a turn it started still runs).
  bool retainsLiveOwnership = false;
  // The agent process serving the task is a child of this program, not of an outside host.
  bool runsUnderKestro = false;

  bool operator==(const ConnectorOutcome &) const = default;
};

// Told the phone task id of a new task once the agent has made it, and awaited: a connector
// whose agent takes the prompt after making the task reports before it hands the prompt over,
// so that a start cut short by a crash is still known by the task it made. Once the prompt has
// been handed to the agent, the connector says so (`promptSent`): a start cut before that is
// answered as not done, one cut after it with its task.
class TaskMadeReport {
public:
  using Function = std::function<Awaitable<void>(std::string taskId)>;

  TaskMadeReport() = default;
  explicit TaskMadeReport(Function made, Function sent = {})
      : function_(std::move(made)), sent_(std::move(sent)) {}

  // Nothing without a function.
  Awaitable<void> operator()(std::string taskId) const;
  Awaitable<void> promptSent(std::string taskId) const;

  // Where a report goes is no part of what a request asks.
  bool operator==(const TaskMadeReport &) const { return true; }

private:
  Function function_;
  Function sent_;
};

// A new task: the prompt for an agent started in `projectPath`.
struct StartRequest {
  std::string projectPath{};
  std::string prompt{};
  ImageFiles images{};
  ModelSelection selection{};
  // The agent of a multi-agent connector (the ACP hub) that takes the task; others ignore it.
  std::optional<std::string> connectorId{};
  TaskMadeReport taskMade{};

  bool operator==(const StartRequest &) const = default;
};

// A further prompt for an existing task.
struct FollowUpRequest {
  std::string taskId{};
  std::string prompt{};
  ImageFiles images{};
  ModelSelection selection{};

  bool operator==(const FollowUpRequest &) const = default;
};

// The phone's answer to a pending request of an agent. A connector that cannot pass answers on
// allows or denies as if none were given.
struct ApproveRequest {
  std::string taskId{};
  std::string requestId{};
  Command::Approve::Decision decision = Command::Approve::Decision::deny;
  std::optional<ApprovalAnswers> answers{};

  bool operator==(const ApproveRequest &) const = default;
};

class TaskConnector {
public:
  virtual ~TaskConnector() = default;

  virtual ConnectorKind kind() const = 0;
  // Whether this connector's agents run as children of this program.
  virtual bool runsUnderKestro() const { return true; }
  // Whether starts and follow-ups take the model and effort chosen on the phone. Default: no.
  virtual bool choosesModels() const { return false; }

  // Without choosesModels a start with a choice is refused with "这个 agent 不能从手机选模型"
  // and a follow-up with one with "这个 agent 不能从手机换模型", before `startTask` or
  // `followUpTask` sees the request; an empty selection passes.
  Awaitable<ConnectorOutcome> start(StartRequest request);
  Awaitable<ConnectorOutcome> followUp(FollowUpRequest request);
  virtual Awaitable<ConnectorOutcome> approve(ApproveRequest request) = 0;
  virtual Awaitable<ConnectorOutcome> interrupt(std::string taskId) = 0;
  // Deletes a desktop session. Default: refused with "这个 Agent 不支持删除电脑端会话".
  virtual Awaitable<void> deleteTask(std::string taskId);
  // Forgets (or archives) a session whose task worktree was merged and removed. Never throws: an
  // implementation reports its own trouble in its log only. Default: nothing.
  virtual Awaitable<void> discard(std::string taskId);

  // The phone task id of one of this connector's native session or thread ids.
  std::string taskId(std::string_view nativeId) const;

protected:
  // The connector's own start and follow-up, reached once the model choice passed.
  virtual Awaitable<ConnectorOutcome> startTask(StartRequest request) = 0;
  virtual Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) = 0;
};

// A connector that fronts several agents of one kind (the ACP hub). A start names its agent in
// the request's `connectorId`; without one it fails.
class MultiAgentConnector : public TaskConnector {
public:
  // Throws when the named agent cannot take a new task from the phone now.
  virtual Awaitable<void> checkAvailable(std::string connectorId) = 0;
};

// The task source a task id's prefix names: the text before the first ":" must be a source's raw
// name (exactly) and at least one character must follow the ":". Everything after the first ":",
// colons included, is the agent's own id.
std::optional<TaskSource> parseTaskSource(std::string_view taskId);
// The same as a connector kind.
std::optional<ConnectorKind> parseTaskKind(std::string_view taskId);
// The task source of the same raw name (the two enumerations have the same cases).
TaskSource taskSource(ConnectorKind kind);

} // namespace kestro
