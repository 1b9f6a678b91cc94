/*
 * Turns parsed JSON into typed records in two layers. The events and follow frame decoders read a
 * `type` string, choose a case from it and leave nested content to the record decoders. A record
 * decoder answers nullopt when an id it requires is missing, and the frame decoder then falls
 * through to its `Other` case with the type name kept. List elements that cannot be decoded are
 * left out and the rest of the list survives. The functions keep no state between calls, so frames
 * can be decoded in any order.
 */
#include "connectors/dsh/DshWebRecords.hpp"

#include "connectors/dsh/DshJSONFields.hpp"

namespace kestro::dsh {

std::optional<DshWebSessionSummary> DshWebSessionSummary::fromJSON(const JSONValue &json) {
  auto sessionId = fields::nonEmptyText(&json, "sessionId");
  // Only the session id is required. Without it the result is nullopt, which DshSessionEmit::make
  // turns into `Other`; every other field has a default or stays empty.
  if (json.objectValue() == nullptr || !sessionId) {
    return std::nullopt;
  }
  DshWebSessionSummary summary;
  summary.sessionId = std::move(*sessionId);
  summary.updatedAt = fields::time(&json, "updatedAt");
  summary.running = fields::boolean(&json, "running", false);
  summary.blank = fields::boolean(&json, "blank", false);
  summary.cwd = fields::nonEmptyText(&json, "cwd");
  summary.parentSessionId = fields::text(&json, "parentSessionId");
  summary.origin = fields::text(&json, "origin");
  // The title sits two levels down, in projections.values, while asOfSeq sits directly in
  // projections, so the two reads start from different nodes.
  summary.title = fields::text(json.path("projections", "values"), "title");
  summary.asOfSeq = fields::integer(json["projections"], "asOfSeq");
  return summary;
}

// The meaning of the arguments depends on the event. For "added" the first is the whole summary
// object; for the other known events it is the session id and the second is the detail. A known
// event whose required arguments do not fit ends in `Other` too. For example, status with ["s1",
// true] gives Status{"s1", true}, but status with ["s1"] gives Other{"api-session/status"}.
DshSessionEmit DshSessionEmit::make(const std::string &event, const JSONValue::Array &args) {
  // Bounds-checked access: a position past the end gives null, so a short argument list needs no
  // separate length check below.
  auto argument = [&args](std::size_t index) -> const JSONValue * {
    return index < args.size() ? &args[index] : nullptr;
  };
  std::optional<std::string> sessionId;
  if (const JSONValue *first = argument(0); first != nullptr && first->stringValue() != nullptr) {
    sessionId = *first->stringValue();
  }
  const JSONValue *second = argument(1);
  if (event == "api-session/added") {
    if (const JSONValue *first = argument(0)) {
      if (auto summary = DshWebSessionSummary::fromJSON(*first)) {
        return {Added{std::move(*summary)}};
      }
    }
  } else if (event == "api-session/removed") {
    if (sessionId) {
      return {Removed{*sessionId}};
    }
  } else if (event == "api-session/status") {
    // The flag must be a real boolean. No default is assumed here, because a guessed value would
    // report a state the service did not send.
    auto running = second != nullptr ? second->boolValue() : std::nullopt;
    if (sessionId && running) {
      return {Status{*sessionId, *running}};
    }
  } else if (event == "api-session/activity") {
    if (sessionId) {
      // Unlike in the status case, the second argument does not decide the outcome: the id alone
      // makes an Activity, and the time stays optional.
      return {Activity{*sessionId, fields::timeFromMilliseconds(second)}};
    }
  } else if (event == "api-session/error") {
    if (sessionId) {
      std::optional<std::string> message;
      if (second != nullptr && second->stringValue() != nullptr) {
        message = *second->stringValue();
      }
      return {Error{*sessionId, message}};
    }
  }
  return {Other{event}};
}

// Only the id is required. A missing question text becomes an empty string, whereas a missing
// header or detail stays distinguishable as nullopt.
std::optional<DshQuestion> DshQuestion::fromJSON(const JSONValue &json) {
  auto id = fields::nonEmptyText(&json, "id");
  if (!id) {
    return std::nullopt;
  }
  DshQuestion question;
  question.id = std::move(*id);
  question.question = fields::text(&json, "question").value_or("");
  question.header = fields::text(&json, "header");
  question.detail = fields::text(&json, "detail");
  if (const JSONValue *options = json["options"]; options != nullptr && options->arrayValue()) {
    for (const auto &option : *options->arrayValue()) {
      // An option without a text label is skipped, so positions in `options` count the kept
      // labels: A, an unlabelled entry, then B is stored as A, B, with B at index 1.
      if (auto label = fields::text(&option, "label")) {
        question.options.push_back(std::move(*label));
      }
    }
  }
  question.multiSelect = fields::boolean(&json, "multiSelect", false);
  return question;
}

std::optional<DshWaterfall> DshWaterfall::fromJSON(const JSONValue &json) {
  auto eventId = fields::nonEmptyText(&json, "eventId");
  auto sessionId = fields::nonEmptyText(&json, "agentId");
  if (!eventId || !sessionId) {
    return std::nullopt;
  }
  const std::string event = fields::text(&json, "event").value_or("");
  const JSONValue *request = json["request"];
  // Starts out as an empty Approval, the variant's first alternative; each branch below assigns
  // it, so that default does not reach the result.
  Request details;
  if (event == "approval/request") {
    details = Approval{fields::text(request, "toolName"), fields::text(request, "callId"),
                       fields::text(request, "reason")};
  } else if (event == "user-questions/request") {
    Questions questions;
    // A missing or non-array list still gives a Questions request, only with no questions in it.
    const JSONValue *list = fields::member(request, "questions");
    if (list != nullptr && list->arrayValue() != nullptr) {
      for (const auto &element : *list->arrayValue()) {
        if (auto question = DshQuestion::fromJSON(element)) {
          questions.questions.push_back(std::move(*question));
        }
      }
    }
    details = std::move(questions);
  } else {
    details = Other{event};
  }
  return DshWaterfall{std::move(*eventId), std::move(*sessionId), std::move(details)};
}

DshEventsFrame DshEventsFrame::fromJSON(const JSONValue &json) {
  const std::string type = fields::text(&json, "type").value_or("");
  if (type == "ready") {
    if (auto clientId = fields::nonEmptyText(&json, "clientId")) {
      return {Ready{std::move(*clientId), fields::text(json["host"], "home")}};
    }
  } else if (type == "emit") {
    const JSONValue *args = json["args"];
    // Used when `args` is missing or not an array. It is static so that the reference taken below
    // stays valid.
    static const JSONValue::Array none;
    const JSONValue::Array &list =
        args != nullptr && args->arrayValue() != nullptr ? *args->arrayValue() : none;
    // An emit frame stays a DshSessionEmit even when its event is unknown: the unknown name then
    // sits in DshSessionEmit::Other, not in this frame's own `Other`.
    return {DshSessionEmit::make(fields::text(&json, "event").value_or(""), list)};
  } else if (type == "waterfall") {
    if (auto waterfall = DshWaterfall::fromJSON(json)) {
      return {std::move(*waterfall)};
    }
  } else if (type == "cancel") {
    if (auto eventId = fields::text(&json, "eventId")) {
      return {Cancel{std::move(*eventId)}};
    }
  }
  // Reached for unknown types and also for known ones that lack a required field: "ready" without
  // a client id gives Other{"ready"}.
  return {Other{type}};
}

DshFollowFrame DshFollowFrame::fromJSON(const JSONValue &json) {
  const std::string type = fields::text(&json, "type").value_or("");
  if (type == "snapshot") {
    Snapshot snapshot;
    if (const JSONValue *header = json["header"]; header != nullptr && header->objectValue()) {
      snapshot.header = DshSessionHeader::fromJSON(*header);
    }
    snapshot.cursor = fields::integer(&json, "cursor");
    if (const JSONValue *records = json["records"]; records != nullptr && records->arrayValue()) {
      // Records that do not decode are skipped, so `events` can be shorter than the received list;
      // the order of the rest is kept.
      for (const auto &record : *records->arrayValue()) {
        if (auto event = DshSessionEvent::fromJSON(record)) {
          snapshot.events.push_back(std::move(*event));
        }
      }
    }
    snapshot.hasMore = fields::boolean(&json, "hasMore", false);
    return {std::move(snapshot)};
  }
  if (type == "event") {
    // The whole frame is passed on, not a nested member: a live event goes through the same
    // decoder as one record of a snapshot.
    if (auto event = DshSessionEvent::fromJSON(json)) {
      return {std::move(*event)};
    }
  }
  return {Other{type}};
}

} // namespace kestro::dsh
