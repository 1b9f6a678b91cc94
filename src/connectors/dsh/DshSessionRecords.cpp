#include "connectors/dsh/DshSessionRecords.hpp"

#include "connectors/dsh/DshJSONFields.hpp"
#include "connectors/dsh/DshToolsContext.hpp"

namespace kestro::dsh {

std::optional<DshSessionHeader> DshSessionHeader::fromJSON(const JSONValue &json) {
  if (json.objectValue() == nullptr) {
    return std::nullopt;
  }
  if (auto type = fields::text(&json, "type"); type && *type != "session") {
    return std::nullopt;
  }
  auto id = fields::nonEmptyText(&json, "id");
  if (!id) {
    return std::nullopt;
  }
  DshSessionHeader header;
  header.id = std::move(*id);
  header.createdAt = fields::time(&json, "createdAt");
  header.cwd = fields::nonEmptyText(&json, "cwd");
  header.parentSession = fields::text(&json, "parentSession");
  header.origin = fields::text(&json, "origin");
  header.delegationDepth = fields::integer(&json, "delegationDepth").value_or(0);
  header.isSeeded = fields::boolean(&json, "isSeeded", false);
  return header;
}

DshTurnEndReason DshTurnEndReason::fromJSON(const JSONValue &json) {
  auto kind = fields::text(&json, "kind");
  DshTurnEndReason reason;
  if (kind == "completed") {
    reason.kind = Kind::completed;
  } else if (kind == "aborted") {
    reason.kind = Kind::aborted;
  } else if (kind == "interrupted") {
    reason.kind = Kind::interrupted;
  } else if (kind == "error") {
    reason.kind = Kind::error;
    reason.message = fields::text(json["error"], "message");
  } else if (kind == "blocked") {
    reason.kind = Kind::blocked;
  } else if (kind == "max-tokens") {
    reason.kind = Kind::maxTokens;
  } else {
    reason.kind = Kind::other;
    reason.otherKind = kind.value_or("");
  }
  return reason;
}

TaskStatus DshTurnEndReason::status() const {
  switch (kind) {
  case Kind::completed:
    return TaskStatus::completed;
  case Kind::aborted:
  case Kind::interrupted:
    return TaskStatus::interrupted;
  default:
    return TaskStatus::failed;
  }
}

std::optional<DshSessionEvent> DshSessionEvent::fromJSON(const JSONValue &json) {
  const JSONValue *record = &json;
  if (fields::text(&json, "type") == "event") {
    const JSONValue *inner = json["event"];
    if (inner == nullptr || inner->objectValue() == nullptr) {
      return std::nullopt;
    }
    record = inner;
  }
  if (record->objectValue() == nullptr) {
    return std::nullopt;
  }
  auto type = fields::text(record, "type");
  auto seq = fields::integer(record, "seq");
  if (!type || *type == "session" || *type == "event" || !seq) {
    return std::nullopt;
  }
  DshSessionEvent event;
  event.type = std::move(*type);
  event.seq = *seq;
  event.time = fields::time(record, "time");
  if (const JSONValue *data = (*record)["data"]) {
    event.data = *data;
  }
  if (const JSONValue *surfaceOp = (*record)["surfaceOp"]) {
    event.surfaceOp = *surfaceOp;
  }
  return event;
}

std::optional<std::string> DshSessionEvent::texts(const JSONValue *content) {
  if (content == nullptr || content->arrayValue() == nullptr) {
    return std::nullopt;
  }
  std::string joined;
  for (const auto &part : *content->arrayValue()) {
    if (fields::text(&part, "type") == "text") {
      if (auto piece = fields::text(&part, "text")) {
        joined += *piece;
      }
    }
  }
  return joined;
}

std::optional<std::string> DshSessionEvent::text() const {
  if (type == "user/message") {
    auto content = texts(data["content"]);
    if (!content) {
      return std::nullopt;
    }
    return DshToolsContext::visibleText(*content, fields::text(data.path("source"), "rpcId"));
  }
  if (type == "assistant/message") {
    return texts(data.path("message", "content"));
  }
  return std::nullopt;
}

std::optional<std::string> DshSessionEvent::title() const {
  if (type != "session/title") {
    return std::nullopt;
  }
  return fields::text(&data, "title");
}

std::optional<std::string> DshSessionEvent::sourceKind() const {
  return fields::text(data["source"], "kind");
}

std::optional<DshTurnEndReason> DshSessionEvent::turnEndReason() const {
  if (type != "turn/end") {
    return std::nullopt;
  }
  const JSONValue *reason = data["reason"];
  return DshTurnEndReason::fromJSON(reason != nullptr ? *reason : JSONValue());
}

} // namespace kestro::dsh
