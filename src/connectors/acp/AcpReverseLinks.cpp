// Sessions that an instance of the agent running on the computer offers over a reverse link:
// announcements, the turns it reports, permission requests answered on the computer, and the
// phone driving such sessions over the link (new task, follow-up, interrupt) as far as the
// link's capabilities allow. When a link ends, its sessions return to the launched process.

#include "connectors/acp/AcpReverseLinks.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/acp/AcpClient.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &reverseLog() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

// Missing, non-string and empty members all give null, so callers need one check for an unusable
// field. The pointer refers into `params`, so it is valid only until that value is moved or
// destroyed.
const std::string *nonEmptyMember(const JSONValue &params, std::string_view key) {
  const JSONValue *member = params[key];
  if (member == nullptr || member->stringValue() == nullptr || member->stringValue()->empty()) {
    return nullptr;
  }
  return member->stringValue();
}

// Shared by the two checks in `start` that find the new task can no longer go out over the chosen
// link: one after the session is opened, one after it is published.
constexpr std::string_view linkGoneText = "电脑上的连接已断开，没能新建任务";

} // namespace

// Gives the id by value, so a caller can keep it across a suspension during which the entry in
// `owners_` may be erased.
std::optional<UUID> AcpReverseLinks::owner(const std::string &sessionId) const {
  auto found = owners_.find(sessionId);
  return found == owners_.end() ? std::nullopt : std::optional<UUID>(found->second);
}

// Attaching under an id already present replaces its entry. No session changes hands here:
// ownership comes later, through `announce` or `start`.
void AcpReverseLinks::attach(UUID link, AcpReverseLink reverse) {
  links_[link] = std::move(reverse);
}

bool AcpReverseLinks::offersNewSession() const {
  return std::any_of(links_.begin(), links_.end(),
                     [](const auto &link) { return link.second.capabilities.newSession; });
}

// Counted from `owners_` on each call, so no separate counter has to be kept in step when sessions
// change hands.
std::size_t AcpReverseLinks::ownedCount(const UUID &link) const {
  std::size_t count = 0;
  for (const auto &[sessionId, owner] : owners_) {
    count += owner == link ? 1 : 0;
  }
  return count;
}

// ---- what a link sends ------------------------------------------------------------------------

Awaitable<void> AcpReverseLinks::handleNotification(std::string method, JSONValue params,
                                                    UUID link) {
  auto self = connector_.shared_from_this();
  const std::string *session = nonEmptyMember(params, "sessionId");
  if (session == nullptr) {
    co_return;
  }
  // Copied because `session` points into `params`, which is moved into `announce` below.
  const std::string sessionId = *session;
  if (method == "_kestro/session") {
    co_await announce(sessionId, std::move(params), link);
  } else if (method == "_kestro/turn") {
    // Published only when the report was applied; a repeated "started" or a report from a link
    // that does not own the session returns false and stays silent.
    if (reportTurn(sessionId, params, link)) {
      self->sessions_.publish(sessionId);
    }
  } else if (method == "_kestro/permission_resolved") {
    self->permissions_.resolvedElsewhere(sessionId, params, link);
  }
}

