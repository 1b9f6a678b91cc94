// Requests held for the phone: the control requests of the connector's own runs, the permission
// requests of desktop sessions held on their hook calls, the phone's answers to both, and the
// answers that come after the request stopped waiting.

#include <atomic>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("claude");
  return log;
}

ConnectorError failure(std::string message) { return ConnectorError::refusal(std::move(message)); }

constexpr std::string_view releasedText = "这一轮已经结束";
constexpr std::string_view deniedText = "用户在手机上拒绝了";
constexpr std::string_view skippedText = "用户在手机上跳过了这个问题";
constexpr std::string_view noChoiceText = "没有收到选项，请先选好再提交";
constexpr std::string_view timedOutText = "手机上一直没有回应，这次没有执行";

} // namespace

void ClaudeConnector::startCleanup(Duration after, std::function<void(ClaudeConnector &)> job) {
  std::weak_ptr<ClaudeConnector> weak = shared_from_this();
  auto clock = clock_;
  auto waiting = [weak, clock, after, job]() -> Awaitable<void> {
    try {
      co_await clock->sleepFor(after);
    } catch (const boost::system::system_error &) {
      // A cancelled wait still runs the clean-up: its token check keeps it harmless.
    }
    if (auto connector = weak.lock()) {
      job(*connector);
    }
  };
  tasks_.spawn(executor_, std::move(waiting), "claude hold timer");
}

void ClaudeConnector::replaceHold(const std::string &key, PendingHold hold) {
  hold.serial = ++holdSerial_;
  // The request an older hold stands for is no longer shown, so its caller is let go rather
  // than left waiting: a hook call gets 204, a run a deny.
  if (auto older = holds_.find(key); older != holds_.end()) {
    PendingHold replaced = older->second;
    older->second = std::move(hold);
    replaced.release(std::string(releasedText));
    return;
  }
  holds_.emplace(key, std::move(hold));
}

// ---- control requests of runs ---------------------------------------------------------------

Awaitable<void> ClaudeConnector::handleControl(std::string line,
                                               std::optional<std::string> sessionId,
                                               std::shared_ptr<ClaudeControlChannel> channel,
                                               std::string workingDirectory) {
  auto self = shared_from_this();
  auto request = ClaudeControlRequest::decode(line);
  if (!request) {
    co_return;
  }
  if (const auto *unsupported = std::get_if<ClaudeControlRequest::Unsupported>(&request->value)) {
    logger().info(LogMessage() << "claude 发来不认识的控制请求 "
                               << logPublic(unsupported->subtype));
    channel->send(ClaudeControlOutput::error(unsupported->requestId,
                                             "Kestro 不处理 " + unsupported->subtype));
    co_return;
  }
  if (const auto *cancel = std::get_if<ClaudeControlRequest::Cancel>(&request->value)) {
    std::optional<std::string> found;
    for (const auto &[key, hold] : holds_) {
      const auto *control = std::get_if<PendingHold::Control>(&hold.channel);
      if (control && control->channel == channel && control->requestId == cancel->requestId) {
        found = key;
        break;
      }
    }
    if (!found) {
      co_return;
    }
    holds_.erase(*found);
    questionHolds_.erase(*found);
    if (settle(*found)) {
      sessions_.publish(true);
    }
    co_return;
  }

  const auto can = std::get<ClaudeControlRequest::CanUseTool>(request->value);
  if (!sessionId) {
    channel->send(ClaudeControlOutput::response(
        can.requestId, ClaudePermissionDecision::deny("Kestro 还没认出这个会话"), can.input));
    co_return;
  }
  auto object = claude::parseObject(can.input);
  auto asked = ClaudeAskedQuestions::make(can.toolName, object);
  std::string folder = workingDirectory;
  if (Session *known = sessions_.find(*sessionId)) {
    folder = known->projectPath;
  }
  if (!asked && store_->autoApproves(taskId(*sessionId), folder)) {
    logger().info(LogMessage() << "项目已开自动批准，放行 " << logPublic(can.toolName));
    channel->send(
        ClaudeControlOutput::response(can.requestId, ClaudePermissionDecision::allow(), can.input));
    co_return;
  }
  const std::string key = can.toolUseId.value_or(can.requestId);
  PendingHold hold{PendingHold::Control{channel, can.requestId, can.input}, UUID::random(),
                   *sessionId, std::nullopt, 0};
  const UUID token = hold.token;
  replaceHold(key, std::move(hold));
  ClaudeHookEvent event = synthetic(ClaudeHookEvent::Kind::permissionRequest, *sessionId, folder);
  event.toolName = can.toolName;
  pend(event, key, can.toolName, ClaudeHookEvent::summarize(object), asked);
  sessions_.publish(true);
  startCleanup(approvalTimeout_,
               [key, token](ClaudeConnector &connector) { connector.expire(key, token); });
}

