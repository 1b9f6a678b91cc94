/*
 * Turns an agent's stream of session updates into a transcript and a task record with status,
 * title and pending request. A turn starts with beginTurn(), takes updates through apply(), passes
 * through setPending() and clearPending() for a permission request, and closes with endTurn(). The
 * transcript spans turns and roles, while turnText holds just the agent's latest message of the
 * running turn and becomes the record's last message. Session ids are also mapped to task ids and
 * back here.
 */
#include "connectors/acp/AcpSessionState.hpp"

#include <algorithm>
#include <variant>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "util/Text.hpp"

namespace kestro::acp {

namespace {

constexpr std::size_t summaryLimit = 200;

bool isHorizontalSpace(char32_t codePoint) {
  switch (codePoint) {
  case U'\n':
  case U'\r':
  case U'\x0B':
  case U'\x0C':
  case U'\x85':
  case U'\x2028':
  case U'\x2029':
    return false;
  default:
    return text::isWhiteSpace(codePoint);
  }
}

} // namespace

// ---- identity --------------------------------------------------------------------------------

std::string AcpTaskIdentity::taskId(std::string_view sessionId) const {
  if (connectorId_) {
    return AcpTaskId::make(*connectorId_, sessionId);
  }
  return std::string(toWire(source_)) + ":" + std::string(sessionId);
}

std::optional<std::string> AcpTaskIdentity::sessionId(std::string_view taskId) const {
  if (connectorId_) {
    auto parts = AcpTaskId::parse(taskId);
    if (!parts || parts->connectorId != *connectorId_) {
      return std::nullopt;
    }
    return parts->sessionId;
  }
  const std::string prefix = std::string(toWire(source_)) + ":";
  // The size check refuses a prefix with nothing after it. Only the prefix is cut, so a session id
  // may itself contain ":".
  if (!taskId.starts_with(prefix) || taskId.size() == prefix.size()) {
    return std::nullopt;
  }
  return std::string(taskId.substr(prefix.size()));
}

// ---- transcript ------------------------------------------------------------------------------

void AcpTranscript::appendText(Message::Role role, const std::string &text,
                               const std::vector<AcpImage> &images, const std::string &at) {
  if (text.empty() && images.empty()) {
    return;
  }
  // Two agent messages can meet in one item when nothing was added between them, for instance
  // after a permission request for a known tool: "a" then "b" is stored as "a\nb".
  const bool separate = agentMessageEnded_ && role == Message::Role::agent && !text.empty();
  // An agent image without text leaves the mark set, so the line break still comes before the next
  // agent text.
  if (role != Message::Role::agent || !text.empty()) {
    agentMessageEnded_ = false;
  }
  if (!items_.empty() && role != Message::Role::tool && items_.back().role == role &&
      !pendingNewTurn_) {
    // Streamed chunks join the last item, which keeps its first id and time.
    Item &last = items_.back();
    if (separate && !last.text.empty()) {
      last.text += '\n';
    }
    last.text += text;
    last.images.insert(last.images.end(), images.begin(), images.end());
    return;
  }
  // Ids count turns and the segments in them: in turn 3 the prompt is "3-1", the reply "3-2" and,
  // after a tool item, the next reply "3-3". An empty prompt returns early above with
  // pendingNewTurn_ still set, so the agent's first text then opens the turn.
  if (role == Message::Role::user || pendingNewTurn_) {
    ++turn_;
    segment_ = 1;
  } else {
    ++segment_;
  }
  pendingNewTurn_ = false;
  items_.push_back(
      Item{std::to_string(turn_) + "-" + std::to_string(segment_), role, text, images, at});
  dropOldest();
}

void AcpTranscript::tool(const AcpToolCall &call, const std::string &at) {
  const std::string id = "tool-" + call.toolCallId;
  const std::string text = call.title ? *call.title : call.kind ? *call.kind : "tool";
  // A repeated call id changes the text of its item; position and time stay. If that item was
  // already dropped as too old, a new one is added.
  for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
    if (item->id == id) {
      item->text = text;
      return;
    }
  }
  items_.push_back(Item{id, Message::Role::tool, text, {}, at});
  dropOldest();
}

void AcpTranscript::dropOldest() {
  if (items_.size() > maxItems) {
    items_.erase(items_.begin(),
                 items_.begin() + static_cast<std::ptrdiff_t>(items_.size() - maxItems));
  }
}