// Takes the session over for `link`, or returns without an answer when a rule forbids it. It
// checks the rules, may release a closed link that still owns the session, checks again, and then
// builds the state and records the ownership without suspending in between.
Awaitable<void> AcpReverseLinks::announce(std::string sessionId, JSONValue params, UUID link) {
  auto self = connector_.shared_from_this();
  if (!links_.contains(link)) {
    co_return;
  }
  const std::string *cwdMember = nonEmptyMember(params, "cwd");
  if (cwdMember == nullptr) {
    co_return;
  }
  const std::string cwd = *cwdMember;
  if (self->turns_.contains(sessionId)) {
    co_return; // the launched process runs a turn of it
  }
  // Ownership moves only away from a link whose peer is already closed. `release` then gives back
  // all sessions of that link, not just this one. The owner's id is copied first because `release`
  // erases the entry that `owner` points to.
  if (auto owner = owners_.find(sessionId); owner != owners_.end() && owner->second != link) {
    const UUID other = owner->second;
    auto otherLink = links_.find(other);
    if (otherLink == links_.end() || !otherLink->second.peer->isClosed()) {
      reverseLog().notice(LogMessage() << "acp reverse link tried to claim a session owned by "
                                          "another live link; ignored");
      co_return;
    }
    co_await release(other);
  }
  // The limit applies to sessions new to the link: a link already at the limit can still announce
  // one it owns again, for instance with a changed title, while one more session is ignored.
  const bool ownsAlready = this->owner(sessionId) == link;
  if (!ownsAlready && ownedCount(link) >= AcpConnector::maxAnnouncedSessions) {
    reverseLog().notice(LogMessage()
                        << "acp reverse link " << logPublic(link.text()) << " reached "
                        << logPublic(AcpConnector::maxAnnouncedSessions) << " sessions; ignored");
    co_return;
  }
  const std::string taskId = self->identity_.taskId(sessionId);
  // A session known only from the store (after a restart, say) continues from its record.
  std::optional<AcpSessionState> known;
  // The store is asked only when the session is not held in memory, so an older stored record
  // cannot replace the live state. Artifacts and the system permission are dropped from the record
  // before it becomes a state.
  if (!self->sessions_.contains(sessionId)) {
    if (auto record = self->store_->task(taskId)) {
      record->artifacts.reset();
      record->systemPermission.reset();
      known = AcpSessionState(AcpConnector::aged(std::move(*record), self->wallNow()));
    }
  }
  // Releasing the other link suspends this coroutine, so the conditions tested above may have
  // changed: this link may be gone, a launched turn may have begun, or another link may have
  // claimed the session. The checks are repeated before anything is written.
  auto attached = links_.find(link);
  if (attached == links_.end() || self->turns_.contains(sessionId)) {
    co_return;
  }
  if (auto owner = this->owner(sessionId); owner && *owner != link) {
    co_return;
  }
  if (this->owner(sessionId) != link && ownedCount(link) >= AcpConnector::maxAnnouncedSessions) {
    co_return;
  }
  const AcpHello::Capabilities capabilities = attached->second.capabilities;

  AcpSessionState state;
  // The order matters: the held state carries the current turn, the stored record carries the
  // history, and a new record is the last resort.
  if (const AcpSessionState *held = self->sessions_.find(sessionId)) {
    state = *held;
  } else if (known) {
    state = std::move(*known);
  } else {
    state = AcpSessionState(self->sessions_.newRecord(sessionId, cwd, TaskOrigin::desktop, false));
  }
  if (const JSONValue *title = params["title"]; title != nullptr && title->stringValue()) {
    state.applyTitle(*title->stringValue());
  }
  // The phone may continue the session only if the link takes prompts, the same capability that
  // `followUp` tests.
  state.record.controllable = capabilities.prompt;
  owners_[sessionId] = link;
  self->sessions_.unload(sessionId);
  self->sessions_.put(sessionId, state);
  self->sessions_.trimTranscripts(sessionId);
  self->store_->claimLive(taskId, self->liveOwnerToken_);
  // Looked up again because the state was copied into the session table and the transcripts were
  // trimmed since; the local copy serves only when the table no longer has the session.
  const AcpSessionState *current = self->sessions_.find(sessionId);
  self->store_->upsert(current != nullptr ? current->record : state.record, true);
}

