/*
 * Keeps each request that waits for the phone in a map under one key, next to side maps for its
 * question and for requests that ran out of time. A request enters through `handleControl` or
 * `holdForApproval`; both store the hold, let `pend` put the request on the session, publish, and
 * schedule a timed job. An answer, cancel or time-out takes the hold out of the map before the
 * session is updated, because `showNextHold` then picks the next request from what is left. Timed
 * jobs carry the hold's token, so one that outlives its hold does nothing.
 */
#include "connectors/claude/ClaudeHolds.hpp"

#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/claude/ClaudeHookOutput.hpp"
#include "connectors/claude/ClaudeJSON.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &holdsLogger() {
  static const PlatformLogger log = PlatformLogger::agent("claude");
  return log;
}

// Sent to runs as the reason of a deny; a released hook call gets an empty 204 instead and sees no
// text.
constexpr std::string_view releasedText = "这一轮已经结束";
constexpr std::string_view deniedText = "用户在手机上拒绝了";
constexpr std::string_view skippedText = "用户在手机上跳过了这个问题";
constexpr std::string_view noChoiceText = "没有收到选项，请先选好再提交";
constexpr std::string_view timedOutText = "手机上一直没有回应，这次没有执行";

} // namespace

// Compares channel identity, not content. A hook hold is on no channel, so it gives false.
bool ClaudeHolds::PendingHold::isOn(const std::shared_ptr<ClaudeControlChannel> &control) const {
  const auto *held = std::get_if<Control>(&channel);
  return held && held->channel == control;
}

bool ClaudeHolds::PendingHold::answer(const ClaudePermissionDecision &decision) const {
  if (const auto *hook = std::get_if<Hook>(&channel)) {
    return hook->hold->answer(
        LocalHookServer::Response::json(ClaudeHookOutput::permission(decision)));
  }
  const auto &control = std::get<Control>(channel);
  return control.channel->send(
      ClaudeControlOutput::response(control.requestId, decision, control.input));
}

void ClaudeHolds::PendingHold::release(const std::string &message) const {
  if (const auto *hook = std::get_if<Hook>(&channel)) {
    hook->hold->answer(LocalHookServer::Response::noContent());
    return;
  }
  const auto &control = std::get<Control>(channel);
  control.channel->send(ClaudeControlOutput::response(
      control.requestId, ClaudePermissionDecision::deny(message), control.input));
}

// A settled hold without the time-out flag also describes one the connector has just answered. The
// test therefore means "dropped" only for holds still in `holds_`, which is why the answering
// methods erase the entry first and work on a copy.
bool ClaudeHolds::PendingHold::wasDropped() const {
  const auto *hook = std::get_if<Hook>(&channel);
  return hook && hook->hold->isSettled() && !hook->timedOut->load();
}

ClaudeHolds::ClaudeHolds(ClaudeSessionTable &sessions, std::shared_ptr<TaskStore> store,
                         std::shared_ptr<Clock> clock, Duration approvalTimeout, Cleanup cleanup)
    : sessions_(sessions), store_(std::move(store)), clock_(std::move(clock)),
      approvalTimeout_(approvalTimeout), cleanup_(std::move(cleanup)) {}

// Serials start at 1 and grow with each stored hold, replacements included, so a replaced key
// moves to the back of its session's queue.
void ClaudeHolds::replaceHold(const std::string &key, PendingHold hold) {
  hold.serial = ++holdSerial_;
  // The request an older hold stands for is no longer shown, so its caller is let go rather
  // than left waiting: a hook call gets 204, a run a deny.
  if (auto older = holds_.find(key); older != holds_.end()) {
    // The copy is needed because the next line overwrites the entry. The new hold is in place
    // before the older caller is let go.
    PendingHold replaced = older->second;
    older->second = std::move(hold);
    replaced.release(std::string(releasedText));
    return;
  }
  holds_.emplace(key, std::move(hold));
}

// ---- control requests of runs ---------------------------------------------------------------

