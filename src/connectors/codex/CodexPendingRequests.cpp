// The app-server's requests to the host: approvals and questions become the pending request of
// their thread's task; auto-approval, refusals of requests no live task owns, and the error for
// kinds the host does not handle are answered at once. A follow-up text can answer a question.
// The requests of a sub-agent's thread wait on the task of the thread that spawned it.

#include "connectors/codex/CodexPendingRequests.hpp"
#include "async/Async.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::codex {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("codexconnector");
  return log;
}

std::string_view kindWord(PendingRequest::Kind kind) {
  switch (kind) {
  case PendingRequest::Kind::command:
    return "command";
  case PendingRequest::Kind::fileChange:
    return "fileChange";
  case PendingRequest::Kind::permission:
    return "permission";
  case PendingRequest::Kind::input:
    return "input";
  }
  return "command";
}

// The thread shows the request as the one it waits on.
void waitOn(CodexLiveThreads::LiveThread &thread, const std::string &key,
            const PendingRequest &pending) {
  thread.pendingKey = key;
  thread.pendingRequest = pending;
  thread.status = pending.kind == PendingRequest::Kind::input ? TaskStatus::waitingInput
                                                              : TaskStatus::waitingApproval;
}

} // namespace

CodexPendingRequests::CodexPendingRequests(std::shared_ptr<CodexAppServer> server,
                                           std::shared_ptr<TaskStore> store,
                                           std::shared_ptr<CodexLiveThreads> threads,
                                           bool sharedDesktop)
    : server_(std::move(server)), store_(std::move(store)), threads_(std::move(threads)),
      sharedDesktop_(sharedDesktop) {}

void CodexPendingRequests::clear() {
  subAgentParents_.clear();
  subAgentOrder_.clear();
}

Awaitable<void> CodexPendingRequests::apply(CodexServerRequest request) {
  auto self = shared_from_this();
  const std::optional<PendingRequest::Kind> kind =
      CodexServerRequest::pendingRequestKind(request.kind);
  if (!kind) {
    if (!sharedDesktop_) {
      co_await autoAnswer(request);
    }
    co_return;
  }
  if (sharedDesktop_ && request.threadId && threads_->find(*request.threadId) == nullptr) {
    threads_->adopt(*request.threadId, std::nullopt);
  }
  const std::optional<std::string> owner =
      request.threadId ? requestOwner(*request.threadId) : std::nullopt;
  if (!owner) {
    if (!sharedDesktop_) {
      logger().error(LogMessage() << "收到不属于任何实时任务的审批请求 "
                                  << logPublic(request.method) << "，按拒绝处理");
      co_await autoAnswer(request);
    }
    co_return;
  }
  // A sub-agent's request waits on the task of the thread that spawned it.
  const std::string threadId = *owner;
  if (*kind != PendingRequest::Kind::input) {
    bool handled = co_await autoApprove(request, threadId);
    if (handled) {
      co_return;
    }
  }
  PendingRequest pending = pendingRequest(request, *kind);
  if (sharedDesktop_) {
    threads_->claim(threadId);
  }
  const std::string key = request.key();
  threads_->change(threadId, [&](LiveThread &thread) { waitOn(thread, key, pending); });
  logger().info(LogMessage() << "挂起审批 " << logPublic(request.method) << " " << logPublic(key)
                             << " kind=" << logPublic(std::string(kindWord(*kind))));
  threads_->publish(threadId);
}

Awaitable<bool> CodexPendingRequests::autoApprove(const CodexServerRequest &request,
                                                  const std::string &threadId) {
  auto self = shared_from_this();
  const LiveThread *thread = threads_->find(threadId);
  if (sharedDesktop_ && (thread == nullptr || !thread->phoneTurn)) {
    co_return false;
  }
  std::optional<std::string> workingDirectory;
  if (thread) {
    workingDirectory = thread->projectPath;
  }
  if (!store_->autoApproves("codex:" + threadId, workingDirectory)) {
    co_return false;
  }
  std::optional<JSONValue> result = approvalResult(request, CodexApprovalDecision::accept);
  if (!result) {
    co_return false;
  }
  const std::string key = request.key();
  const std::string method = request.method;
  try {
    auto server = server_;
    co_await server->respond(key, *result);
    logger().info(LogMessage() << "项目已开自动批准，放行 " << logPublic(method) << " "
                               << logPublic(key));
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
    logger().error(LogMessage() << "自动批准 " << logPublic(key) << " 失败："
                                << logPublic(describeForUserOrLog(std::current_exception())));
  }
  co_return true;
}

Awaitable<void> CodexPendingRequests::autoAnswer(const CodexServerRequest &request) {
  auto self = shared_from_this();
  auto server = server_;
  const std::string key = request.key();
  const std::string method = request.method;
  try {
    if (std::optional<JSONValue> result = refusalResult(request)) {
      co_await server->respond(key, *result);
      logger().info(LogMessage() << "拒绝服务端请求 " << logPublic(method) << " "
                                 << logPublic(key));
    } else {
      std::string message = "Kestro 不实现 " + method;
      co_await server->respond(key, unsupportedRequestCode, std::move(message));
    }
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
    logger().error(LogMessage() << "回复服务端请求 " << logPublic(key) << " 失败："
                                << logPublic(describeForUserOrLog(std::current_exception())));
  }
}

