#pragma once

// One agent task as the phone sees it, with the approval or question it waits on.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/Artifact.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "protocol/records/FailureDiagnosis.hpp"
#include "protocol/records/SystemPermissionNotice.hpp"

namespace kestro {

enum class TaskStatus {
  running,
  waitingApproval,
  waitingInput,
  completed,
  failed,
  interrupted,
  idle
};

template <> struct WireEnumTable<TaskStatus> {
  static constexpr std::string_view name = "TaskStatus";
  static constexpr std::array<std::pair<TaskStatus, std::string_view>, 7> cases{{
      {TaskStatus::running, "running"},
      {TaskStatus::waitingApproval, "waitingApproval"},
      {TaskStatus::waitingInput, "waitingInput"},
      {TaskStatus::completed, "completed"},
      {TaskStatus::failed, "failed"},
      {TaskStatus::interrupted, "interrupted"},
      {TaskStatus::idle, "idle"},
  }};
};

// The agent family that owns a task; the same texts as `ConnectorKind`.
enum class TaskSource { codex, claude, hermes, pi, openclaw, acp, dsh };

template <> struct WireEnumTable<TaskSource> {
  static constexpr std::string_view name = "TaskSource";
  static constexpr std::array<std::pair<TaskSource, std::string_view>, 7> cases{{
      {TaskSource::codex, "codex"},
      {TaskSource::claude, "claude"},
      {TaskSource::hermes, "hermes"},
      {TaskSource::pi, "pi"},
      {TaskSource::openclaw, "openclaw"},
      {TaskSource::acp, "acp"},
      {TaskSource::dsh, "dsh"},
  }};
};

// The connector kind of the same text.
ConnectorKind connectorKind(TaskSource source);

// Started from the phone (`watch`) or found on the computer (`desktop`).
enum class TaskOrigin { watch, desktop };

template <> struct WireEnumTable<TaskOrigin> {
  static constexpr std::string_view name = "TaskOrigin";
  static constexpr std::array<std::pair<TaskOrigin, std::string_view>, 2> cases{{
      {TaskOrigin::watch, "watch"},
      {TaskOrigin::desktop, "desktop"},
  }};
};

// One answer option of a question.
struct PendingOption {
  std::string label{};
  std::optional<std::string> description{};

  bool operator==(const PendingOption &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static PendingOption fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, PendingOption &out);
};

// One question of an input request.
struct PendingQuestion {
  // The most questions one request carries and options one question carries; builders cut to
  // them, decoding does not check them.
  static constexpr std::size_t maxQuestions = 8;
  static constexpr std::size_t maxOptions = 16;

  std::string id{};
  std::string question{};
  std::optional<std::string> header{};
  std::optional<bool> multiSelect{};
  std::vector<PendingOption> options{};

  // A question as the host builds it: `multiSelect` is written only when true.
  static PendingQuestion make(std::string id, std::string question,
                              std::optional<std::string> header, bool multiSelect,
                              std::vector<PendingOption> options);

  bool allowsMultiple() const { return multiSelect.value_or(false); }

  bool operator==(const PendingQuestion &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static PendingQuestion fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, PendingQuestion &out);
};

// The approval or question a task waits on; the phone's approve command names its `id`.
struct PendingRequest {
  enum class Kind { command, fileChange, permission, input };

  std::string id{};
  Kind kind = Kind::command;
  std::string summary{};
  std::optional<std::string> detail{};
  std::optional<std::string> question{};
  std::optional<std::vector<PendingQuestion>> questions{};

  bool operator==(const PendingRequest &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static PendingRequest fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, PendingRequest &out);
};

template <> struct WireEnumTable<PendingRequest::Kind> {
  static constexpr std::string_view name = "PendingRequest.Kind";
  static constexpr std::array<std::pair<PendingRequest::Kind, std::string_view>, 4> cases{{
      {PendingRequest::Kind::command, "command"},
      {PendingRequest::Kind::fileChange, "fileChange"},
      {PendingRequest::Kind::permission, "permission"},
      {PendingRequest::Kind::input, "input"},
  }};
};

// Task ids of ACP sessions: "acp:<connector id>:<session id>"; the session id may hold colons.
namespace AcpTaskId {

struct Parts {
  std::string connectorId{};
  std::string sessionId{};
  bool operator==(const Parts &) const = default;
};

// Checks neither part.
std::string make(std::string_view connectorId, std::string_view sessionId);
// Nothing unless the text is "acp", a valid connector id and a non-empty session id.
std::optional<Parts> parse(std::string_view text);

} // namespace AcpTaskId

struct TaskRecord {
  // The most artifacts a task record lists; the task store keeps to it, decoding does not.
  static constexpr std::size_t maxArtifacts = 10;

  std::string id{};
  std::string agentId{};
  TaskSource source = TaskSource::codex;
  std::string title{};
  std::string projectPath{};
  std::string projectName{};
  TaskStatus status = TaskStatus::idle;
  std::optional<std::string> lastMessage{};
  std::optional<PendingRequest> pendingRequest{};
  TaskOrigin origin = TaskOrigin::desktop;
  bool controllable = false;
  std::string startedAt{};
  std::string updatedAt{};
  std::optional<std::vector<Artifact>> artifacts{};
  std::optional<bool> outsideProject{};
  std::optional<std::string> worktreePath{};
  std::optional<SystemPermissionNotice> systemPermission{};
  // The ACP agent's connector id; present exactly for source acp.
  std::optional<std::string> connectorId{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<bool> autoApprove{};
  std::optional<FailureDiagnosis> diagnosis{};

  // The folder the task works in: its worktree when it has one.
  const std::string &workingDirectory() const { return worktreePath ? *worktreePath : projectPath; }
  // The owning connector; `connectorId` counts for source acp only.
  ConnectorRef connectorRef() const { return ConnectorRef(connectorKind(source), connectorId); }

  bool operator==(const TaskRecord &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static TaskRecord fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, TaskRecord &out);
};

} // namespace kestro
