/*
 * Turns a hook payload into an event in two steps: `decode` parses the bytes and `fromObject`
 * reads the fields, so already parsed JSON can enter at the second step. The tool input is reduced
 * to a short text by `summarize`, while a permission request also has its questions read from the
 * full input.
 */
#include "connectors/claude/ClaudeHookEvent.hpp"

#include <exception>

#include "connectors/claude/ClaudeJSON.hpp"

namespace kestro {

std::optional<ClaudeHookEvent> ClaudeHookEvent::decode(std::string_view payload) {
  auto object = claude::parseObject(payload);
  if (!object) {
    return std::nullopt;
  }
  return fromObject(*object);
}

std::optional<ClaudeHookEvent> ClaudeHookEvent::fromObject(const Json &object) {
  using claude::firstNonEmptyString;
  auto name = firstNonEmptyString(object, {"hook_event_name", "hookEventName"});
  // A missing name and an unknown one end the same way, with no event.
  auto kind = name ? fromWire<Kind>(*name) : std::nullopt;
  if (!kind) {
    return std::nullopt;
  }
  ClaudeHookEvent event;
  event.kind = *kind;
  // A missing session id does not reject the event; it becomes empty text, which later code must
  // not take for a real session.
  event.sessionId = firstNonEmptyString(object, {"session_id", "sessionId"}).value_or("");
  event.cwd = firstNonEmptyString(object, {"cwd", "workspace_dir"}).value_or("");
  event.transcriptPath = firstNonEmptyString(object, {"transcript_path", "transcriptPath"});
  event.prompt = firstNonEmptyString(object, {"prompt", "user_prompt", "userPrompt"});
  event.toolName = firstNonEmptyString(object, {"tool_name", "toolName"});
  event.toolUseId = firstNonEmptyString(object, {"tool_use_id", "toolUseId"});
  event.notificationType = firstNonEmptyString(object, {"notification_type", "notificationType"});
  event.message = firstNonEmptyString(object, {"message"});
  event.lastAssistantMessage =
      firstNonEmptyString(object, {"last_assistant_message", "lastAssistantMessage"});
  event.error = firstNonEmptyString(object, {"error"});
  event.errorDetails = firstNonEmptyString(object, {"error_details", "errorDetails"});

  // The first key present decides, whatever its value (null included).
  std::optional<Json> rawInput;
  if (auto input = object.find("tool_input"); input != object.end()) {
    rawInput = *input;
  } else if (auto camel = object.find("toolInput"); camel != object.end()) {
    rawInput = *camel;
  }
  event.toolInput = summarize(rawInput);
  // Built from the raw input, because the summary no longer has the structure of the questions.
  if (event.kind == Kind::permissionRequest) {
    event.askedQuestions = ClaudeAskedQuestions::make(event.toolName, rawInput);
  }
  return event;
}

std::optional<std::string> ClaudeHookEvent::summarize(const std::optional<Json> &input) {
  if (!input) {
    return std::nullopt;
  }
  if (input->is_object()) {
    // The order of the keys decides, not their order in the input: {"path": "/tmp", "command":
    // "ls"} gives "ls".
    if (auto summary = claude::firstNonEmptyString(
            *input, {"command", "file_path", "path", "pattern", "url"})) {
      return summary;
    }
    try {
      // An object that cannot be written as text costs the event its summary, not the whole event.
      return claude::compactText(*input);
    } catch (const std::exception &) {
      return std::nullopt;
    }
  }
  if (input->is_string() && !input->get_ref<const std::string &>().empty()) {
    return input->get<std::string>();
  }
  // Reached for null, numbers, booleans, arrays and empty strings.
  return std::nullopt;
}

} // namespace kestro
