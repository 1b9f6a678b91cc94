#pragma once

// The permission exchange of a `claude` process run with "--permission-prompt-tool stdio": the
// control lines it writes on standard output, the decision given for a tool call (also the form
// of a hook's answer), and the control response lines written back on its standard input.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestro {

// One control line of the process.
struct ClaudeControlRequest {
  // May the process run this tool with this input?
  struct CanUseTool {
    std::string requestId;
    std::string toolName;
    // The tool input as compact JSON object text with sorted keys ("{}" when it had none).
    std::string input;
    std::optional<std::string> toolUseId;
    bool operator==(const CanUseTool &) const = default;
  };
  // The process withdraws an earlier request.
  struct Cancel {
    std::string requestId;
    bool operator==(const Cancel &) const = default;
  };
  // Any other request; answered with an error line.
  struct Unsupported {
    std::string requestId;
    std::string subtype;
    bool operator==(const Unsupported &) const = default;
  };

  std::variant<CanUseTool, Cancel, Unsupported> value;

  const std::string &requestId() const;
  bool operator==(const ClaudeControlRequest &) const = default;

  // The request of a "control_request" or "control_cancel_request" line; none for a line that
  // is not a JSON object, lacks a non-empty "request_id" or a "type" text, or is of another type.
  static std::optional<ClaudeControlRequest> decode(std::string_view line);
};

// The answer to a tool-permission request.
struct ClaudePermissionDecision {
  struct Allow {
    // A JSON object text to run the tool with instead of the request's own input.
    std::optional<std::string> updatedInput;
    bool operator==(const Allow &) const = default;
  };
  struct Deny {
    std::string message;
    bool operator==(const Deny &) const = default;
  };

  std::variant<Allow, Deny> value;

  static ClaudePermissionDecision allow(std::optional<std::string> updatedInput = std::nullopt) {
    return {Allow{std::move(updatedInput)}};
  }
  static ClaudePermissionDecision deny(std::string message) { return {Deny{std::move(message)}}; }

  bool operator==(const ClaudePermissionDecision &) const = default;
};

// The lines written to the process: JSON with keys sorted at every level and "/" unescaped,
// followed by one LF.
namespace ClaudeControlOutput {

// A success response. An allow always carries "updatedInput": the decision's input, else
// `originalInput` (the request's own), read as an object (anything else counts as {}).
std::string response(std::string_view requestId, const ClaudePermissionDecision &decision,
                     std::string_view originalInput);
// An error response with the message.
std::string error(std::string_view requestId, std::string_view message);

} // namespace ClaudeControlOutput

} // namespace kestro
