// The agent's permission requests: held on the phone until it answers, cancelled when their turn
// or their link ends, and given up when the computer answered them first.

#include "connectors/acp/AcpPermissions.hpp"

#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/acp/AcpConnector.hpp"

namespace kestro::acp {

namespace {

// The error form of "nobody answered", code -32001. handleRequest throws it only for requests that
// came over a reverse link; the launched process gets a normal result instead, because the JSON of
// an unanswered outcome has the cancelled form.
JSONRPCError noPhoneAnswer() { return JSONRPCError(AcpProtocol::noAnswerCode, "Kestro 没有答案"); }

} // namespace

Awaitable<JSONValue> AcpPermissions::handleRequest(std::string method, JSONValue params,
                                                   std::optional<UUID> link) {
  // Holds the connector, and so this object and its maps, alive while the coroutine is suspended
  // in askPhone.
  auto self = connector_.shared_from_this();
  if (method != "session/request_permission") {
    throw JSONRPCError(JSONRPCError::methodNotFound, "Kestro 不支持 " + method);
  }
  auto request = AcpPermissionRequest::fromParams(params);
  if (!request) {
    throw JSONRPCError(JSONRPCError::invalidParams, "看不懂的审批请求");
  }
  // A session owned by a reverse link takes requests from that link alone. The launched process is
  // told "cancelled" for it, and a different link gets the error.
  if (const std::optional<UUID> owner = self->reverse_.owner(request->sessionId)) {
    if (!link) {
      co_return AcpPermissionOutcome::cancelled().json(); // the link drives this session
    }
    if (*link != *owner) {
      throw noPhoneAnswer();
    }
    AcpPermissionOutcome outcome = co_await askPhone(std::move(*request));
    if (outcome.kind == AcpPermissionOutcome::Kind::unanswered) {
      throw noPhoneAnswer();
    }
    co_return outcome.json();
  }
  // No link owns the session here, so a request that still arrived over one is turned away before
  // the turn check, which is meant for the launched process.
  if (link) {
    throw noPhoneAnswer();
  }
  if (!self->turns_.contains(request->sessionId)) {
    // Nobody here waits for this session's turn (a turn cut off, say): nothing to ask.
    co_return AcpPermissionOutcome::cancelled().json();
  }
  AcpPermissionOutcome outcome = co_await askPhone(std::move(*request));
  co_return outcome.json();
}

// Registers the request as the session's single waiter and suspends until approve, a cancel, a
// report from the computer or a newer request resumes it. Nothing after the co_await touches
// `found`, so the session may disappear in the meantime.
Awaitable<AcpPermissionOutcome> AcpPermissions::askPhone(AcpPermissionRequest request) {
  auto self = connector_.shared_from_this();
  const std::string sessionId = request.sessionId;
  AcpSessionState *found = self->sessions_.find(sessionId);
  if (found == nullptr) {
    co_return AcpPermissionOutcome::unanswered();
  }
  // The report can overtake the request. If a link reported "t1" and the request for "t1" comes
  // afterwards, it ends here as unanswered; a request for "t2" passes, and the stale "t1" entry is
  // erased below.
  if (auto resolved = resolvedElsewhere_.find(sessionId);
      resolved != resolvedElsewhere_.end() && resolved->second == request.toolCall.toolCallId) {
    co_return AcpPermissionOutcome::unanswered(); // answered on the computer already
  }
  // A newer request displaces the one still waiting. Its coroutine has to be answered first, since
  // overwriting the map entry would leave it with nobody to resume it.
  settle(sessionId, AcpPermissionOutcome::unanswered());
  resolvedElsewhere_.erase(sessionId);
  found->setPending(request, self->nowText());
  OneShot<AcpPermissionOutcome> answer;
  // The map keeps a copy of the same one-shot that is awaited below, so resuming the copy wakes
  // this coroutine. It is stored before the record is published, because approve refuses a pending
  // request that has no waiter.
  waiters_[sessionId] = answer;
  self->store_->upsert(found->record, true);
  try {
    AcpPermissionOutcome outcome = co_await answer.value();
    co_return outcome;
  } catch (...) {
    co_return AcpPermissionOutcome::unanswered();
  }
}

// Only answers the waiter; the pending request stays in the session's record. Callers that must
// also clear the record use cancelPending.
void AcpPermissions::settle(const std::string &sessionId, const AcpPermissionOutcome &outcome) {
  auto waiter = waiters_.find(sessionId);
  if (waiter == waiters_.end()) {
    return;
  }
  OneShot<AcpPermissionOutcome> answer = waiter->second;
  // The entry leaves the map before the resume, here and in the other methods, so code woken by
  // the answer no longer finds this request waiting and cannot answer it twice.
  waiters_.erase(waiter);
  answer.resume(outcome);
}

bool AcpPermissions::cancelPending(const std::string &sessionId) {
  auto waiter = waiters_.find(sessionId);
  if (waiter == waiters_.end()) {
    return false;
  }
  OneShot<AcpPermissionOutcome> answer = waiter->second;
  waiters_.erase(waiter);
  if (AcpSessionState *found = connector_.sessions_.find(sessionId)) {
    found->clearPending(connector_.nowText());
    connector_.store_->upsert(found->record, true);
  }
  answer.resume(AcpPermissionOutcome::cancelled());
  return true;
}

void AcpPermissions::cancelProcessOwned() {
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
    if (connector_.reverse_.owns(waiter->first)) {
      ++waiter;
      continue;
    }
    OneShot<AcpPermissionOutcome> answer = waiter->second;
    // erase returns the next entry, which keeps the walk valid while entries are removed. Sessions
    // owned by a link are stepped over and go on waiting.
    waiter = waiters_.erase(waiter);
    answer.resume(AcpPermissionOutcome::cancelled());
  }
}

