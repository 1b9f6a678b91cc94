/*
 * Judges single parsed transcript lines and, built on that, finds the last reply in a whole file.
 * finalMessage prefers the text carried by the hook event and falls back to lastAssistantText,
 * which walks the lines backwards and gives each parsed object to assistantText. That in turn
 * rejects filler first, and the filler check relies on the marker check and on plainText. Apart
 * from the constant marker set, nothing is kept between calls.
 */
#include "connectors/claude/ClaudeTranscriptText.hpp"

#include <vector>

#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeTranscriptFile.hpp"
#include "protocol/codec/LaxJSON.hpp"
#include "util/Text.hpp"

namespace kestro::ClaudeTranscriptText {
namespace {

using LaxJSON::member;

// A missing key or a non-boolean value such as the string "true" counts as false; the type check
// must come first because get<bool> throws on other types.
bool isTrue(const Json *value) { return value && value->is_boolean() && value->get<bool>(); }

// The "content" of the line's "message" object.
const Json *messageContent(const Json &line) {
  const Json *message = member(line, "message");
  return message ? member(*message, "content") : nullptr;
}

} // namespace

const std::set<std::string> &interruptionMarkers() {
  static const std::set<std::string> markers{"[Request interrupted by user]",
                                             "[Request interrupted by user for tool use]"};
  return markers;
}

std::optional<std::string> plainText(const Json *content) {
  if (!content) {
    return std::nullopt;
  }
  if (content->is_string()) {
    return content->get<std::string>();
  }
  // Without the check for an empty list, the loop below would be skipped and the caller would get
  // a text instead of nothing.
  if (!claude::isListOfObjects(*content) || content->empty()) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (const auto &block : *content) {
    // A block with no type fails this comparison too, since an empty optional never equals a
    // string. Texts already collected are then discarded.
    if (claude::stringMember(block, "type") != "text") {
      return std::nullopt;
    }
    if (auto text = claude::stringMember(block, "text")) {
      texts.push_back(std::move(*text));
    }
  }
  return text::joined(texts, '\n');
}

bool isInterruptionMarker(const Json &line) {
  if (claude::stringMember(line, "type") != "user") {
    return false;
  }
  auto text = plainText(messageContent(line));
  // The whole trimmed text has to equal a marker, so a user message that merely quotes one is
  // still conversation.
  return text && interruptionMarkers().contains(text::trimmed(*text));
}

bool isFiller(const Json &line) {
  if (isTrue(member(line, "isMeta")) || isInterruptionMarker(line)) {
    return true;
  }
  const Json *message = member(line, "message");
  if (message && claude::stringMember(*message, "model") == "<synthetic>") {
    return !isTrue(member(line, "isApiErrorMessage"));
  }
  return false;
}

std::optional<std::string> assistantText(const Json &line) {
  auto kind = claude::stringMember(line, "type");
  if (!kind) {
    // The role counts only when the type is missing: type "user" with role "assistant" is not a
    // reply.
    kind = claude::stringMember(line, "role");
  }
  if (kind != "assistant" || isFiller(line)) {
    return std::nullopt;
  }
  const Json *content = messageContent(line);
  if (!content) {
    content = member(line, "content");
  }
  if (!content) {
    return std::nullopt;
  }
  std::string result;
  if (content->is_string()) {
    result = text::trimmed(content->get_ref<const std::string &>());
  } else if (claude::isListOfObjects(*content)) {
    std::vector<std::string> texts;
    for (const auto &block : *content) {
      // Unlike plainText, this skips a block that yields nothing and keeps the rest. The block's
      // type is not looked at, and narration is tried only when there is no text.
      if (auto text = claude::stringMember(block, "text")) {
        texts.push_back(std::move(*text));
      } else if (auto narration = ClaudeMessageReader::narrationText(block)) {
        texts.push_back(std::move(*narration));
      }
    }
    result = text::trimmed(text::joined(texts, '\n'));
  }
  if (result.empty()) {
    return std::nullopt;
  }
  return result;
}

std::optional<std::string> lastAssistantText(const std::string &path) {
  auto bytes = claude::readWholeTranscript(path);
  if (!bytes) {
    return std::nullopt;
  }
  // The views below point into this string, so it must stay alive and unchanged until the loop
  // ends.
  std::string decoded = text::repairedUTF8(*bytes);
  std::string_view rest(decoded);
  // From the end: the newest reply is usually in the last few lines.
  while (!rest.empty()) {
    // For "a\nb\n" the passes give an empty line, then "b", then "a". The last pass finds no line
    // feed, takes all that is left and empties the rest, which ends the loop.
    std::size_t cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (line.empty()) {
      continue;
    }
    // A line that does not parse, such as one still being written, is passed over and the search
    // goes on with the line before it.
    if (auto object = claude::parseObject(line)) {
      if (auto reply = assistantText(*object)) {
        return reply;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> finalMessage(const ClaudeHookEvent &event) {
  if (event.lastAssistantMessage && !text::isBlank(*event.lastAssistantMessage)) {
    return text::prefix(*event.lastAssistantMessage, finalMessageLimit);
  }
  if (event.transcriptPath) {
    if (auto reply = lastAssistantText(*event.transcriptPath)) {
      return text::prefix(*reply, finalMessageLimit);
    }
  }
  return std::nullopt;
}

} // namespace kestro::ClaudeTranscriptText