void ClaudeConnector::expire(const std::string &key, const UUID &token) {
  auto found = holds_.find(key);
  if (found == holds_.end() || found->second.token != token) {
    return;
  }
  PendingHold hold = found->second;
  holds_.erase(found);
  questionHolds_.erase(key);
  hold.release(std::string(timedOutText));
  for (const auto &[id, session] : sessions_.all()) {
    if (session.pendingRequest && session.pendingRequest->id == key) {
      rememberLate(ClaudeLateRequest{id, *session.pendingRequest, std::nullopt, clock_->wallNow()},
                   key);
      break;
    }
  }
  if (settle(key)) {
    sessions_.publish(true);
  }
}

bool ClaudeConnector::settle(const std::string &key) {
  for (const auto &[id, session] : sessions_.all()) {
    if (session.pendingRequest && session.pendingRequest->id == key) {
      const std::string sessionId = id;
      sessions_.apply(
          synthetic(ClaudeHookEvent::Kind::userPromptSubmit, sessionId, session.projectPath),
          [this](Session &changed, const ClaudeHookEvent &) {
            changed.pendingRequest.reset();
            changed.setStatus(TaskStatus::running);
            showNextHold(changed);
          });
      return true;
    }
  }
  return false;
}

void ClaudeConnector::rememberLate(ClaudeLateRequest late, const std::string &key) {
  lateRequests_.insert_or_assign(key, std::move(late));
  while (lateRequests_.size() > maxLateRequests) {
    auto oldest = lateRequests_.begin();
    for (auto entry = lateRequests_.begin(); entry != lateRequests_.end(); ++entry) {
      if (entry->second.since < oldest->second.since) {
        oldest = entry;
      }
    }
    lateRequests_.erase(oldest);
  }
}

// ---- hook holds -----------------------------------------------------------------------------

LocalHookServer::Reply ClaudeConnector::holdForApproval(const ClaudeHookEvent &event) {
  if (isOwnTurn(event.sessionId)) {
    return LocalHookServer::Response::noContent();
  }
  const std::string key = event.toolUseId.value_or(UUID::random().text());
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto hold = std::make_shared<LocalHookServer::Hold>(hookHoldLimit, [timedOut] {
    timedOut->store(true);
    return LocalHookServer::Response::noContent();
  });
  PendingHold pending{PendingHold::Hook{hold, timedOut}, UUID::random(), event.sessionId,
                      std::nullopt, 0};
  const UUID token = pending.token;
  replaceHold(key, std::move(pending));
  pend(event, key, event.toolName, event.toolInput, event.askedQuestions);
  sessions_.publish(true);
  startCleanup(hookHoldCleanup, [key, token](ClaudeConnector &connector) {
    auto found = connector.holds_.find(key);
    if (found != connector.holds_.end() && found->second.token == token) {
      connector.holds_.erase(found);
    }
  });
  return hold;
}

bool ClaudeConnector::dropEndedHolds() {
  // Every hold the connector answers or releases leaves `holds_` first, so a settled hook hold
  // still in it was ended by the hook server: at its time limit, after which the request stays
  // shown for a late answer, or because the caller went away. Claude Code ends the hook script
  // when the user answers the prompt on the computer, so such a request is no longer open: an
  // answer from the phone would only resume a session that has moved on without it.
  std::vector<std::string> ended;
  for (const auto &[key, hold] : holds_) {
    if (hold.wasDropped()) {
      ended.push_back(key);
    }
  }
  bool changed = false;
  for (const auto &key : ended) {
    holds_.erase(key);
    questionHolds_.erase(key);
    changed = settle(key) || changed;
  }
  return changed;
}