// Codex asks for several approvals at once when it runs tool calls side by side, and a newer
// request takes the place of the shown one; each still waits for its own answer, so once the
// shown one is answered or settled the oldest one left is shown, or the turn would wait for an
// answer the phone never offers.
bool CodexPendingRequests::showWaitingRequest(const std::string &threadId) {
  const LiveThread *thread = threads_->find(threadId);
  if (thread == nullptr || thread->pendingKey) {
    return false;
  }
  for (const auto &request : server_->pendingServerRequests()) {
    const std::optional<PendingRequest::Kind> kind =
        CodexServerRequest::pendingRequestKind(request.kind);
    if (!kind || !request.threadId || requestOwner(*request.threadId) != threadId) {
      continue;
    }
    const PendingRequest pending = pendingRequest(request, *kind);
    const std::string key = request.key();
    threads_->change(threadId, [&](LiveThread &edited) { waitOn(edited, key, pending); });
    return true;
  }
  return false;
}

std::optional<std::string> CodexPendingRequests::requestOwner(const std::string &threadId) const {
  if (threads_->find(threadId) != nullptr) {
    return threadId;
  }
  if (auto parent = subAgentParents_.find(threadId);
      parent != subAgentParents_.end() && threads_->find(parent->second) != nullptr) {
    return parent->second;
  }
  return std::nullopt;
}

// Codex runs a sub-agent in a thread of its own, named by the spawning tool call's item; the
// sub-agent's approvals and questions carry that thread, which no task shows. On a shared
// desktop app-server such a thread is adopted as a task of its own instead.
void CodexPendingRequests::noteSubAgents(const std::string &threadId, const CodexItem &item) {
  if (sharedDesktop_ || item.type != "collabAgentToolCall") {
    return;
  }
  const std::optional<std::string> owner = requestOwner(threadId);
  const JSONValue *receivers = item.raw["receiverThreadIds"];
  if (!owner || receivers == nullptr || receivers->arrayValue() == nullptr) {
    return;
  }
  for (const auto &receiver : *receivers->arrayValue()) {
    const std::string *child = receiver.stringValue();
    if (child == nullptr || child->empty() || threads_->find(*child) != nullptr) {
      continue;
    }
    if (subAgentParents_.insert_or_assign(*child, *owner).second) {
      subAgentOrder_.push_back(*child);
    }
  }
  while (subAgentOrder_.size() > CodexLiveThreads::maxTrackedThreads) {
    subAgentParents_.erase(subAgentOrder_.front());
    subAgentOrder_.pop_front();
  }
}

std::optional<CodexServerRequest>
CodexPendingRequests::pendingUserInput(const std::string &threadId) const {
  const LiveThread *thread = threads_->find(threadId);
  if (thread == nullptr || !thread->pendingKey) {
    return std::nullopt;
  }
  auto request = server_->pendingServerRequest(*thread->pendingKey);
  if (!request || request->kind != CodexServerRequest::Kind(CodexServerRequestCase::userInput)) {
    return std::nullopt;
  }
  return request;
}

Awaitable<bool> CodexPendingRequests::answerUserInput(const CodexServerRequest &request,
                                                      const std::string &text) {
  auto self = shared_from_this();
  auto server = server_;
  std::vector<std::string> ids;
  if (const JSONValue *questions = request.params["questions"];
      questions && questions->arrayValue()) {
    for (const auto &question : *questions->arrayValue()) {
      if (const JSONValue *id = question["id"]; id && id->stringValue()) {
        ids.push_back(*id->stringValue());
      }
    }
  }
  const std::string key = request.key();
  if (ids.empty()) {
    try {
      JSONValue empty = JSONValue::object({{"answers", JSONValue(JSONValue::Object{})}});
      co_await server->respond(key, std::move(empty));
    } catch (...) {
      if (isCancellation(std::current_exception())) {
        throw;
      }
    }
    co_return false;
  }
  JSONValue::Object answers;
  for (const auto &id : ids) {
    answers[id] = JSONValue::object({{"answers", JSONValue::array({text})}});
  }
  JSONValue result = JSONValue::object({{"answers", JSONValue(std::move(answers))}});
  co_await server->respond(key, std::move(result));
  logger().info(LogMessage() << "用 followUp 回答了 "
                             << logPublic(static_cast<std::int64_t>(ids.size())) << " 个问题 "
                             << logPublic(key));
  co_return true;
}

void CodexPendingRequests::forgetPendingRequest(const std::string &threadId,
                                                const std::string &key) {
  const LiveThread *thread = threads_->find(threadId);
  if (thread == nullptr || thread->pendingKey != key) {
    return;
  }
  threads_->change(threadId, [](LiveThread &edited) {
    edited.pendingKey.reset();
    edited.pendingRequest.reset();
    if (edited.status == TaskStatus::waitingApproval || edited.status == TaskStatus::waitingInput) {
      edited.status = TaskStatus::running;
    }
  });
  showWaitingRequest(threadId);
  threads_->publish(threadId);
}

} // namespace kestro::codex
