/*
 * Turns the connector's outgoing messages into single JSON lines and sorts received lines back
 * into typed messages. Writing starts from the variant's active alternative, which alone decides
 * the members of the object. Reading goes the other way: members are picked out and type-checked
 * first, and only then does their combination select request, notification, failure or response. A
 * line that fits none of these gives nothing instead of an exception, while encoding can throw.
 * Both directions also have a short description for logs, built from the kind, method, id key and
 * error code.
 */
#include "connectors/codex/CodexMessage.hpp"

#include "connectors/codex/CodexTexts.hpp"
#include "util/Overloaded.hpp"

namespace kestro::codex {

namespace {

// A member that is present and not JSON null.
const JSONValue *presentMember(const JSONValue &object, std::string_view key) {
  // Null counts as absent, so {"id":null,"method":"m"} is read as a notification, not as a request
  // with a bad id.
  const JSONValue *member = object[key];
  return member != nullptr && !member->isNull() ? member : nullptr;
}

} // namespace

std::string CodexOutgoingMessage::encoded() const {
  JSONValue::Object object = std::visit(
      Overloaded{
          [](const Request &request) {
            JSONValue::Object members{{"id", request.id.jsonValue()},
                                      {"method", JSONValue(request.method)}};
            // Unset params leave the member out altogether; params set to JSON null are still
            // written, as "params":null.
            if (request.params) {
              members.emplace("params", *request.params);
            }
            return members;
          },
          [](const Notification &notification) {
            JSONValue::Object members{{"method", JSONValue(notification.method)}};
            if (notification.params) {
              members.emplace("params", *notification.params);
            }
            return members;
          },
          [](const Response &response) {
            return JSONValue::Object{{"id", response.id.jsonValue()}, {"result", response.result}};
          },
          [](const Failure &failure) {
            // Code and message sit in a nested "error" object, the same shape that fromLine takes
            // apart.
            JSONValue error = JSONValue::object(
                {{"code", JSONValue(failure.code)}, {"message", JSONValue(failure.message)}});
            return JSONValue::Object{{"error", error}, {"id", failure.id.jsonValue()}};
          },
      },
      value);
  return JSONValue(std::move(object)).acpLineOrThrow();
}

// Params, results and the text of a failure's message are left out, so a log line carries only
// what is needed to match it to its exchange.
std::string CodexOutgoingMessage::logDescription() const {
  return std::visit(
      Overloaded{
          [](const Request &request) {
            return "request " + request.method + " " + request.id.key();
          },
          [](const Notification &notification) { return "notification " + notification.method; },
          [](const Response &response) { return "response " + response.id.key(); },
          [](const Failure &failure) {
            return "error " + failure.id.key() + " code=" + std::to_string(failure.code);
          },
      },
      value);
}

std::optional<CodexIncomingMessage> CodexIncomingMessage::fromLine(std::string_view line) {
  JSONValue envelope;
  try {
    // The parser throws on malformed text; catching it here makes a bad line an empty result for
    // the caller.
    envelope = JSONValue::parse(line);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  if (envelope.kind() != JSONValue::Kind::object) {
    return std::nullopt;
  }

  // Each of the five members is read only when present and not null; a wrong type drops the
  // whole line.
  std::optional<CodexRequestId> id;
  if (const JSONValue *member = presentMember(envelope, "id")) {
    id = CodexRequestId::fromJSONValue(*member);
    if (!id) {
      return std::nullopt;
    }
  }
  std::optional<std::string> method;
  if (const JSONValue *member = presentMember(envelope, "method")) {
    if (member->stringValue() == nullptr) {
      return std::nullopt;
    }
    method = *member->stringValue();
  }
  const JSONValue *params = presentMember(envelope, "params");
  const JSONValue *result = presentMember(envelope, "result");
  const JSONValue *error = presentMember(envelope, "error");
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  // The error is checked even when the line also has a method, so a malformed error drops a line
  // that would otherwise be a request or notification.
  if (error != nullptr) {
    if (error->kind() != JSONValue::Kind::object) {
      return std::nullopt;
    }
    if (const JSONValue *member = presentMember(*error, "code")) {
      // Only an integer is accepted: a code of 1.5 or "1" drops the line, while a missing or null
      // code passes and becomes 0 below.
      if (member->kind() != JSONValue::Kind::integer) {
        return std::nullopt;
      }
      code = member->intValue();
    }
    if (const JSONValue *member = presentMember(*error, "message")) {
      if (member->stringValue() == nullptr) {
        return std::nullopt;
      }
      message = *member->stringValue();
    }
  }

  JSONValue paramsValue = params != nullptr ? *params : JSONValue();
  // The method is tested before the error and result, so a line with id 7, a method and a result
  // is a request and its result is ignored.
  if (method) {
    if (id) {
      return CodexIncomingMessage{Request{*id, *method, paramsValue}};
    }
    return CodexIncomingMessage{Notification{*method, paramsValue}};
  }
  // An answer without an id cannot be matched to a request, so even a well-formed error is dropped
  // here.
  if (!id) {
    return std::nullopt;
  }
  // The error wins when a line has both error and result. {"id":3,"error":{}} becomes a failure
  // with code 0 and the stock message.
  if (error != nullptr) {
    return CodexIncomingMessage{
        Failure{*id, code.value_or(0), message.value_or(std::string(texts::unexplainedFailure))}};
  }
  // An id alone is enough for a response: {"id":3} gives one with a null result.
  return CodexIncomingMessage{Response{*id, result != nullptr ? *result : JSONValue()}};
}

std::string CodexIncomingMessage::logDescription() const {
  return std::visit(
      Overloaded{
          [](const Response &response) { return "response " + response.id.key(); },
          [](const Failure &failure) {
            return "error " + failure.id.key() + " code=" + std::to_string(failure.code);
          },
          [](const Request &request) {
            return "request " + request.method + " " + request.id.key();
          },
          [](const Notification &notification) { return "notification " + notification.method; },
      },
      value);
}

} // namespace kestro::codex