// Applies a turn the link reports and says whether there is something to publish. Reports count
// only from the owning link, for a session that is held and with a string `state`; values other
// than "started" and "ended" change nothing.
bool AcpReverseLinks::reportTurn(const std::string &sessionId, const JSONValue &params,
                                 const UUID &link) {
  auto owner = owners_.find(sessionId);
  AcpSessionState *found = connector_.sessions_.find(sessionId);
  const JSONValue *stateMember = params["state"];
  if (owner == owners_.end() || owner->second != link || found == nullptr ||
      stateMember == nullptr || stateMember->stringValue() == nullptr) {
    return false;
  }
  const std::string &reported = *stateMember->stringValue();
  AcpSessionState &state = *found;
  if (reported == "started") {
    // A prompt from the phone has already begun the turn, so the agent's "started" for it ends
    // here. Going on would erase the token in `prompts_`, and `promptFinished` would then ignore
    // the answer to that prompt.
    if (state.running) {
      return false;
    }
    // Requests left from before the new turn are settled as unanswered, and dropping the token
    // keeps a late answer to an earlier prompt from ending this turn.
    connector_.permissions_.settle(sessionId, AcpPermissionOutcome::unanswered());
    prompts_.erase(sessionId);
    state.beginTurn("", {}, connector_.nowText());
    return true;
  }
  if (reported == "ended") {
    // Once the token is gone, the answer to the phone's own prompt, arriving after this report,
    // finds nothing in `promptFinished` and cannot end the turn a second time.
    prompts_.erase(sessionId);
    connector_.permissions_.settle(sessionId, AcpPermissionOutcome::unanswered());
    if (state.running) {
      // The reason stays empty when `stopReason` is missing or not a string; the turn ends all the
      // same.
      std::optional<AcpStopReason> reason;
      if (const JSONValue *stop = params["stopReason"]; stop != nullptr && stop->stringValue()) {
        reason = fromWire<AcpStopReason>(*stop->stringValue());
      }
      state.endTurn(reason, std::nullopt, connector_.nowText());
    } else {
      state.clearPending(connector_.nowText());
    }
    return true;
  }
  return false;
}

// ---- the end of a link ------------------------------------------------------------------------

Awaitable<bool> AcpReverseLinks::release(UUID link) {
  auto self = connector_.shared_from_this();
  // Erasing the link first makes a second call for the same id return false without touching any
  // session.
  if (links_.erase(link) == 0) {
    co_return false;
  }
  std::vector<std::string> released;
  // Iterates over a copy because the loop erases from `owners_`.
  for (const auto &[sessionId, owner] : std::map<std::string, UUID>(owners_)) {
    if (owner != link) {
      continue;
    }
    owners_.erase(sessionId);
    prompts_.erase(sessionId);
    self->permissions_.releaseLinked(sessionId);
    if (AcpSessionState *found = self->sessions_.find(sessionId)) {
      AcpSessionState &state = *found;
      // A running turn can no longer report its end over this link, so it is closed as cancelled;
      // an idle session only loses what was pending.
      if (state.running) {
        state.endTurn(AcpStopReason::cancelled, std::nullopt, self->nowText());
      } else {
        state.clearPending(self->nowText());
      }
      state.record.controllable = self->controllable(sessionId, false);
      released.push_back(sessionId);
    }
  }
  // The store is written in a second pass, after every session of the link has lost its owner and
  // had its turn closed.
  for (const auto &sessionId : released) {
    AcpSessionState *found = self->sessions_.find(sessionId);
    if (owners_.contains(sessionId) || found == nullptr) {
      continue; // another link took it over meanwhile
    }
    // A copy, so that the id and record used below do not depend on the held session, which the
    // last call gives up.
    const TaskRecord record = found->record;
    // `start` marks the tasks it opens from the phone with this origin; those are also handed to
    // the archive.
    if (record.origin == TaskOrigin::watch) {
      self->archive_->remember(self->id_, record);
    }
    self->store_->upsert(record, true);
    self->sessions_.release(record.id, sessionId);
  }
  if (!released.empty()) {
    self->sessions_.trimTranscripts(released.front());
  }
  co_return true;
}

// ---- the phone driving a link's sessions ------------------------------------------------------

