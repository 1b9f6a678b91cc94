#pragma once

// The line form of the Codex app-server link: one JSON object per line, shaped like JSON-RPC 2.0
// but without a "jsonrpc" member, with integer or text ids. Outgoing lines are written with sorted
// keys and "/" unescaped; the line terminator is the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/codex/CodexRequestId.hpp"

namespace kestro::codex {

// What the host sends.
struct CodexOutgoingMessage {
  struct Request {
    CodexRequestId id;
    std::string method;
    std::optional<JSONValue> params;
    bool operator==(const Request &) const = default;
  };
  struct Notification {
    std::string method;
    std::optional<JSONValue> params;
    bool operator==(const Notification &) const = default;
  };
  struct Response {
    CodexRequestId id;
    JSONValue result;
    bool operator==(const Response &) const = default;
  };
  struct Failure {
    CodexRequestId id;
    std::int64_t code = 0;
    std::string message;
    bool operator==(const Failure &) const = default;
  };

  std::variant<Request, Notification, Response, Failure> value;

  // The JSON text without a line terminator. Throws EncodingError (a non-finite number in the
  // params or result); nothing is written then.
  std::string encoded() const;
  // "request <method> <key>", "notification <method>", "response <key>" or
  // "error <key> code=<code>".
  std::string logDescription() const;

  bool operator==(const CodexOutgoingMessage &) const = default;
};

// What the host receives. Params and result are JSON null when the line had none.
struct CodexIncomingMessage {
  struct Response {
    CodexRequestId id;
    JSONValue result;
    bool operator==(const Response &) const = default;
  };
  struct Failure {
    CodexRequestId id;
    std::int64_t code = 0;
    std::string message;
    bool operator==(const Failure &) const = default;
  };
  struct Request {
    CodexRequestId id;
    std::string method;
    JSONValue params;
    bool operator==(const Request &) const = default;
  };
  struct Notification {
    std::string method;
    JSONValue params;
    bool operator==(const Notification &) const = default;
  };

  std::variant<Response, Failure, Request, Notification> value;

  // Classifies one received line (without its terminator). Nothing when it is not a JSON object,
  // when a known member has the wrong type, or when it has neither a method nor an id.
  static std::optional<CodexIncomingMessage> fromLine(std::string_view line);
  std::string logDescription() const;

  bool operator==(const CodexIncomingMessage &) const = default;
};

} // namespace kestro::codex
