// The phone's answers to held requests, the answers that come after a request stopped waiting,
// the end of a desktop session, and the timers that clean the holds up.

#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

ConnectorError failure(std::string message) { return ConnectorError::refusal(std::move(message)); }

} // namespace

void ClaudeConnector::startCleanup(Duration after, std::function<void(ClaudeHolds &)> job) {
  // A weak pointer keeps a long timer from holding the connector alive. The clock is copied
  // because the wait may outlast the connector, whose `clock_` would then be gone.
  std::weak_ptr<ClaudeConnector> weak = shared_from_this();
  auto clock = clock_;
  auto waiting = [weak, clock, after, job]() -> Awaitable<void> {
    try {
      co_await clock->sleepFor(after);
    } catch (const boost::system::system_error &) {
      // A cancelled wait still runs the clean-up: its token check keeps it harmless.
    }
    // The pointer is locked only after the wait, and keeps the connector alive while the job runs
    // on its holds.
    if (auto connector = weak.lock()) {
      job(connector->holds_);
    }
  };
  tasks_.spawn(executor_, std::move(waiting), "claude hold timer");
}

// ---- the end of a desktop session -----------------------------------------------------------

LocalHookServer::Reply ClaudeConnector::endSession(const ClaudeHookEvent &event) {
  const Session *found = sessions_.find(event.sessionId);
  // An unknown session has nothing to end, and the connector's own turn is settled by the end of
  // its run, not by this hook.
  if (!found || isOwnTurn(event.sessionId)) {
    return LocalHookServer::Response::noContent();
  }
  // Tells a session cut off in its work from one that had finished. Waiting for input with a
  // request still pending gives interrupted; waiting for input without one gives completed. It is
  // worked out before the hold is released and the request cleared, since it depends on both
  // status and request.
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
    // A session in another state keeps its status, and nothing is published.
    return LocalHookServer::Response::noContent();
  }
  // Copied because `found` points into the table that is changed below.
  const Session session = *found;
  holds_.releaseHold(session);
  sessions_.apply(event, [cutOff](Session &changed, const ClaudeHookEvent &) {
    changed.setStatus(cutOff ? TaskStatus::interrupted : TaskStatus::completed);
    changed.pendingRequest.reset();
  });
  sessions_.publish(false);
  return LocalHookServer::Response::noContent();
}

// ---- the phone's answers --------------------------------------------------------------------

Awaitable<ConnectorOutcome> ClaudeConnector::approve(ApproveRequest request) {
  auto self = shared_from_this();
  std::string taskId = std::move(request.taskId);
  std::string requestId = std::move(request.requestId);
  const Command::Approve::Decision decision = request.decision;
  std::optional<ApprovalAnswers> answers = std::move(request.answers);
  const std::string id = nativeId(taskId);
  // Holds whose calls have ended are dropped first, so the answer is not matched to a call that no
  // longer listens.
  if (holds_.dropEndedHolds()) {
    sessions_.publish(true);
  }
  // True means the request was no longer waiting and the answer must take another way. The answers
  // are not moved in here, because `answerLate` still needs them.
  const bool late = holds_.answer(id, requestId, decision, answers);
  if (late) {
    co_return co_await answerLate(std::move(taskId), std::move(requestId), decision,
                                  std::move(answers));
  }
  co_return ConnectorOutcome{id, true, true};
}

Awaitable<ConnectorOutcome> ClaudeConnector::answerLate(std::string taskId, std::string requestId,
                                                        Command::Approve::Decision decision,
                                                        std::optional<ApprovalAnswers> answers) {
  auto self = shared_from_this();
  const std::string id = nativeId(taskId);
  auto taken = holds_.takeLate(id, requestId, decision, answers, isOwnTurn(id));
  const std::optional<ClaudeLateRequest> late = std::move(taken.late);
  const auto prompt = std::move(taken.prompt);
  if (late->transcriptPath) {
    // Captures its own copies, since it runs as blocking work away from the connector's state.
    auto check = [requestId, path = *late->transcriptPath] {
      return ClaudeSessionHistory::hasToolResult(requestId, path);
    };
    bool dealtWith = co_await runBlocking(std::move(check));
    // A result for this request in the transcript means it was settled on the computer. Sending
    // the answer now would start a turn about something already decided, so it is refused.
    if (dealtWith) {
      throw failure("这条请求已经在电脑上处理过了");
    }
  }
  // Without a prompt there is nothing to tell Claude Code, and the answer counts as accepted.
  // Otherwise the prompt goes out as an ordinary follow-up turn, under the same rules as one typed
  // on the phone.
  if (!prompt) {
    co_return ConnectorOutcome{id, true, true};
  }
  FollowUpRequest answer{std::move(taskId), *prompt};
  co_return co_await followUpTask(std::move(answer));
}

} // namespace kestro