void ClaudeHolds::handleControl(const std::string &line,
                                const std::optional<std::string> &sessionId,
                                const std::shared_ptr<ClaudeControlChannel> &channel,
                                const std::string &workingDirectory) {
  auto request = ClaudeControlRequest::decode(line);
  if (!request) {
    return;
  }
  if (const auto *unsupported = std::get_if<ClaudeControlRequest::Unsupported>(&request->value)) {
    holdsLogger().info(LogMessage()
                       << "claude 发来不认识的控制请求 " << logPublic(unsupported->subtype));
    channel->send(ClaudeControlOutput::error(unsupported->requestId,
                                             "Kestro 不处理 " + unsupported->subtype));
    return;
  }
  if (const auto *cancel = std::get_if<ClaudeControlRequest::Cancel>(&request->value)) {
    std::optional<std::string> found;
    // The map may be keyed by tool use id while a cancel names the request id, so the entry has to
    // be searched for. A request "r1" for tool use "t1" is stored under "t1" and found here
    // through "r1". The channel must match too, since another run could use the same request id.
    for (const auto &[key, hold] : holds_) {
      const auto *control = std::get_if<PendingHold::Control>(&hold.channel);
      if (control && control->channel == channel && control->requestId == cancel->requestId) {
        found = key;
        break;
      }
    }
    // The request was already answered, expired or replaced, so there is nothing to take back.
    if (!found) {
      return;
    }
    // Erased before `settle`, which looks for the session's next request in `holds_` and could
    // otherwise show the cancelled one again. The cancel itself gets no response.
    holds_.erase(*found);
    questionHolds_.erase(*found);
    if (settle(*found)) {
      sessions_.publish(true);
    }
    return;
  }

  const auto can = std::get<ClaudeControlRequest::CanUseTool>(request->value);
  // Without a session there is nothing to show the request on, so the run gets a deny at once
  // instead of waiting for the time-out.
  if (!sessionId) {
    channel->send(ClaudeControlOutput::response(
        can.requestId, ClaudePermissionDecision::deny("Kestro 还没认出这个会话"), can.input));
    return;
  }
  auto object = claude::parseObject(can.input);
  auto asked = ClaudeAskedQuestions::make(can.toolName, object);
  // The folder decides whether the project approves by itself. The path of a known session wins
  // over the run's working directory.
  std::string folder = workingDirectory;
  if (Session *known = sessions_.find(*sessionId)) {
    folder = known->projectPath;
  }
  // A question is held even where the project approves by itself, because it needs a choice that
  // an automatic allow could not supply.
  if (!asked && store_->autoApproves(ClaudeSessionTable::taskIdOf(*sessionId), folder)) {
    holdsLogger().info(LogMessage() << "项目已开自动批准，放行 " << logPublic(can.toolName));
    channel->send(
        ClaudeControlOutput::response(can.requestId, ClaudePermissionDecision::allow(), can.input));
    return;
  }
  const std::string key = can.toolUseId.value_or(can.requestId);
  PendingHold hold{PendingHold::Control{channel, can.requestId, can.input}, UUID::random(),
                   *sessionId, std::nullopt, 0};
  // Copied out before the hold is moved away. The timed job below compares it to tell this hold
  // from a later one under the same key.
  const UUID token = hold.token;
  replaceHold(key, std::move(hold));
  ClaudeHookEvent event =
      ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::permissionRequest, *sessionId, folder);
  event.toolName = can.toolName;
  // Must follow `replaceHold`: `pend` copies the shown request into the hold it finds under this
  // key, and a hold without that copy is skipped by `showNextHold`.
  pend(event, key, can.toolName, ClaudeHookEvent::summarize(object), asked);
  sessions_.publish(true);
  cleanup_(approvalTimeout_, [key, token](ClaudeHolds &holds) { holds.expire(key, token); });
}