void ClaudeConnector::pend(const ClaudeHookEvent &event, const std::string &requestId,
                           const std::optional<std::string> &toolName,
                           const std::optional<std::string> &detail,
                           const std::optional<ClaudeAskedQuestions> &asked) {
  if (asked) {
    questionHolds_.insert_or_assign(requestId, QuestionHold{event.sessionId, *asked});
  }
  sessions_.apply(event, [&](Session &session, const ClaudeHookEvent &) {
    PendingRequest request;
    request.id = requestId;
    if (asked) {
      session.setStatus(TaskStatus::waitingInput);
      request.kind = PendingRequest::Kind::input;
      request.summary = asked->summary();
      request.question = asked->plainText();
      request.questions = asked->questions;
    } else {
      session.setStatus(TaskStatus::waitingApproval);
      request.kind = PendingRequest::Kind::permission;
      request.summary = toolName.value_or("请求权限");
      if (detail) {
        request.detail = text::prefix(*detail, detailLimit);
      }
    }
    session.pendingRequest = std::move(request);
  });
  if (auto held = holds_.find(requestId); held != holds_.end()) {
    const Session *known = sessions_.find(event.sessionId);
    if (known && known->pendingRequest && known->pendingRequest->id == requestId) {
      held->second.request = known->pendingRequest;
    }
  }
}

bool ClaudeConnector::showNextHold(Session &session) const {
  if (session.pendingRequest) {
    return false;
  }
  const PendingHold *next = nullptr;
  for (const auto &[key, hold] : holds_) {
    if (hold.sessionId == session.sessionId && hold.request && !hold.wasDropped() &&
        (!next || hold.serial < next->serial)) {
      next = &hold;
    }
  }
  if (!next) {
    return false;
  }
  session.setStatus(next->request->kind == PendingRequest::Kind::input
                        ? TaskStatus::waitingInput
                        : TaskStatus::waitingApproval);
  session.pendingRequest = next->request;
  return true;
}

LocalHookServer::Reply ClaudeConnector::endSession(const ClaudeHookEvent &event) {
  const Session *found = sessions_.find(event.sessionId);
  if (!found || isOwnTurn(event.sessionId)) {
    return LocalHookServer::Response::noContent();
  }
  bool cutOff = false;
  switch (found->status) {
  case TaskStatus::running:
  case TaskStatus::waitingApproval:
    cutOff = true;
    break;
  case TaskStatus::waitingInput:
    cutOff = found->pendingRequest.has_value();
    break;
  default:
    return LocalHookServer::Response::noContent();
  }
  const Session session = *found;
  releaseHold(session);
  sessions_.apply(event, [cutOff](Session &changed, const ClaudeHookEvent &) {
    changed.setStatus(cutOff ? TaskStatus::interrupted : TaskStatus::completed);
    changed.pendingRequest.reset();
  });
  sessions_.publish(false);
  return LocalHookServer::Response::noContent();
}

void ClaudeConnector::releaseHold(const Session &session) {
  auto held = detachHold(session);
  releaseDetached(held);
}

std::vector<ClaudeConnector::PendingHold> ClaudeConnector::detachHold(const Session &session) {
  // The shown request and those held behind it: none of them is answered once the turn is over.
  std::vector<PendingHold> detached;
  if (session.pendingRequest) {
    questionHolds_.erase(session.pendingRequest->id);
  }
  for (auto hold = holds_.begin(); hold != holds_.end();) {
    const bool shown = session.pendingRequest && hold->first == session.pendingRequest->id;
    if (shown || (!hold->second.sessionId.empty() && hold->second.sessionId == session.sessionId)) {
      questionHolds_.erase(hold->first);
      detached.push_back(hold->second);
      hold = holds_.erase(hold);
    } else {
      ++hold;
    }
  }
  return detached;
}

void ClaudeConnector::releaseDetached(std::vector<PendingHold> &holds) {
  for (const auto &hold : holds) {
    hold.release(std::string(releasedText));
  }
}

// ---- the phone's answers --------------------------------------------------------------------

