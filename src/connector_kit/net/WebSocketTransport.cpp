/*
 * Builds the message text of the WebSocket errors and keeps their parts for callers that react to
 * them. Each constructor composes its text first, in the base initialiser, and only then moves its
 * arguments into the members.
 */
#include "connector_kit/net/WebSocketTransport.hpp"

namespace kestro {

namespace {

std::string closedDescription(int code, const std::string &reason) {
  std::string text = "WebSocket closed with code " + std::to_string(code);
  if (!reason.empty()) {
    text += " (" + reason + ")";
  }
  return text;
}

// With status 401 and an underlying error "refused" the text is "WebSocket handshake failed with
// HTTP status 401: refused". An underlying exception that does not derive from std::exception adds
// nothing.
std::string handshakeDescription(const std::optional<int> &status,
                                 const std::exception_ptr &underlying) {
  std::string text = "WebSocket handshake failed";
  if (status) {
    text += " with HTTP status " + std::to_string(*status);
  }
  if (underlying) {
    try {
      std::rethrow_exception(underlying);
    } catch (const std::exception &error) {
      text += std::string(": ") + error.what();
    } catch (...) {
    }
  }
  return text;
}

} // namespace

WebSocketClosed::WebSocketClosed(int code, std::string reason)
    : Error(closedDescription(code, reason)), code_(code), reason_(std::move(reason)) {}

WebSocketHandshakeFailed::WebSocketHandshakeFailed(std::optional<int> status,
                                                   std::exception_ptr underlying)
    : Error(handshakeDescription(status, underlying)), status_(status),
      underlying_(std::move(underlying)) {}

WebSocketIOError::WebSocketIOError(std::string operation, std::error_code code)
    : Error("WebSocket " + operation + " failed: " + code.message()),
      operation_(std::move(operation)), code_(code) {}

} // namespace kestro