std::vector<TranscriptEntry> AcpTranscript::entries() const {
  std::vector<TranscriptEntry> entries;
  entries.reserve(items_.size());
  for (const Item &item : items_) {
    TranscriptEntry entry;
    entry.message.id = item.id;
    entry.message.role = item.role;
    entry.message.createdAt = item.createdAt;
    // Trimmed only in this copy. The stored text keeps its outer spaces because later chunks are
    // joined to it: "Hello " and "world" must give "Hello world".
    entry.message.text = item.role == Message::Role::tool
                             ? truncateMessage(item.text, maxToolTextLength)
                             : text::trimmed(item.text);
    for (const AcpImage &image : item.images) {
      if (auto source = ImageSource::fromBase64(image.base64, image.mimeType)) {
        entry.images.push_back(std::move(*source));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---- session state ---------------------------------------------------------------------------

AcpSessionState::AcpSessionState(TaskRecord record) : record(std::move(record)) {
  // `this->` is needed: the plain name is the parameter, already moved from. A title equal to the
  // project name counts as a placeholder, which the first prompt may replace.
  titleLocked = !this->record.title.empty() && this->record.title != this->record.projectName;
}

// Line breaks become single spaces and empty lines vanish: "a\r\n\r\nb" gives "a b". Spaces inside
// a line are kept.
std::string AcpSessionState::singleLine(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t at = 0;
  auto flush = [&] {
    if (!piece.empty()) {
      pieces.push_back(std::move(piece));
    }
    piece.clear();
  };
  while (at < text.size()) {
    auto point = text::codePointAt(text, at);
    if (!point) {
      // A byte that does not decode is copied alone, so the scan still moves on.
      piece += text[at++];
      continue;
    }
    switch (point->value) {
    case U'\n':
    case U'\r':
    case U'\x0B':
    case U'\x0C':
    case U'\x85':
    case U'\x2028':
    case U'\x2029':
      flush();
      break;
    default:
      piece.append(text.substr(at, point->length));
    }
    at += point->length;
  }
  flush();
  std::string joined = text::joined(pieces, ' ');
  return std::string(text::trimmedWhere(joined, isHorizontalSpace));
}

// Does not look at titleLocked itself: beginTurn() checks it before offering a prompt, while a
// title sent by the agent replaces the current one unless it is blank.
void AcpSessionState::applyTitle(std::string_view source) {
  std::string line = singleLine(source);
  if (line.empty()) {
    return;
  }
  record.title = SessionFormatting::truncate(line, SessionFormatting::titleLimit);
  titleLocked = true;
}

void AcpSessionState::beginTurn(const std::string &prompt, const std::vector<AcpImage> &images,
                                const std::string &at) {
  // Set before the prompt is added; without it, a second prompt following an unanswered one would
  // merge into the same item.
  transcript.setPendingNewTurn(true);
  transcript.appendText(Message::Role::user, prompt, images, at);
  if (!titleLocked) {
    applyTitle(prompt);
  }
  running = true;
  turnText.clear();
  agentMessageEnded = false;
  pending.reset();
  // False for an empty prompt, so that apply() records user messages from the agent instead of
  // skipping them as an echo.
  promptRecordedThisTurn = !prompt.empty() || !images.empty();
  record.status = TaskStatus::running;
  record.pendingRequest.reset();
  record.updatedAt = at;
}

void AcpSessionState::apply(const AcpSessionUpdate &update, const std::string &at) {
  using U = AcpSessionUpdate;
  if (const auto *user = std::get_if<U::UserMessage>(&update.value)) {
    if (running && promptRecordedThisTurn) {
      return; // the agent's echo of the prompt beginTurn already recorded
    }
    transcript.appendText(Message::Role::user, user->content.text, user->content.images, at);
  } else if (const auto *agent = std::get_if<U::AgentMessage>(&update.value)) {
    transcript.appendText(Message::Role::agent, agent->content.text, agent->content.images, at);
    if (running && !agent->content.text.empty()) {
      // Cleared when the next text arrives, not when the message ends: "Looking", a tool call,
      // then "Done" leaves "Done", but a turn ending right after the call still has "Looking".
      if (agentMessageEnded) {
        turnText.clear();
        agentMessageEnded = false;
      }
      turnText += agent->content.text;
    }
  } else if (const auto *call = std::get_if<U::ToolCall>(&update.value)) {
    tools[call->call.toolCallId] = call->call;
    transcript.tool(call->call, at);
    endAgentMessage();
  } else if (const auto *change = std::get_if<U::ToolCallUpdate>(&update.value)) {
    auto known = tools.find(change->call.toolCallId);
    // An update of a call not seen before shows it as a new call.
    if (known == tools.end()) {
      endAgentMessage();
    }
    AcpToolCall merged = known != tools.end() ? known->second.merging(change->call) : change->call;
    tools[merged.toolCallId] = merged;
    transcript.tool(merged, at);
  } else if (const auto *info = std::get_if<U::SessionInfo>(&update.value)) {
    applyTitle(info->title.value_or(""));
  }
}

void AcpSessionState::endAgentMessage() {
  agentMessageEnded = true;
  transcript.endAgentMessage();
}

void AcpSessionState::setPending(const AcpPermissionRequest &request, const std::string &at) {
  auto known = tools.find(request.toolCall.toolCallId);
  const AcpToolCall tool =
      known != tools.end() ? known->second.merging(request.toolCall) : request.toolCall;
  // Saved for the first request only. A second one arriving before clearPending() would otherwise
  // save waitingApproval, and the session would return to that status.
  if (!pending) {
    statusBeforePending = record.status;
  }
  pending = request;
  endAgentMessage();
  record.status = TaskStatus::waitingApproval;

  PendingRequest shown;
  shown.id = tool.toolCallId;
  shown.kind = tool.pendingKind();
  const std::string label = tool.title ? *tool.title : tool.kind ? *tool.kind : "工具调用";
  shown.summary = SessionFormatting::truncate(singleLine(label), summaryLimit);
  if (tool.rawInput) {
    shown.detail = SessionFormatting::truncate(*tool.rawInput, SessionFormatting::detailLimit);
  } else if (tool.contentText) {
    shown.detail = SessionFormatting::truncate(*tool.contentText, SessionFormatting::detailLimit);
  }
  shown.questions = request.pendingQuestions();
  record.pendingRequest = std::move(shown);
  record.updatedAt = at;
}

void AcpSessionState::clearPending(const std::string &at) {
  if (!pending) {
    return;
  }
  pending.reset();
  record.pendingRequest.reset();
  // A request made outside a turn gives back the status it replaced, such as completed.
  record.status = running ? TaskStatus::running : statusBeforePending;
  record.updatedAt = at;
}

void AcpSessionState::endTurn(std::optional<AcpStopReason> reason,
                              const std::optional<std::string> &error, const std::string &at) {
  running = false;
  promptRecordedThisTurn = false;
  pending.reset();
  record.pendingRequest.reset();
  const std::string text = text::trimmed(turnText);
  // An error decides over any stop reason. Text the agent already wrote is still preferred as the
  // message; the error text shows only when there is none.
  if (error) {
    record.status = TaskStatus::failed;
    record.lastMessage = SessionFormatting::truncate(text.empty() ? *error : text,
                                                     SessionFormatting::lastMessageLimit);
  } else {
    std::optional<std::string> fallback;
    switch (reason.value_or(AcpStopReason::endTurn)) {
    case AcpStopReason::endTurn:
      record.status = TaskStatus::completed;
      break;
    case AcpStopReason::maxTokens:
      record.status = TaskStatus::failed;
      fallback = "回复达到了 token 上限";
      break;
    case AcpStopReason::maxTurnRequests:
      record.status = TaskStatus::failed;
      fallback = "这一轮的模型请求次数超过了上限";
      break;
    case AcpStopReason::refusal:
      record.status = TaskStatus::failed;
      fallback = "agent 拒绝继续这次请求";
      break;
    case AcpStopReason::cancelled:
      record.status = TaskStatus::interrupted;
      break;
    }
    // Agent text outranks the fallback. With neither, as in a cancelled turn without output,
    // lastMessage keeps its earlier value.
    if (!text.empty()) {
      record.lastMessage = SessionFormatting::truncate(text, SessionFormatting::lastMessageLimit);
    } else if (fallback) {
      record.lastMessage = *fallback;
    }
  }
  turnText.clear();
  agentMessageEnded = false;
  record.updatedAt = at;
}

} // namespace kestro::acp
