#pragma once

// The records of a harness session as its log files and its web service give them: the session
// header, the event records, and the reason a turn ended. Decoders never throw: input without
// what a record needs gives no record.

#include <cstdint>
#include <optional>
#include <string>

#include "async/Clock.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::dsh {

struct DshSessionHeader {
  std::string id;
  std::optional<WallTime> createdAt{};
  std::optional<std::string> cwd{};
  std::optional<std::string> parentSession{};
  std::optional<std::string> origin{};
  std::int64_t delegationDepth = 0;
  bool isSeeded = false;

  // A header needs a non-empty "id"; a "type" that is a string must be "session".
  static std::optional<DshSessionHeader> fromJSON(const JSONValue &json);
  // Started by another session's agent: origin "subagent" or a delegation depth above 0.
  bool isSubagent() const { return origin == "subagent" || delegationDepth > 0; }

  bool operator==(const DshSessionHeader &) const = default;
};

struct DshTurnEndReason {
  enum class Kind { completed, aborted, interrupted, error, blocked, maxTokens, other };

  Kind kind = Kind::other;
  // For `error`: the error's message, when it has one.
  std::optional<std::string> message{};
  // For `other`: the kind text ("" when there was none).
  std::string otherKind{};

  // From the object at "reason" of a turn/end event; anything unknown is `other`.
  static DshTurnEndReason fromJSON(const JSONValue &json);
  TaskStatus status() const;

  bool operator==(const DshTurnEndReason &) const = default;
};

struct DshSessionEvent {
  std::string type;
  std::int64_t seq = 0;
  std::optional<WallTime> time{};
  // JSON null when the record has none.
  JSONValue data{};
  std::optional<JSONValue> surfaceOp{};

  // Needs a string "type" other than "session" and "event" and an integral "seq"; an outer
  // {"type":"event","event":{…}} is read from its inner object.
  static std::optional<DshSessionEvent> fromJSON(const JSONValue &json);

  // The visible text of a user message (a tools-context block removed) or an assistant message.
  std::optional<std::string> text() const;
  // "data.title" of a session/title event.
  std::optional<std::string> title() const;
  // "data.source.kind" of any event.
  std::optional<std::string> sourceKind() const;
  // The reason of a turn/end event.
  std::optional<DshTurnEndReason> turnEndReason() const;

  // The "text" parts of a content array joined without a separator; absent unless an array.
  static std::optional<std::string> texts(const JSONValue *content);

  bool operator==(const DshSessionEvent &) const = default;
};

} // namespace kestro::dsh
