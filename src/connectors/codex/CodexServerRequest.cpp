/*
 * Turns an incoming request into a typed value and answers what its kind means to the host. The
 * constructor classifies the method and copies the routing ids out of the params. The two static
 * switches then map that kind to an approval flag and to a pending-request kind.
 */
#include "connectors/codex/CodexServerRequest.hpp"

namespace kestro::codex {

namespace {
// A member that is missing and one of another JSON type both give nothing, so a numeric threadId
// reads as absent.
std::optional<std::string> stringMember(const JSONValue &params, std::string_view key) {
  if (const JSONValue *member = params[key]) {
    if (const std::string *text = member->stringValue()) {
      return *text;
    }
  }
  return std::nullopt;
}
} // namespace

// The ids are read before params is moved, and kindOf uses this->method because the parameter of
// that name is already moved from.
CodexServerRequest::CodexServerRequest(CodexRequestId id, std::string method, JSONValue params,
                                       std::vector<CodexFileChange> fileChanges)
    : id(std::move(id)), method(std::move(method)), kind(kindOf(this->method)),
      threadId(stringMember(params, "threadId")), turnId(stringMember(params, "turnId")),
      itemId(stringMember(params, "itemId")), params(std::move(params)),
      fileChanges(std::move(fileChanges)) {}

bool CodexServerRequest::isApproval(const Kind &kind) {
  switch (kind.value()) {
  case CodexServerRequestCase::commandExecution:
  case CodexServerRequestCase::fileChange:
  case CodexServerRequestCase::permissions:
    return true;
  case CodexServerRequestCase::userInput:
  case CodexServerRequestCase::other:
    return false;
  }
  return false;
}

std::optional<PendingRequest::Kind> CodexServerRequest::pendingRequestKind(const Kind &kind) {
  switch (kind.value()) {
  case CodexServerRequestCase::commandExecution:
    return PendingRequest::Kind::command;
  case CodexServerRequestCase::fileChange:
    return PendingRequest::Kind::fileChange;
  case CodexServerRequestCase::permissions:
    return PendingRequest::Kind::permission;
  case CodexServerRequestCase::userInput:
    return PendingRequest::Kind::input;
  case CodexServerRequestCase::other:
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace kestro::codex
