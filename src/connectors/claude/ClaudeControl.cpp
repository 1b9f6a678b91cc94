/*
 * Turns one line of process output into a typed request and builds the JSON lines that answer it.
 * Decoding checks the id and type first, then the body, and yields nothing for a line that is no
 * request. A caller hands the request's id, and for an allow also its input text, back to the
 * response builder; nothing is kept between calls.
 */
#include "connectors/claude/ClaudeControl.hpp"

#include <exception>

#include "connectors/claude/ClaudeJSON.hpp"

namespace kestro {

const std::string &ClaudeControlRequest::requestId() const {
  // Each alternative has a `requestId`, and a new one without it would not compile. The explicit
  // return type keeps this a reference into the request instead of a copy.
  return std::visit([](const auto &request) -> const std::string & { return request.requestId; },
                    value);
}

std::optional<ClaudeControlRequest> ClaudeControlRequest::decode(std::string_view line) {
  auto parsed = claude::parseObject(line);
  if (!parsed) {
    return std::nullopt;
  }
  const Json &object = *parsed;
  auto requestId = claude::nonEmptyString(object, "request_id");
  auto type = claude::stringMember(object, "type");
  if (!requestId || !type) {
    return std::nullopt;
  }
  if (*type == "control_cancel_request") {
    return ClaudeControlRequest{Cancel{*requestId}};
  }
  if (*type != "control_request") {
    return std::nullopt;
  }
  static const Json emptyObject = Json::object();
  auto request = object.find("request");
  const Json &body = request != object.end() && request->is_object() ? *request : emptyObject;
  std::string subtype = claude::stringMember(body, "subtype").value_or("");
  if (subtype == "can_use_tool") {
    if (auto toolName = claude::nonEmptyString(body, "tool_name")) {
      auto input = body.find("input");
      std::string inputText = claude::compactObjectText(
          input != body.end() && input->is_object() ? *input : emptyObject);
      return ClaudeControlRequest{CanUseTool{*requestId, *toolName, std::move(inputText),
                                             claude::nonEmptyString(body, "tool_use_id")}};
    }
  }
  // A "can_use_tool" request without a usable tool name also lands here, so its id still reaches
  // the caller.
  return ClaudeControlRequest{Unsupported{*requestId, std::move(subtype)}};
}

namespace ClaudeControlOutput {

namespace {

std::string line(const Json &object) {
  try {
    return claude::compactText(object) + "\n";
  } catch (const std::exception &) {
    // A failure to serialise yields a bare LF instead of an exception.
    return "\n";
  }
}

} // namespace

std::string response(std::string_view requestId, const ClaudePermissionDecision &decision,
                     std::string_view originalInput) {
  Json inner = Json::object();
  if (const auto *deny = std::get_if<ClaudePermissionDecision::Deny>(&decision.value)) {
    inner["behavior"] = "deny";
    inner["message"] = deny->message;
  } else {
    const auto &allow = std::get<ClaudePermissionDecision::Allow>(decision.value);
    inner["behavior"] = "allow";
    // An updated input that is present but empty still wins over `originalInput`, because only its
    // presence is tested.
    inner["updatedInput"] = claude::objectOrEmpty(
        allow.updatedInput ? std::string_view(*allow.updatedInput) : originalInput);
  }
  Json outer = {
      {"type", "control_response"},
      {"response", {{"subtype", "success"}, {"request_id", requestId}, {"response", inner}}}};
  return line(outer);
}

std::string error(std::string_view requestId, std::string_view message) {
  Json outer = {
      {"type", "control_response"},
      {"response", {{"subtype", "error"}, {"request_id", requestId}, {"error", message}}}};
  return line(outer);
}

} // namespace ClaudeControlOutput

} // namespace kestro