Awaitable<ConnectorOutcome> AcpReverseLinks::start(std::string projectPath, std::string prompt,
                                                   ImageFiles images) {
  auto self = connector_.shared_from_this();
  std::optional<UUID> chosen;
  // Takes the first link in the order of the map, that is by id and not by time of attachment,
  // that can open sessions.
  for (const auto &[link, reverse] : links_) {
    if (reverse.capabilities.newSession) {
      chosen = link;
      break;
    }
  }
  if (!chosen) {
    throw ConnectorError::refusal(self->spec_.name +
                                  " 没有配置启动命令，也没有在电脑上运行，没法从手机新建任务");
  }
  // Images and an empty prompt are refused before `openSession`, so a refused command leaves no
  // new session behind on the agent.
  if (!images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  if (prompt.empty()) {
    throw ConnectorError::refusal("消息不能为空");
  }
  const UUID link = *chosen;
  // Copied because the entry in `links_` may vanish while the session is being opened; the copy
  // also keeps the peer alive.
  const AcpReverseLink reverse = links_.at(link);
  AcpClient client(reverse.peer);
  AcpConnector::OpenedSession opened = co_await self->openSession(client, projectPath);
  const std::string sessionId = opened.sessionId;
  const std::optional<AgentToolsInjection> injection = std::move(opened.injection);
  if (!links_.contains(link)) {
    throw ConnectorError::refusal(std::string(linkGoneText));
  }
  // Being owned by this same link is fine: the agent may have announced the session while it was
  // being opened. A different owner, or a turn of the launched process, leads to a refusal.
  if (auto owner = this->owner(sessionId);
      (owner && *owner != link) || self->turns_.contains(sessionId)) {
    throw ConnectorError::refusal("agent 返回的会话 " + sessionId +
                                  " 已由另一条连接或 Kestro 自己在驱动，没能新建任务");
  }
  const std::string taskId = self->identity_.taskId(sessionId);
  AcpSessionState state;
  if (const AcpSessionState *held = self->sessions_.find(sessionId)) {
    state = *held;
  } else {
    state = AcpSessionState(
        self->sessions_.newRecord(sessionId, projectPath, TaskOrigin::desktop, false));
  }
  // Set on both paths, so a session that its announcement recorded as `desktop` also counts as
  // started from the phone.
  state.record.origin = TaskOrigin::watch;
  state.record.controllable = reverse.capabilities.prompt;
  state.beginTurn(prompt, {}, self->nowText());
  owners_[sessionId] = link;
  self->sessions_.unload(sessionId);
  // The token names this one prompt. Whoever ends the turn first erases it, and `promptFinished`
  // acts only while it still matches.
  const UUID turn = UUID::random();
  prompts_[sessionId] = turn;
  self->sessions_.put(sessionId, std::move(state));
  self->sessions_.trimTranscripts(sessionId);
  // Can be bound only now, since the task id derives from the session id the agent returned.
  if (injection) {
    self->registry_->bind(injection->token, taskId);
  }
  self->store_->claimLive(taskId, self->liveOwnerToken_);
  self->sessions_.publish(sessionId);
  // The prompt goes out only if the link still owns the session and the token is still the one
  // stored above, so nothing is sent for a turn that was ended or replaced.
  if (this->owner(sessionId) != link || !prompts_.contains(sessionId) ||
      prompts_.at(sessionId) != turn) {
    throw ConnectorError::refusal(std::string(linkGoneText));
  }
  sendPrompt(prompt, sessionId, turn, reverse.peer);
  co_return ConnectorOutcome{taskId, true, true};
}

Awaitable<ConnectorOutcome> AcpReverseLinks::followUp(std::string sessionId, std::string taskId,
                                                      std::string prompt, ImageFiles images) {
  auto self = connector_.shared_from_this();
  // Without an owner the lookup gives `end()`, so an unowned session, a detached link and a link
  // that takes no prompts share one refusal.
  std::optional<UUID> owner = this->owner(sessionId);
  auto attached = owner ? links_.find(*owner) : links_.end();
  if (attached == links_.end() || !attached->second.capabilities.prompt) {
    throw ConnectorError::refusal("这个会话正在电脑上运行，请在电脑上继续");
  }
  if (!images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  if (prompt.empty()) {
    throw ConnectorError::refusal("消息不能为空");
  }
  AcpSessionState *found = self->sessions_.find(sessionId);
  // One turn at a time: a second prompt would overwrite the token of the first, whose answer would
  // then be ignored.
  if (found == nullptr || found->running) {
    throw ConnectorError::refusal("这个会话正在运行，等它这一轮结束再续聊");
  }
  const UUID link = *owner;
  std::shared_ptr<JSONRPCPeer> peer = attached->second.peer;
  found->beginTurn(prompt, {}, self->nowText());
  const UUID turn = UUID::random();
  prompts_[sessionId] = turn;
  self->sessions_.publish(sessionId);
  if (this->owner(sessionId) != link || !prompts_.contains(sessionId) ||
      prompts_.at(sessionId) != turn) {
    throw ConnectorError::refusal("电脑上的连接已断开，这条消息没有发出去");
  }
  sendPrompt(prompt, sessionId, turn, peer);
  co_return ConnectorOutcome{taskId, true, true};
}

// Sends the cancellation but does not end the turn itself; that happens when the link reports
// "ended", the prompt is answered or the link is released.
Awaitable<ConnectorOutcome> AcpReverseLinks::interrupt(std::string sessionId, std::string taskId) {
  auto self = connector_.shared_from_this();
  std::optional<UUID> owner = this->owner(sessionId);
  auto attached = owner ? links_.find(*owner) : links_.end();
  if (attached == links_.end() || !attached->second.capabilities.cancel) {
    throw ConnectorError::refusal("这个会话正在电脑上运行，只能在电脑上中断");
  }
  std::shared_ptr<JSONRPCPeer> peer = attached->second.peer;
  if (self->permissions_.cancelPending(sessionId)) {
    // The answer goes out before the cancellation: its waiter runs ahead of us on this
    // executor and writes it in one go.
    co_await boost::asio::post(self->executor_, boost::asio::use_awaitable);
  }
  peer->notify("session/cancel", JSONValue::object({{"sessionId", sessionId}}));
  co_return ConnectorOutcome{taskId, true, true};
}

void AcpReverseLinks::sendPrompt(std::string prompt, std::string sessionId, UUID turn,
                                 std::shared_ptr<JSONRPCPeer> peer) {
  // A weak reference, so a prompt that waits long for its answer does not keep the connector
  // alive; if the connector is gone by then, the result is dropped. The peer is held strongly
  // until the answer arrives.
  std::weak_ptr<AcpConnector> weak = connector_.weak_from_this();
  auto work = [weak, peer, prompt = std::move(prompt), sessionId, turn]() -> Awaitable<void> {
    const AcpClient client(peer);
    const std::vector<AcpImage> images;
    const auto end = co_await AcpConnector::runPrompt(client, sessionId, prompt, images);
    if (auto self = weak.lock()) {
      co_await self->reverse_.promptFinished(sessionId, turn, end.stop, end.error);
    }
  };
  connector_.tasks_.spawn(connector_.executor_, std::move(work), "acp reverse prompt");
}

Awaitable<void> AcpReverseLinks::promptFinished(std::string sessionId, UUID turn,
                                                std::optional<AcpStopReason> stop,
                                                std::optional<std::string> error) {
  auto self = connector_.shared_from_this();
  auto token = prompts_.find(sessionId);
  // Example: prompt A is sent, the link reports "ended", and a follow-up stores token B. When the
  // answer to A arrives, A differs from B and the newer turn runs on.
  if (token == prompts_.end() || token->second != turn) {
    co_return; // the agent reported the end already, or the link was released
  }
  prompts_.erase(token);
  AcpSessionState *found = self->sessions_.find(sessionId);
  if (!owners_.contains(sessionId) || found == nullptr || !found->running) {
    co_return;
  }
  self->permissions_.settle(sessionId, AcpPermissionOutcome::unanswered());
  // An error takes precedence: the turn then ends with the error text and no stop reason.
  if (error) {
    found->endTurn(std::nullopt, error, self->nowText());
  } else {
    found->endTurn(stop, std::nullopt, self->nowText());
  }
  self->sessions_.publish(sessionId);
}

} // namespace kestro::acp
