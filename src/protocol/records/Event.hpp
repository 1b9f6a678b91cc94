#pragma once

// One message from this computer to the phone: a kind and the payload of that kind.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/Notify.hpp"
#include "protocol/records/Snapshot.hpp"
#include "protocol/records/TaskMessages.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

struct Event {
  enum class Kind { snapshot, taskUpdated, taskRemoved, commandResult, notify, taskMessages };

  Kind kind = Kind::snapshot;
  std::optional<Snapshot> snapshot{};
  std::optional<TaskRecord> task{};
  std::optional<std::string> taskId{};
  std::optional<CommandResult> commandResult{};
  std::optional<Notify> notify{};
  std::optional<TaskMessages> taskMessages{};

  // An event of the named kind holding that payload alone.
  static Event makeSnapshot(Snapshot snapshot);
  static Event makeTaskUpdated(TaskRecord task);
  static Event makeTaskRemoved(std::string taskId);
  static Event makeCommandResult(CommandResult result);
  static Event makeNotify(Notify notify);
  static Event makeTaskMessages(TaskMessages page);

  // "payload for kind <kind> is missing".
  static std::string missingPayloadMessage(Kind kind);

  bool operator==(const Event &) const = default;
  std::size_t hashValue() const;
  // Writes the kind and its payload only; throws EncodingError when that payload is missing.
  Json toJSON() const;
  static Event fromJSON(const JSONReader &in);

private:
  bool hasPayloadForKind() const;
};

template <> struct WireEnumTable<Event::Kind> {
  static constexpr std::string_view name = "Event.Kind";
  static constexpr std::array<std::pair<Event::Kind, std::string_view>, 6> cases{{
      {Event::Kind::snapshot, "snapshot"},
      {Event::Kind::taskUpdated, "taskUpdated"},
      {Event::Kind::taskRemoved, "taskRemoved"},
      {Event::Kind::commandResult, "commandResult"},
      {Event::Kind::notify, "notify"},
      {Event::Kind::taskMessages, "taskMessages"},
  }};
};

} // namespace kestro
