#pragma once

// One hook call of Claude Code as the hook script forwards it: which lifecycle event happened,
// in which session and folder, and the event's details. Decoding is lenient: only the event name
// is required; each field is looked up under Claude Code's snake_case key and its camelCase
// spelling, and a value of the wrong type or an empty text counts as missing.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connectors/claude/ClaudeAskedQuestions.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/WireEnum.hpp"

namespace kestro {

struct ClaudeHookEvent {
  enum class Kind {
    sessionStart,
    userPromptSubmit,
    permissionRequest,
    notification,
    stop,
    stopFailure,
    sessionEnd
  };

  Kind kind = Kind::stop;
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> transcriptPath;
  std::optional<std::string> prompt;
  std::optional<std::string> toolName;
  // A one-line summary of the tool input (`summarize`).
  std::optional<std::string> toolInput;
  std::optional<std::string> toolUseId;
  std::optional<std::string> notificationType;
  std::optional<std::string> message;
  std::optional<std::string> lastAssistantMessage;
  std::optional<std::string> error;
  std::optional<std::string> errorDetails;
  // Only for a permission request of the question tool.
  std::optional<ClaudeAskedQuestions> askedQuestions;

  bool operator==(const ClaudeHookEvent &) const = default;

  // The event of a hook payload; none for bytes that are not a JSON object.
  static std::optional<ClaudeHookEvent> decode(std::string_view payload);
  // None when the event name is missing or not one of the seven.
  static std::optional<ClaudeHookEvent> fromObject(const Json &object);

  // A tool input in one line: the first non-empty of "command", "file_path", "path", "pattern",
  // "url"; else the whole object as compact JSON; a non-empty string as it is; none otherwise.
  static std::optional<std::string> summarize(const std::optional<Json> &input);
};

template <> struct WireEnumTable<ClaudeHookEvent::Kind> {
  static constexpr std::string_view name = "ClaudeHookEvent.Kind";
  static constexpr std::array<std::pair<ClaudeHookEvent::Kind, std::string_view>, 7> cases{{
      {ClaudeHookEvent::Kind::sessionStart, "SessionStart"},
      {ClaudeHookEvent::Kind::userPromptSubmit, "UserPromptSubmit"},
      {ClaudeHookEvent::Kind::permissionRequest, "PermissionRequest"},
      {ClaudeHookEvent::Kind::notification, "Notification"},
      {ClaudeHookEvent::Kind::stop, "Stop"},
      {ClaudeHookEvent::Kind::stopFailure, "StopFailure"},
      {ClaudeHookEvent::Kind::sessionEnd, "SessionEnd"},
  }};
};

} // namespace kestro