void AcpPermissions::cancelAll() {
  // The exchange empties the member map first and the loop walks the detached one, so a waiter
  // registered by resumed code cannot disturb the iteration.
  for (const auto &[sessionId, answer] : std::exchange(waiters_, {})) {
    answer.resume(AcpPermissionOutcome::cancelled());
  }
}

void AcpPermissions::releaseLinked(const std::string &sessionId) {
  resolvedElsewhere_.erase(sessionId);
  settle(sessionId, AcpPermissionOutcome::cancelled());
}

void AcpPermissions::resolvedElsewhere(const std::string &sessionId, const JSONValue &params,
                                       const UUID &link) {
  const JSONValue *toolCall = params["toolCallId"];
  // Only the link that owns the session may report for it; an unowned session yields an empty
  // owner, which equals no link. A missing or non-string id is ignored.
  if (connector_.reverse_.owner(sessionId) != link || toolCall == nullptr ||
      toolCall->stringValue() == nullptr) {
    return;
  }
  const std::string toolCallId = *toolCall->stringValue();
  // Recorded even when nothing is waiting, for the benefit of a request that arrives later and of
  // approve, which uses it to explain its refusal.
  resolvedElsewhere_[sessionId] = toolCallId;
  AcpSessionState *found = connector_.sessions_.find(sessionId);
  auto waiter = waiters_.find(sessionId);
  // The waiter is released only if it is about the reported tool call. A report for "t1" while
  // "t2" is pending leaves "t2" on the phone.
  if (found == nullptr || !found->pending || found->pending->toolCall.toolCallId != toolCallId ||
      waiter == waiters_.end()) {
    return;
  }
  OneShot<AcpPermissionOutcome> answer = waiter->second;
  waiters_.erase(waiter);
  found->clearPending(connector_.nowText());
  connector_.store_->upsert(found->record, true);
  answer.resume(AcpPermissionOutcome::unanswered());
}

Awaitable<ConnectorOutcome> AcpPermissions::approve(std::string taskId, std::string requestId,
                                                    Command::Approve::Decision decision,
                                                    std::optional<ApprovalAnswers> answers) {
  auto self = connector_.shared_from_this();
  const std::string sessionId = self->sessionId(taskId);
  AcpSessionState *found = self->sessions_.find(sessionId);
  // The request id from the phone is the tool call id, and it must match what is pending now, so a
  // late tap on a replaced request cannot approve its successor.
  const bool held = found != nullptr && found->pending &&
                    found->pending->toolCall.toolCallId == requestId &&
                    waiters_.contains(sessionId);
  if (!held) {
    auto resolved = resolvedElsewhere_.find(sessionId);
    if (resolved != resolvedElsewhere_.end() && resolved->second == requestId) {
      throw ConnectorError::refusal("这个请求已在电脑上处理");
    }
    throw ConnectorError::refusal("没有待审批的请求（可能已经处理过了）");
  }
  auto optionId = found->pending->optionId(decision, answers);
  // Refusing here leaves the waiter and the pending request in place. With only a "reject_once"
  // option, an allow is refused and the user can still deny.
  if (!optionId) {
    const std::string choice = decision == Command::Approve::Decision::allow ? "允许" : "拒绝";
    throw ConnectorError::refusal(self->spec_.name + " 没有提供「" + choice + "」选项");
  }
  self->idle_.noteCommandActivity();
  OneShot<AcpPermissionOutcome> answer = waiters_.at(sessionId);
  waiters_.erase(sessionId);
  // The chosen option id was copied out above, because this call drops the pending request it was
  // read from.
  found->clearPending(self->nowText());
  self->store_->upsert(found->record, true);
  answer.resume(AcpPermissionOutcome::selected(*optionId));
  const bool live = self->turns_.contains(sessionId) || self->reverse_.owns(sessionId);
  co_return ConnectorOutcome{taskId, live, true};
}

} // namespace kestro::acp
