// What the agent sends on its own: its requests (only `session/request_permission` is served,
// held on the phone until it answers) and its `session/update` notifications; the phone's
// approvals; and whether the phone can drive a session.

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/acp/AcpConnector.hpp"

namespace kestro::acp {

namespace {

JSONRPCError noAnswer() { return JSONRPCError(AcpProtocol::noAnswerCode, "Kestro 没有答案"); }

} // namespace

Awaitable<JSONValue> AcpConnector::handleAgentRequest(std::string method, JSONValue params,
                                                      std::optional<UUID> link) {
  auto self = shared_from_this();
  if (method != "session/request_permission") {
    throw JSONRPCError(JSONRPCError::methodNotFound, "Kestro 不支持 " + method);
  }
  auto request = AcpPermissionRequest::fromParams(params);
  if (!request) {
    throw JSONRPCError(JSONRPCError::invalidParams, "看不懂的审批请求");
  }
  if (auto owner = self->reverseOwner_.find(request->sessionId);
      owner != self->reverseOwner_.end()) {
    if (!link) {
      co_return AcpPermissionOutcome::cancelled().json(); // the link drives this session
    }
    if (*link != owner->second) {
      throw noAnswer();
    }
    AcpPermissionOutcome outcome = co_await self->askPhone(std::move(*request));
    if (outcome.kind == AcpPermissionOutcome::Kind::unanswered) {
      throw noAnswer();
    }
    co_return outcome.json();
  }
  if (link) {
    throw noAnswer();
  }
  if (!self->turns_.contains(request->sessionId)) {
    // Nobody here waits for this session's turn (a turn cut off, say): nothing to ask.
    co_return AcpPermissionOutcome::cancelled().json();
  }
  AcpPermissionOutcome outcome = co_await self->askPhone(std::move(*request));
  co_return outcome.json();
}

Awaitable<AcpPermissionOutcome> AcpConnector::askPhone(AcpPermissionRequest request) {
  auto self = shared_from_this();
  const std::string sessionId = request.sessionId;
  auto found = self->sessions_.find(sessionId);
  if (found == self->sessions_.end()) {
    co_return AcpPermissionOutcome::unanswered();
  }
  if (auto resolved = self->resolvedElsewhere_.find(sessionId);
      resolved != self->resolvedElsewhere_.end() &&
      resolved->second == request.toolCall.toolCallId) {
    co_return AcpPermissionOutcome::unanswered(); // answered on the computer already
  }
  self->settleWaiter(sessionId, AcpPermissionOutcome::unanswered());
  self->resolvedElsewhere_.erase(sessionId);
  found->second.setPending(request, self->nowText());
  OneShot<AcpPermissionOutcome> answer;
  self->waiters_[sessionId] = answer;
  self->store_->upsert(found->second.record, true);
  try {
    AcpPermissionOutcome outcome = co_await answer.value();
    co_return outcome;
  } catch (...) {
    co_return AcpPermissionOutcome::unanswered();
  }
}

void AcpConnector::settleWaiter(const std::string &sessionId, const AcpPermissionOutcome &outcome) {
  auto waiter = waiters_.find(sessionId);
  if (waiter == waiters_.end()) {
    return;
  }
  OneShot<AcpPermissionOutcome> answer = waiter->second;
  waiters_.erase(waiter);
  answer.resume(outcome);
}

bool AcpConnector::cancelPendingPermission(const std::string &sessionId) {
  auto waiter = waiters_.find(sessionId);
  if (waiter == waiters_.end()) {
    return false;
  }
  OneShot<AcpPermissionOutcome> answer = waiter->second;
  waiters_.erase(waiter);
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
    found->second.clearPending(nowText());
    store_->upsert(found->second.record, true);
  }
  answer.resume(AcpPermissionOutcome::cancelled());
  return true;
}

Awaitable<ConnectorOutcome> AcpConnector::approve(std::string taskId, std::string requestId,
                                                  Command::Approve::Decision decision,
                                                  std::optional<ApprovalAnswers> answers) {
  auto self = shared_from_this();
  const std::string sessionId = self->sessionId(taskId);
  auto found = self->sessions_.find(sessionId);
  const bool held = found != self->sessions_.end() && found->second.pending &&
                    found->second.pending->toolCall.toolCallId == requestId &&
                    self->waiters_.contains(sessionId);
  if (!held) {
    auto resolved = self->resolvedElsewhere_.find(sessionId);
    if (resolved != self->resolvedElsewhere_.end() && resolved->second == requestId) {
      throw ConnectorError::refusal("这个请求已在电脑上处理");
    }
    throw ConnectorError::refusal("没有待审批的请求（可能已经处理过了）");
  }
  auto optionId = found->second.pending->optionId(decision, answers);
  if (!optionId) {
    const std::string choice = decision == Command::Approve::Decision::allow ? "允许" : "拒绝";
    throw ConnectorError::refusal(self->spec_.name + " 没有提供「" + choice + "」选项");
  }
  self->noteCommandActivity();
  OneShot<AcpPermissionOutcome> answer = self->waiters_.at(sessionId);
  self->waiters_.erase(sessionId);
  found->second.clearPending(self->nowText());
  self->store_->upsert(found->second.record, true);
  answer.resume(AcpPermissionOutcome::selected(*optionId));
  const bool live = self->turns_.contains(sessionId) || self->reverseOwner_.contains(sessionId);
  co_return ConnectorOutcome{taskId, live, true};
}

Awaitable<void> AcpConnector::handleAgentNotification(std::string method, JSONValue params,
                                                      std::optional<UUID> link) {
  auto self = shared_from_this();
  if (method != "session/update") {
    // The process's other notifications (available commands, …) are not used.
    if (link) {
      co_await self->handleReverseNotification(std::move(method), std::move(params), *link);
    }
    co_return;
  }
  const JSONValue *sessionMember = params["sessionId"];
  const JSONValue *update = params["update"];
  if (sessionMember == nullptr || sessionMember->stringValue() == nullptr || update == nullptr) {
    co_return;
  }
  const std::string sessionId = *sessionMember->stringValue();
  if (!link) {
    if (auto replay = self->replays_.find(sessionId); replay != self->replays_.end()) {
      replay->second.apply(AcpSessionUpdate::fromJSON(*update), self->nowText());
      co_return; // the history of a load; published once the load is done
    }
  }
  auto owner = self->reverseOwner_.find(sessionId);
  const bool fromOwner =
      owner != self->reverseOwner_.end() ? (link && *link == owner->second) : !link;
  if (!fromOwner) {
    co_return;
  }
  auto found = self->sessions_.find(sessionId);
  if (found == self->sessions_.end()) {
    co_return;
  }
  const TaskRecord before = found->second.record;
  found->second.apply(AcpSessionUpdate::fromJSON(*update), self->nowText());
  if (found->second.record != before) {
    self->store_->upsert(found->second.record, true);
  }
}

bool AcpConnector::controllable(const std::string &sessionId, bool otherwise) const {
  if (reverseOwner_.contains(sessionId)) {
    return otherwise;
  }
  if (turns_.contains(sessionId) || loaded_.contains(sessionId)) {
    return true;
  }
  if (!knownCapabilities_) {
    return otherwise;
  }
  return knownCapabilities_->canContinueSessions();
}

} // namespace kestro::acp
