#pragma once

// One request of a paired phone to this computer: an envelope with a kind and the payload of
// that kind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "protocol/records/TaskMessages.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

struct Command {
  enum class Kind {
    startTask,
    followUp,
    approve,
    interrupt,
    setConnectorEnabled,
    fetchMessages,
    fetchFile,
    fetchChanges,
    remoteControl,
    mergeWorktree,
    deleteTask,
    removeProject,
    restartConnector
  };

  // Start a new task on this computer.
  struct StartTask {
    static constexpr std::size_t maxNewProjectNameLength = 80;
    static constexpr std::size_t maxNewProjectParentLength = 1024;

    TaskSource source = TaskSource::codex;
    std::string projectPath{};
    std::string prompt{};
    // Name of a new project folder to create; checked by the dispatcher.
    std::optional<std::string> newProject{};
    std::optional<std::vector<MessageAttachment>> attachments{};
    std::optional<std::string> connectorId{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    std::optional<bool> autoApprove{};
    std::optional<bool> worktree{};
    std::optional<std::string> newProjectParent{};

    // The rule for the name of a project folder to be created (judged after trimming).
    static bool isValidNewProjectName(std::string_view name);

    bool operator==(const StartTask &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static StartTask fromJSON(const JSONReader &in);
  };

  // Send another prompt to an existing task.
  struct FollowUp {
    std::string taskId{};
    std::string prompt{};
    std::optional<std::vector<MessageAttachment>> attachments{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    std::optional<bool> autoApprove{};

    bool operator==(const FollowUp &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static FollowUp fromJSON(const JSONReader &in);
  };

  // Answer the request a task waits on.
  struct Approve {
    enum class Decision { allow, deny };

    std::string taskId{};
    std::string requestId{};
    Decision decision = Decision::deny;
    // Question id to the answers given.
    std::optional<std::map<std::string, std::vector<std::string>>> answers{};

    bool operator==(const Approve &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static Approve fromJSON(const JSONReader &in);
  };

  struct Interrupt {
    std::string taskId{};

    bool operator==(const Interrupt &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static Interrupt fromJSON(const JSONReader &in);
  };

  // Switch a connector on or off; `connectorId` names the ACP agent, for connector acp only.
  struct SetConnectorEnabled {
    ConnectorKind connector = ConnectorKind::codex;
    bool enabled = false;
    std::optional<std::string> connectorId{};

    ConnectorRef ref() const { return ConnectorRef(connector, connectorId); }

    bool operator==(const SetConnectorEnabled &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static SetConnectorEnabled fromJSON(const JSONReader &in);
  };

  struct FetchMessages {
    std::string taskId{};
    // Entries wanted; bounded by the transcript readers.
    std::optional<std::int64_t> limit{};

    bool operator==(const FetchMessages &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static FetchMessages fromJSON(const JSONReader &in);
  };

  // Fetch a file that a transcript message refers to.
  struct FetchFile {
    std::string taskId{};
    std::string messageId{};
    std::string path{};

    bool operator==(const FetchFile &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static FetchFile fromJSON(const JSONReader &in);
  };

  struct FetchChanges {
    std::string taskId{};

    bool operator==(const FetchChanges &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static FetchChanges fromJSON(const JSONReader &in);
  };

  struct RemoteControl {
    bool enabled = false;

    bool operator==(const RemoteControl &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static RemoteControl fromJSON(const JSONReader &in);
  };

  struct MergeWorktree {
    std::string taskId{};

    bool operator==(const MergeWorktree &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static MergeWorktree fromJSON(const JSONReader &in);
  };

  struct DeleteTask {
    std::string taskId{};

    bool operator==(const DeleteTask &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static DeleteTask fromJSON(const JSONReader &in);
  };

  // Remove a project from the lists shown to the phone.
  struct RemoveProject {
    std::string projectPath{};

    bool operator==(const RemoveProject &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static RemoveProject fromJSON(const JSONReader &in);
  };

  struct RestartConnector {
    ConnectorKind connector = ConnectorKind::codex;
    std::optional<std::string> connectorId{};

    // Copies the reference's kind and id unchanged.
    static RestartConnector from(const ConnectorRef &ref) { return {ref.kind(), ref.id()}; }
    ConnectorRef ref() const { return ConnectorRef(connector, connectorId); }

    bool operator==(const RestartConnector &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    void writeJSON(JSONTextWriter &out) const;
    static RestartConnector fromJSON(const JSONReader &in);
  };

  std::string id{};
  // The phone's timestamp text, carried unchanged.
  std::string createdAt{};
  std::string agentId{};
  Kind kind = Kind::startTask;
  std::optional<StartTask> startTask{};
  std::optional<FollowUp> followUp{};
  std::optional<Approve> approve{};
  std::optional<Interrupt> interrupt{};
  std::optional<SetConnectorEnabled> setConnectorEnabled{};
  std::optional<FetchMessages> fetchMessages{};
  std::optional<FetchFile> fetchFile{};
  std::optional<FetchChanges> fetchChanges{};
  std::optional<RemoteControl> remoteControl{};
  std::optional<MergeWorktree> mergeWorktree{};
  std::optional<DeleteTask> deleteTask{};
  std::optional<RemoveProject> removeProject{};
  std::optional<RestartConnector> restartConnector{};

  // A command of the payload's kind holding that payload alone.
  static Command makeStartTask(StartTask payload, std::string createdAt, std::string id,
                               std::string agentId);
  static Command makeFollowUp(FollowUp payload, std::string createdAt, std::string id,
                              std::string agentId);
  static Command makeApprove(Approve payload, std::string createdAt, std::string id,
                             std::string agentId);
  static Command makeInterrupt(Interrupt payload, std::string createdAt, std::string id,
                               std::string agentId);
  static Command makeSetConnectorEnabled(SetConnectorEnabled payload, std::string createdAt,
                                         std::string id, std::string agentId);
  static Command makeFetchMessages(FetchMessages payload, std::string createdAt, std::string id,
                                   std::string agentId);
  static Command makeFetchFile(FetchFile payload, std::string createdAt, std::string id,
                               std::string agentId);
  static Command makeFetchChanges(FetchChanges payload, std::string createdAt, std::string id,
                                  std::string agentId);
  static Command makeRemoteControl(RemoteControl payload, std::string createdAt, std::string id,
                                   std::string agentId);
  static Command makeMergeWorktree(MergeWorktree payload, std::string createdAt, std::string id,
                                   std::string agentId);
  static Command makeDeleteTask(DeleteTask payload, std::string createdAt, std::string id,
                                std::string agentId);
  static Command makeRemoveProject(RemoveProject payload, std::string createdAt, std::string id,
                                   std::string agentId);
  static Command makeRestartConnector(RestartConnector payload, std::string createdAt,
                                      std::string id, std::string agentId);

  // "payload for kind <kind> is missing".
  static std::string missingPayloadMessage(Kind kind);

  bool operator==(const Command &) const = default;
  std::size_t hashValue() const;
  // Writes the envelope and the payload of its kind only; throws EncodingError when that
  // payload is missing.
  Json toJSON() const;
  static Command fromJSON(const JSONReader &in);

private:
  bool hasPayloadForKind() const;
};

template <> struct WireEnumTable<Command::Kind> {
  static constexpr std::string_view name = "Command.Kind";
  static constexpr std::array<std::pair<Command::Kind, std::string_view>, 13> cases{{
      {Command::Kind::startTask, "startTask"},
      {Command::Kind::followUp, "followUp"},
      {Command::Kind::approve, "approve"},
      {Command::Kind::interrupt, "interrupt"},
      {Command::Kind::setConnectorEnabled, "setConnectorEnabled"},
      {Command::Kind::fetchMessages, "fetchMessages"},
      {Command::Kind::fetchFile, "fetchFile"},
      {Command::Kind::fetchChanges, "fetchChanges"},
      {Command::Kind::remoteControl, "remoteControl"},
      {Command::Kind::mergeWorktree, "mergeWorktree"},
      {Command::Kind::deleteTask, "deleteTask"},
      {Command::Kind::removeProject, "removeProject"},
      {Command::Kind::restartConnector, "restartConnector"},
  }};
};

template <> struct WireEnumTable<Command::Approve::Decision> {
  static constexpr std::string_view name = "Command.Approve.Decision";
  static constexpr std::array<std::pair<Command::Approve::Decision, std::string_view>, 2> cases{{
      {Command::Approve::Decision::allow, "allow"},
      {Command::Approve::Decision::deny, "deny"},
  }};
};

} // namespace kestro