// Ends a run's request that got no answer in time: the run gets a deny, and the request is
// remembered so that the phone can still answer it late.
void ClaudeHolds::expire(const std::string &key, const UUID &token) {
  auto found = holds_.find(key);
  // The request was answered or its key now belongs to a newer hold, whose own timer will deal
  // with it.
  if (found == holds_.end() || found->second.token != token) {
    return;
  }
  PendingHold hold = found->second;
  holds_.erase(found);
  questionHolds_.erase(key);
  hold.release(std::string(timedOutText));
  // Has to run before `settle`, which clears the pending request copied here. A request waiting
  // behind a newer one is not found by this loop and so is not remembered.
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

// Takes the request off the session that shows it and lets that session go on. False when no
// session shows it, as for one held behind a newer request; callers then have nothing to publish.
bool ClaudeHolds::settle(const std::string &key) {
  for (const auto &[id, session] : sessions_.all()) {
    if (session.pendingRequest && session.pendingRequest->id == key) {
      // The id is copied because `apply` works on the same table this loop reads. Returning right
      // after it also keeps the loop from going on over a table that may have changed.
      const std::string sessionId = id;
      sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::userPromptSubmit,
                                                    sessionId, session.projectPath),
                      [this](Session &changed, const ClaudeHookEvent &) {
                        // The order matters: `showNextHold` does nothing while a request is still
                        // set, and when it finds one it replaces the running status with a waiting
                        // one.
                        changed.pendingRequest.reset();
                        changed.setStatus(TaskStatus::running);
                        showNextHold(changed);
                      });
      return true;
    }
  }
  return false;
}

