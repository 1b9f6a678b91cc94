// The hook route and the session state machine: every change to a session, from a hook call or
// from the connector itself, goes through `apply`.

#include <utility>

#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeFailure.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "connectors/claude/ClaudeTranscriptText.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro {

// Permission requests and session ends return the reply of their own handler; the other events get
// an empty reply. In the switch, a case that breaks reaches the publish at the end, while one that
// returns early must publish for itself if it changed something visible.
Awaitable<LocalHookServer::Reply> ClaudeConnector::handleHook(LocalHookServer::Request request) {
  auto self = shared_from_this();
  const LocalHookServer::Reply nothing = LocalHookServer::Response::noContent();
  // A hook call tells that Claude Code went on: requests whose calls ended meanwhile go first.
  if (holds_.dropEndedHolds()) {
    sessions_.publish(true);
  }
  auto decoded = ClaudeHookEvent::decode(request.body);
  if (!decoded) {
    co_return nothing;
  }
  const ClaudeHookEvent event = std::move(*decoded);
  // Discarded and archived sessions are filtered before the switch, so no kind of event can bring
  // them back.
  if (event.sessionId.empty() || sessions_.isSuperseded(event.sessionId) ||
      watch_.isArchived(event.sessionId)) {
    co_return nothing;
  }
  using Kind = ClaudeHookEvent::Kind;
  switch (event.kind) {
  case Kind::permissionRequest:
    // The connector's own runs ask for permission over their process's streams; holding the hook
    // call too would ask the phone twice.
    if (isOwnTurn(event.sessionId)) {
      co_return nothing;
    }
    co_return holds_.holdForApproval(event);
  case Kind::sessionEnd:
    co_return endSession(event);
  case Kind::sessionStart: {
    Session *found = sessions_.find(event.sessionId);
    // A start alone creates no entry; only a session already in the table is updated.
    if (!found) {
      co_return nothing;
    }
    if (event.transcriptPath && !event.transcriptPath->empty()) {
      found->transcriptPath = event.transcriptPath;
    }
    // An empty folder never overwrites a known one, and an unchanged one causes no publish.
    if (!event.cwd.empty() && event.cwd != found->projectPath) {
      sessions_.apply(event, [](Session &session, const ClaudeHookEvent &changed) {
        session.projectPath = changed.cwd;
      });
      sessions_.publish(true);
    }
    co_return nothing;
  }
  case Kind::notification:
    // Other notifications say nothing about waiting for the user, so they leave the status alone.
    if (event.notificationType != "idle_prompt" && event.notificationType != "agent_needs_input") {
      co_return nothing;
    }
    sessions_.apply(event, [](Session &session, const ClaudeHookEvent &) {
      session.setStatus(TaskStatus::waitingInput);
    });
    break;
  case Kind::userPromptSubmit: {
    auto clock = clock_;
    sessions_.apply(event, [clock](Session &session, const ClaudeHookEvent &changed) {
      session.setStatus(TaskStatus::running);
      session.pendingRequest.reset();
      session.turnStartedAt = clock->wallNow();
      // Only a placeholder title is replaced. Once a prompt has given the title, later prompts
      // leave it. A prompt that is blank after the injected tags are removed keeps the
      // placeholder, so the next prompt can still supply the title.
      if (session.titleSource == TitleSource::placeholder) {
        std::string prompt =
            text::trimmed(ClaudeMessageReader::removingInjectedTags(changed.prompt.value_or("")));
        if (!prompt.empty()) {
          session.title = text::prefix(prompt, titleLimit);
          session.titleSource = TitleSource::prompt;
        }
      }
    });
    break;
  }
  case Kind::stop:
    co_await applyStop(event);
    break;
  case Kind::stopFailure:
    sessions_.apply(event, [](Session &session, const ClaudeHookEvent &changed) {
      // Status and diagnosis are read before they are overwritten; the last line of this change
      // needs the old values.
      const bool wasFailed = session.status == TaskStatus::failed;
      const auto previous = session.failureDiagnosis;
      session.setStatus(TaskStatus::failed);
      session.pendingRequest.reset();
      // Takes the first text that is present, not the first with content: a blank assistant
      // message still wins over the error details, and `lastMessage` then stays as it was.
      const std::optional<std::string> &text = changed.lastAssistantMessage
                                                   ? changed.lastAssistantMessage
                                               : changed.errorDetails ? changed.errorDetails
                                                                      : changed.error;
      if (text) {
        std::string trimmed = text::trimmed(*text);
        if (!trimmed.empty()) {
          session.lastMessage = text::prefix(trimmed, messageLimit);
        }
      }
      auto diagnosis = ClaudeFailure::diagnosis(changed.error, changed.errorDetails);
      // A repeated failure without a diagnosis keeps the earlier one. If a new prompt set the
      // session running in between, `wasFailed` is false and the old diagnosis is dropped, as it
      // belonged to another turn.
      session.failureDiagnosis = diagnosis ? diagnosis : wasFailed ? previous : std::nullopt;
    });
    break;
  }
  sessions_.publish(true);
  co_return nothing;
}

Awaitable<void> ClaudeConnector::applyStop(ClaudeHookEvent event) {
  auto self = shared_from_this();
  // The transcript is read as blocking work on a copy of the event, and only the results come back
  // to the connector's state.
  auto reading = [event] {
    std::optional<std::string> model;
    if (event.transcriptPath && !event.transcriptPath->empty()) {
      model = ClaudeModels::lastModel(*event.transcriptPath, ClaudeModels::transcriptTailBytes);
    }
    return std::make_pair(model, ClaudeTranscriptText::finalMessage(event));
  };
  auto read = co_await runBlocking(std::move(reading));
  const std::optional<std::string> modelName = read.first;
  const std::optional<std::string> message = read.second;
  std::optional<std::string> optionId;
  if (modelName) {
    // The offer hears of every model name found, but the session's model changes only if the name
    // can be parsed, and then to its family. Otherwise the earlier value stays.
    offer_->noteModel(*modelName);
    if (auto parsed = ClaudeModels::parse(*modelName)) {
      optionId = parsed->family;
    }
  }
  // The session may have been archived while the transcript was read.
  if (watch_.isArchived(event.sessionId)) {
    co_return;
  }
  // A missing message or model leaves the session's earlier value in place; the status is set to
  // completed either way. Publishing is left to `handleHook`.
  sessions_.apply(event, [&message, &optionId](Session &session, const ClaudeHookEvent &) {
    session.setStatus(TaskStatus::completed);
    session.pendingRequest.reset();
    if (message) {
      session.lastMessage = text::trimmed(*message);
    }
    if (optionId) {
      session.model = optionId;
    }
  });
}

} // namespace kestro
