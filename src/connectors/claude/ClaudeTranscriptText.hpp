#pragma once

// The judgements every reader of Claude Code's transcripts shares about one parsed transcript
// line: is it real conversation or bookkeeping, is it the marker Claude Code writes when the
// user interrupts, and what is the visible text of an agent reply. Also the last agent message
// of a finished turn. Pure functions; anything unexpected gives the negative answer.

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "connectors/claude/ClaudeHookEvent.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::ClaudeTranscriptText {

// Characters of a turn's final message; a longer text is cut without a mark.
inline constexpr std::size_t finalMessageLimit = 500;

// "[Request interrupted by user]" and "[Request interrupted by user for tool use]".
const std::set<std::string> &interruptionMarkers();

// The plain text of a message content value: a string as it is; a non-empty list of "text"
// blocks as their texts joined with line feeds. Nothing for anything else, a list holding a block
// of another type included.
std::optional<std::string> plainText(const Json *content);

// A "user" line whose message text, trimmed, is one of the interruption markers.
bool isInterruptionMarker(const Json &line);

// Bookkeeping rather than conversation: "isMeta" lines, interruption markers and synthetic
// assistant lines, except a synthetic line that reports an API error (the user sees that one).
bool isFiller(const Json &line);

// The reply text of an assistant line that is not filler: its text content trimmed, or its text
// and narration blocks joined with line feeds and trimmed. Nothing when that is empty.
std::optional<std::string> assistantText(const Json &line);

// The reply text of the last assistant line of the transcript at `path` that has one. Reads the
// whole file (a regular file only). Blocking.
std::optional<std::string> lastAssistantText(const std::string &path);

// The message a Stop hook event leaves on its task: the event's own last assistant message when
// it is not blank, else the last reply of its transcript, at most 500 characters. Blocking when
// it reads the transcript.
std::optional<std::string> finalMessage(const ClaudeHookEvent &event);

} // namespace kestro::ClaudeTranscriptText