void ClaudeHolds::rememberLate(ClaudeLateRequest late, const std::string &key) {
  lateRequests_.insert_or_assign(key, std::move(late));
  // The map is sorted by key, not by age, so the oldest entry is found by scanning `since`. With
  // 64 remembered, a request under a new key makes 65 and the oldest one goes; storing again under
  // a known key removes nothing.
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

LocalHookServer::Reply ClaudeHolds::holdForApproval(const ClaudeHookEvent &event) {
  // A call without a tool use id gets a random key, so two such calls do not replace each other.
  const std::string key = event.toolUseId.value_or(UUID::random().text());
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  // The time-out callback touches the shared flag and nothing else of the connector, so it needs
  // no access to the maps from the server's thread. The flag is set before the reply is made.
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
  // Runs one second after the server's own limit (1801 against 1800). Unlike `expire`, it removes
  // just the hold: the session keeps showing the request, and `takeLate` can still read it from
  // there.
  cleanup_(hookHoldCleanup, [key, token](ClaudeHolds &holds) {
    auto found = holds.holds_.find(key);
    if (found != holds.holds_.end() && found->second.token == token) {
      holds.holds_.erase(found);
    }
  });
  // The same object stays in `holds_`, so answering the stored hold answers this call.
  return hold;
}

bool ClaudeHolds::dropEndedHolds() {
  // Every hold the connector answers or releases leaves `holds_` first, so a settled hook hold
  // still in it was ended by the hook server: at its time limit, after which the request stays
  // shown for a late answer, or because the caller went away. Claude Code ends the hook script
  // when the user answers the prompt on the computer, so such a request is no longer open: an
  // answer from the phone would only resume a session that has moved on without it.
  std::vector<std::string> ended;
  // Keys are collected first because erasing inside the loop would break its iterator, and
  // `settle` walks `holds_` as well.
  for (const auto &[key, hold] : holds_) {
    if (hold.wasDropped()) {
      ended.push_back(key);
    }
  }
  bool changed = false;
  for (const auto &key : ended) {
    holds_.erase(key);
    questionHolds_.erase(key);
    // `settle` stands on the left so that it runs for each key; the other way round, the first
    // change would skip it for the rest.
    changed = settle(key) || changed;
  }
  return changed;
}

// Makes the request the one its session shows, replacing an older one there. The older hold stays
// in `holds_` with its own copy of the request and can be shown again later.
void ClaudeHolds::pend(const ClaudeHookEvent &event, const std::string &requestId,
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
  // Keeps a copy of the request with its hold, but only if the session really shows it now.
  // `showNextHold` restores the request from this copy.
  if (auto held = holds_.find(requestId); held != holds_.end()) {
    const Session *known = sessions_.find(event.sessionId);
    if (known && known->pendingRequest && known->pendingRequest->id == requestId) {
      held->second.request = known->pendingRequest;
    }
  }
}

bool ClaudeHolds::showNextHold(Session &session) const {
  if (session.pendingRequest) {
    return false;
  }
  const PendingHold *next = nullptr;
  for (const auto &[key, hold] : holds_) {
    // Dropped holds are passed over, since their callers are gone. Of the rest the lowest serial
    // wins: with 4 and 7 waiting after 9 was answered, 4 is shown.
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
  // Copied, so the hold keeps its request and can show it again if another one covers it.
  session.pendingRequest = next->request;
  return true;
}

void ClaudeHolds::releaseHold(const Session &session) {
  auto held = detachHold(session);
  releaseDetached(held);
}

std::vector<ClaudeHolds::PendingHold> ClaudeHolds::detachHold(const Session &session) {
  // The shown request and those held behind it: none of them is answered once the turn is over.
  std::vector<PendingHold> detached;
  // A hook request past its time limit is still shown but has no hold, so the loop below would
  // miss its question.
  if (session.pendingRequest) {
    questionHolds_.erase(session.pendingRequest->id);
  }
  for (auto hold = holds_.begin(); hold != holds_.end();) {
    const bool shown = session.pendingRequest && hold->first == session.pendingRequest->id;
    // Hook payloads may lack a session id, which is stored as empty text. Such holds match by key
    // alone; otherwise unrelated ones would be taken together.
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

void ClaudeHolds::releaseDetached(std::vector<PendingHold> &holds) {
  for (const auto &hold : holds) {
    hold.release(std::string(releasedText));
  }
}

// False when the question is no longer held or its caller could not be reached. The session is
// then left as it was, still showing the request, but the hold and the question entry are gone.
bool ClaudeHolds::answerQuestion(const std::string &key, const std::string &sessionId,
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
  sessions_.apply(
      ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::userPromptSubmit, sessionId, cwd),
      [this, key](Session &session, const ClaudeHookEvent &) {
        // The session may show a newer request by now, which must stay.
        if (session.pendingRequest && session.pendingRequest->id == key) {
          session.pendingRequest.reset();
        }
        session.setStatus(TaskStatus::running);
        showNextHold(session);
      });
  sessions_.publish(true);
  return true;
}

bool ClaudeHolds::answer(const std::string &id, const std::string &requestId,
                         Command::Approve::Decision decision,
                         const std::optional<ApprovalAnswers> &answers) {
  const bool allowed = decision == Command::Approve::Decision::allow;
  if (auto question = questionHolds_.find(requestId); question != questionHolds_.end()) {
    ClaudePermissionDecision answer = ClaudePermissionDecision::deny(std::string(skippedText));
    if (allowed) {
      auto picked = question->second.asked.claudeAnswers(answers.value_or(ApprovalAnswers{}));
      // Thrown before anything is erased, so the question stays held and the phone can send the
      // answer again with a choice.
      if (picked.empty()) {
        throw ConnectorError::refusal(std::string(noChoiceText));
      }
      answer = ClaudePermissionDecision::allow(question->second.asked.answeredInput(picked));
    }
    // The meaning flips here: `answerQuestion` gives true for a delivered answer, while this
    // method gives true for a late one.
    return !answerQuestion(requestId, id, answer);
  }
  std::optional<PendingHold> hold;
  if (auto found = holds_.find(requestId); found != holds_.end()) {
    hold = found->second;
    holds_.erase(found);
  }
  const auto answer = allowed ? ClaudePermissionDecision::allow()
                              : ClaudePermissionDecision::deny(std::string(deniedText));
  // The hold is gone or its caller can no longer be reached. The session is not touched, so a late
  // answer can still find the request on it.
  if (!hold || !hold->answer(answer)) {
    return true;
  }
  const bool onHook = hold->isHook();
  std::string cwd;
  if (Session *known = sessions_.find(id)) {
    cwd = known->projectPath;
  }
  sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::userPromptSubmit, id, cwd),
                  [this, allowed, onHook](Session &session, const ClaudeHookEvent &) {
                    session.pendingRequest.reset();
                    // A run that is denied goes on with that result, so it counts as running. Only
                    // a denial on a hook call marks the session interrupted, and `showNextHold`
                    // may still turn either status into a waiting one.
                    session.setStatus(allowed || !onHook ? TaskStatus::running
                                                         : TaskStatus::interrupted);
                    showNextHold(session);
                  });
  sessions_.publish(true);
  return false;
}

ClaudeHolds::LateAnswer ClaudeHolds::takeLate(const std::string &id, const std::string &requestId,
                                              Command::Approve::Decision decision,
                                              const std::optional<ApprovalAnswers> &answers,
                                              bool ownTurn) {
  // The request can come from two places: those remembered by `expire`, or the session that still
  // shows it, as after a hook time-out. The session's version wins when both exist.
  std::optional<ClaudeLateRequest> late;
  if (auto remembered = lateRequests_.find(requestId); remembered != lateRequests_.end()) {
    late = remembered->second;
  }
  if (Session *known = sessions_.find(id);
      known && known->pendingRequest && known->pendingRequest->id == requestId) {
    std::optional<std::string> transcript;
    if (!ownTurn) {
      transcript = known->transcriptPath;
    }
    late = ClaudeLateRequest{id, *known->pendingRequest, transcript, clock_->wallNow()};
  }
  if (!late) {
    throw ConnectorError::refusal("这条审批已经处理过了");
  }
  // Worked out before the entries are erased, so an exception here would leave the request
  // available for another try.
  auto prompt = late->followUp(decision, answers);
  lateRequests_.erase(requestId);
  questionHolds_.erase(requestId);
  if (Session *known = sessions_.find(id);
      known && known->pendingRequest && known->pendingRequest->id == requestId) {
    known->pendingRequest.reset();
    // The update time moves only when another request takes the place of this one.
    if (showNextHold(*known)) {
      known->updatedAt = sessions_.nowText();
    }
  }
  sessions_.publish(true);
  return LateAnswer{std::move(*late), std::move(prompt)};
}

// The pointer leads into `questionHolds_` and is valid until that entry is erased, so it must not
// be kept across calls that answer or release requests.
const ClaudeHolds::QuestionHold *ClaudeHolds::question(const std::string &key) const {
  auto found = questionHolds_.find(key);
  return found == questionHolds_.end() ? nullptr : &found->second;
}

bool ClaudeHolds::isOn(const std::string &key,
                       const std::shared_ptr<ClaudeControlChannel> &channel) const {
  auto hold = holds_.find(key);
  return hold != holds_.end() && hold->second.isOn(channel);
}

// Sends nothing and leaves the sessions as they are. Timers of the erased holds find no matching
// entry later.
void ClaudeHolds::forgetOn(const std::shared_ptr<ClaudeControlChannel> &channel) {
  for (auto hold = holds_.begin(); hold != holds_.end();) {
    if (hold->second.isOn(channel)) {
      questionHolds_.erase(hold->first);
      hold = holds_.erase(hold);
    } else {
      ++hold;
    }
  }
}

void ClaudeHolds::stop(const ChannelTest &ending, const std::string &message) {
  for (const auto &[key, hold] : holds_) {
    const auto *control = std::get_if<PendingHold::Control>(&hold.channel);
    // Skipped holds get no message but are still dropped by the `clear` below. Hook holds have no
    // channel and are always released.
    if (control && (ending(control->channel) || control->channel->isClosed())) {
      continue;
    }
    hold.release(message);
  }
  holds_.clear();
  questionHolds_.clear();
}

} // namespace kestro
