// What the agent sends on its own: its requests (only `session/request_permission` is served,
// held on the phone until it answers) and its `session/update` notifications; the phone's
// approvals; and whether the phone can drive a session.

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/acp/AcpConnector.hpp"

namespace kestro::acp {

Awaitable<JSONValue> AcpConnector::handleAgentRequest(std::string method, JSONValue params,
                                                      std::optional<UUID> link) {
  return permissions_.handleRequest(std::move(method), std::move(params), std::move(link));
}

Awaitable<ConnectorOutcome> AcpConnector::approve(std::string taskId, std::string requestId,
                                                  Command::Approve::Decision decision,
                                                  std::optional<ApprovalAnswers> answers) {
  return permissions_.approve(std::move(taskId), std::move(requestId), decision,
                              std::move(answers));
}

Awaitable<void> AcpConnector::handleAgentNotification(std::string method, JSONValue params,
                                                      std::optional<UUID> link) {
  auto self = shared_from_this();
  if (method != "session/update") {
    // The process's other notifications (available commands, …) are not used.
    if (link) {
      co_await self->reverse_.handleNotification(std::move(method), std::move(params), *link);
    }
    co_return;
  }
  const JSONValue *sessionMember = params["sessionId"];
  const JSONValue *update = params["update"];
  if (sessionMember == nullptr || sessionMember->stringValue() == nullptr || update == nullptr) {
    co_return;
  }
  const std::string sessionId = *sessionMember->stringValue();
  self->sessions_.applyUpdate(sessionId, *update, link);
}

bool AcpConnector::controllable(const std::string &sessionId, bool otherwise) const {
  if (reverse_.owns(sessionId)) {
    return otherwise;
  }
  if (turns_.contains(sessionId) || sessions_.isLoaded(sessionId)) {
    return true;
  }
  if (!knownCapabilities_) {
    return otherwise;
  }
  return knownCapabilities_->canContinueSessions();
}

} // namespace kestro::acp