Awaitable<ConnectorOutcome> ClaudeConnector::approve(ApproveRequest request) {
  auto self = shared_from_this();
  std::string taskId = std::move(request.taskId);
  std::string requestId = std::move(request.requestId);
  const Command::Approve::Decision decision = request.decision;
  std::optional<ApprovalAnswers> answers = std::move(request.answers);
  const std::string id = nativeId(taskId);
  const bool allowed = decision == Command::Approve::Decision::allow;
  if (dropEndedHolds()) {
    sessions_.publish(true);
  }
  bool late = false;
  if (auto question = questionHolds_.find(requestId); question != questionHolds_.end()) {
    ClaudePermissionDecision answer = ClaudePermissionDecision::deny(std::string(skippedText));
    if (allowed) {
      auto picked = question->second.asked.claudeAnswers(answers.value_or(ApprovalAnswers{}));
      if (picked.empty()) {
        throw failure(std::string(noChoiceText));
      }
      answer = ClaudePermissionDecision::allow(question->second.asked.answeredInput(picked));
    }
    if (answerQuestion(requestId, id, answer)) {
      co_return ConnectorOutcome{id, true, true};
    }
    late = true;
  } else {
    std::optional<PendingHold> hold;
    if (auto found = holds_.find(requestId); found != holds_.end()) {
      hold = found->second;
      holds_.erase(found);
    }
    const auto answer = allowed ? ClaudePermissionDecision::allow()
                                : ClaudePermissionDecision::deny(std::string(deniedText));
    if (!hold || !hold->answer(answer)) {
      late = true;
    } else {
      const bool onHook = hold->isHook();
      std::string cwd;
      if (Session *known = sessions_.find(id)) {
        cwd = known->projectPath;
      }
      sessions_.apply(synthetic(ClaudeHookEvent::Kind::userPromptSubmit, id, cwd),
                      [this, allowed, onHook](Session &session, const ClaudeHookEvent &) {
                        session.pendingRequest.reset();
                        session.setStatus(allowed || !onHook ? TaskStatus::running
                                                             : TaskStatus::interrupted);
                        showNextHold(session);
                      });
      sessions_.publish(true);
    }
  }
  if (late) {
    co_return co_await answerLate(std::move(taskId), std::move(requestId), decision,
                                  std::move(answers));
  }
  co_return ConnectorOutcome{id, true, true};
}

bool ClaudeConnector::answerQuestion(const std::string &key, const std::string &sessionId,
                                     const ClaudePermissionDecision &answer) {
  questionHolds_.erase(key);
  auto found = holds_.find(key);
  if (found == holds_.end()) {
    return false;
  }
  PendingHold hold = found->second;
  holds_.erase(found);
  if (!hold.answer(answer)) {
    return false;
  }
  std::string cwd;
  if (Session *known = sessions_.find(sessionId)) {
    cwd = known->projectPath;
  }
  sessions_.apply(synthetic(ClaudeHookEvent::Kind::userPromptSubmit, sessionId, cwd),
                  [this, key](Session &session, const ClaudeHookEvent &) {
                    if (session.pendingRequest && session.pendingRequest->id == key) {
                      session.pendingRequest.reset();
                    }
                    session.setStatus(TaskStatus::running);
                    showNextHold(session);
                  });
  sessions_.publish(true);
  return true;
}

Awaitable<ConnectorOutcome> ClaudeConnector::answerLate(std::string taskId, std::string requestId,
                                                        Command::Approve::Decision decision,
                                                        std::optional<ApprovalAnswers> answers) {
  auto self = shared_from_this();
  const std::string id = nativeId(taskId);
  std::optional<ClaudeLateRequest> late;
  if (auto remembered = lateRequests_.find(requestId); remembered != lateRequests_.end()) {
    late = remembered->second;
  }
  if (Session *known = sessions_.find(id);
      known && known->pendingRequest && known->pendingRequest->id == requestId) {
    std::optional<std::string> transcript;
    if (!isOwnTurn(id)) {
      transcript = known->transcriptPath;
    }
    late = ClaudeLateRequest{id, *known->pendingRequest, transcript, clock_->wallNow()};
  }
  if (!late) {
    throw failure("这条审批已经处理过了");
  }
  const auto prompt = late->followUp(decision, answers);
  lateRequests_.erase(requestId);
  questionHolds_.erase(requestId);
  if (Session *known = sessions_.find(id);
      known && known->pendingRequest && known->pendingRequest->id == requestId) {
    known->pendingRequest.reset();
    if (showNextHold(*known)) {
      known->updatedAt = sessions_.nowText();
    }
  }
  sessions_.publish(true);
  if (late->transcriptPath) {
    auto check = [requestId, path = *late->transcriptPath] {
      return ClaudeSessionHistory::hasToolResult(requestId, path);
    };
    bool dealtWith = co_await runBlocking(std::move(check));
    if (dealtWith) {
      throw failure("这条请求已经在电脑上处理过了");
    }
  }
  if (!prompt) {
    co_return ConnectorOutcome{id, true, true};
  }
  FollowUpRequest answer{std::move(taskId), *prompt};
  co_return co_await followUpTask(std::move(answer));
}

} // namespace kestro
