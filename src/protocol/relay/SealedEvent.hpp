#pragma once

// The relay-facing forms of the wire records: a few fields in the clear for the relay, the whole
// record as one Sealed text. Sealing binds the clear ids through the associated data; opening
// rebuilds it from the clear fields and then checks the opened copy against them (a
// disagreement is SealingError::mismatch naming the field).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/AgentInfo.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/Event.hpp"
#include "protocol/records/Notify.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/Snapshot.hpp"
#include "protocol/records/TaskMessages.hpp"
#include "protocol/records/TaskRecord.hpp"
#include "protocol/sealing/PairSealer.hpp"
#include "protocol/sealing/Sealed.hpp"
#include "protocol/sealing/Sealer.hpp"

namespace kestro {

// One computer's AgentInfo; content key, "agent:<agentId>".
struct SealedAgent {
  std::string agentId{};
  bool online = false;
  std::string lastSeenAt{};
  std::optional<Sealed> sealed{};

  static SealedAgent seal(const AgentInfo &agent, const Sealer &sealer);
  // Without `sealed`: a placeholder from the clear fields. With it: the sealed copy, its online
  // flag and last-seen time replaced by the clear ones.
  AgentInfo open(const Sealer &sealer) const;

  const std::string &id() const { return agentId; }
  bool operator==(const SealedAgent &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SealedAgent fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedAgent &out);
};

// One TaskRecord; content key, "task:<agentId>:<id>".
struct SealedTask {
  std::string id{};
  std::string agentId{};
  std::string updatedAt{};
  Sealed sealed{};

  static SealedTask seal(const TaskRecord &task, const Sealer &sealer);
  TaskRecord open(const Sealer &sealer) const &;
  // As open, deciphering in the sealed text's own memory; `sealed` is left empty.
  TaskRecord open(const Sealer &sealer) &&;

  bool operator==(const SealedTask &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SealedTask fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedTask &out);
};

// The projects of one computer as one sealed list; content key, "projects:<agentId>".
struct SealedProjects {
  std::string agentId{};
  Sealed sealed{};

  static SealedProjects seal(const std::vector<Project> &projects, std::string_view agentId,
                             const Sealer &sealer);
  std::vector<Project> opened(const Sealer &sealer) const;

  bool operator==(const SealedProjects &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SealedProjects fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedProjects &out);
};

// One transcript page; content key, "messages:<agentId>:<taskId>".
struct SealedMessages {
  std::string taskId{};
  std::string agentId{};
  std::string fetchedAt{};
  Sealed sealed{};

  static SealedMessages seal(const TaskMessages &page, const Sealer &sealer);
  TaskMessages open(const Sealer &sealer) const &;
  // As open, deciphering in the sealed text's own memory; `sealed` is left empty.
  TaskMessages open(const Sealer &sealer) &&;

  bool operator==(const SealedMessages &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SealedMessages fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedMessages &out);
};

// One CommandResult; content key, "result:<commandId>". `error` is never set by sealing: it
// is the relay's clear failure text for a result without `sealed`.
struct SealedResult {
  std::string commandId{};
  std::string finishedAt{};
  std::optional<Sealed> sealed{};
  std::optional<std::string> error{};

  static SealedResult seal(const CommandResult &result, const Sealer &sealer);
  // Without `sealed`: a failed result carrying the clear error, or "relay".
  CommandResult open(const Sealer &sealer) const;

  bool operator==(const SealedResult &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SealedResult fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedResult &out);
};

// One notification; notify key, "notify:<agentId>:<taskId>".
struct SealedNotify {
  std::string taskId{};
  std::string agentId{};
  Notify::Category category = Notify::Category::taskDone;
  std::optional<std::string> requestId{};
  Sealed sealed{};

  // `agentId` is the sending computer's (a Notify has none); `sealer` the notify sealer.
  static SealedNotify seal(const Notify &notify, std::string_view agentId, const Sealer &sealer);
  Notify open(const Sealer &sealer) const;

  bool operator==(const SealedNotify &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SealedNotify fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedNotify &out);
};

// A whole snapshot, every record sealed with the one (content) sealer; projects grouped per
// computer, a computer without projects getting an empty list.
struct SealedSnapshot {
  std::vector<SealedAgent> agents{};
  std::vector<SealedTask> tasks{};
  std::vector<SealedProjects> projects{};
  std::vector<SealedResult> recentResults{};
  std::vector<SealedMessages> recentMessages{};
  std::int64_t seq = 0;
  std::string generatedAt{};

  static SealedSnapshot seal(const Snapshot &snapshot, const Sealer &sealer);
  Snapshot open(const Sealer &sealer) const;

  bool operator==(const SealedSnapshot &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SealedSnapshot fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedSnapshot &out);
};

// One phone command; content key, "command:<agentId>:<id>". The phone seals, the host opens.
struct SealedCommand {
  std::string id{};
  std::string agentId{};
  std::string createdAt{};
  Sealed sealed{};

  static SealedCommand seal(const Command &command, const Sealer &sealer);
  Command open(const Sealer &sealer) const;

  bool operator==(const SealedCommand &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SealedCommand fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedCommand &out);
};

// One event of a computer with the sealed form of its kind's payload only.
struct SealedEvent {
  Event::Kind kind = Event::Kind::snapshot;
  std::optional<SealedSnapshot> snapshot{};
  std::optional<SealedTask> task{};
  std::optional<std::string> taskId{};
  std::optional<SealedResult> commandResult{};
  std::optional<SealedNotify> notify{};
  std::optional<SealedMessages> taskMessages{};

  // Seals the payload of the event's kind (payloads of other kinds are dropped); a transcript
  // page is sealed with `agentId` in place of its own. An event without the payload of its kind
  // fails with EncodingError.
  static SealedEvent seal(const Event &event, std::string_view agentId, const PairSealer &sealer);
  // Opens the payload of the kind; a value without it fails with DecodingError.
  Event open(const PairSealer &sealer) const &;
  // As open; a task or transcript page (the payloads that grow large) is deciphered in its
  // sealed text's own memory, which is left empty.
  Event open(const PairSealer &sealer) &&;

  bool operator==(const SealedEvent &) const = default;
  std::size_t hashValue() const {
    return WireHasher()
        .add(kind)
        .add(snapshot)
        .add(task)
        .add(taskId)
        .add(commandResult)
        .add(notify)
        .add(taskMessages)
        .value();
  }
  // Writes the kind and its payload only; a missing payload fails with EncodingError.
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  // Every present payload must decode; the kind's payload must be present (reported at `kind`);
  // the others are dropped.
  static SealedEvent fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, SealedEvent &out);
};

} // namespace kestro
