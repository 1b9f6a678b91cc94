// The checks that read only a transcript's tail: how the last turn ended, the title Claude Code
// recorded and whether a tool call has its result.

#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "connectors/claude/ClaudeTranscriptFile.hpp"
#include "connectors/claude/ClaudeTranscriptText.hpp"
#include "util/Text.hpp"

namespace kestro::ClaudeSessionHistory {

namespace {

// The tail's lines; its first piece is left out when the file is longer than the tail.
std::optional<std::vector<std::string>> tailLines(const std::string &path, std::uint64_t count) {
  // A file of exactly `count` bytes keeps its first piece, since nothing was cut off; one byte
  // more and that piece may start mid-line, so it goes. The last piece stays either way: a line
  // still being written fails to parse and the callers step over it.
  auto tail = claude::readTranscriptTail(path, count);
  if (!tail) {
    return std::nullopt;
  }
  std::vector<std::string> result;
  for (auto line : lines(tail->bytes, tail->fileSize > count, false)) {
    // Copied because the pieces are views into `tail->bytes`, which ends with this function.
    result.emplace_back(line);
  }
  return result;
}

std::optional<WallTime> lineTime(const Json &line) {
  auto timestamp = line.find("timestamp");
  return timestamp == line.end() ? std::nullopt : date(*timestamp);
}

std::optional<std::string> trimmedTitle(const Json &line, std::string_view key) {
  auto value = claude::stringMember(line, key);
  if (!value) {
    return std::nullopt;
  }
  std::string title = text::trimmed(*value);
  if (title.empty()) {
    return std::nullopt;
  }
  return title;
}

} // namespace

std::optional<TurnEnding> turnEnding(const std::string &path) {
  auto all = tailLines(path, turnEndingBytes);
  if (!all) {
    return std::nullopt;
  }
  // Walks from the newest line back and stops at the first one that decides. With user, assistant,
  // stop-hook summary and then a title line, the title line is passed over and the summary gives
  // `completed`.
  for (auto raw = all->rbegin(); raw != all->rend(); ++raw) {
    auto line = claude::parseObject(*raw);
    if (!line) {
      continue;
    }
    auto type = claude::stringMember(*line, "type");
    if (!type) {
      continue;
    }
    // Agent output with no summary after it means the turn has not ended.
    if (*type == "assistant") {
      return std::nullopt;
    }
    if (*type == "user") {
      if (!ClaudeTranscriptText::isInterruptionMarker(*line)) {
        return std::nullopt;
      }
      auto at = lineTime(*line);
      // A deciding line without a readable time ends the search; going further back would report
      // an earlier turn's ending as the last one.
      if (!at) {
        return std::nullopt;
      }
      return TurnEnding{TurnEnding::Kind::interrupted, *at};
    }
    if (*type == "system" && claude::stringMember(*line, "subtype") == "stop_hook_summary") {
      auto at = lineTime(*line);
      if (!at) {
        return std::nullopt;
      }
      return TurnEnding{TurnEnding::Kind::completed, *at};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, ClaudeTitleSource>> appTitle(const std::string &path) {
  auto all = tailLines(path, scanTailBytes);
  if (!all) {
    return std::nullopt;
  }
  std::optional<std::string> custom;
  std::optional<std::string> generated;
  // Goes from oldest to newest so that a later title replaces an earlier one. A blank title gives
  // none and leaves the earlier one in place.
  for (const auto &raw : *all) {
    // A cheap text search spares most lines the JSON parse. The marker can also appear inside a
    // message, so the parsed type still decides.
    if (raw.find(customTitleMarker) == std::string::npos &&
        raw.find(aiTitleMarker) == std::string::npos) {
      continue;
    }
    auto line = claude::parseObject(raw);
    if (!line) {
      continue;
    }
    auto type = claude::stringMember(*line, "type");
    if (type == "custom-title") {
      if (auto title = trimmedTitle(*line, "customTitle")) {
        custom = std::move(title);
      }
    } else if (type == "ai-title") {
      if (auto title = trimmedTitle(*line, "aiTitle")) {
        generated = std::move(title);
      }
    }
  }
  // The user's name wins even when a generated title was written after it.
  if (custom) {
    return std::pair{text::prefix(*custom, titleLimit), ClaudeTitleSource::named};
  }
  if (generated) {
    return std::pair{text::prefix(*generated, titleLimit), ClaudeTitleSource::generated};
  }
  return std::nullopt;
}

bool hasToolResult(std::string_view toolUseId, const std::string &path) {
  // An empty id would be found in every line and could equal an empty `tool_use_id`.
  if (toolUseId.empty()) {
    return false;
  }
  auto all = tailLines(path, scanTailBytes);
  if (!all) {
    return false;
  }
  for (const auto &raw : *all) {
    if (raw.find(toolUseId) == std::string::npos) {
      continue;
    }
    auto line = claude::parseObject(raw);
    // The agent's line that made the call holds the id too, so only user lines count.
    if (!line || claude::stringMember(*line, "type") != "user") {
      continue;
    }
    auto message = line->find("message");
    if (message == line->end() || !message->is_object()) {
      continue;
    }
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) {
      continue;
    }
    for (const auto &block : *content) {
      // Compares the whole id: a search for "t1" also lets a line with "t12" past the text filter,
      // but does not match here.
      if (claude::stringMember(block, "type") == "tool_result" &&
          claude::stringMember(block, "tool_use_id") == toolUseId) {
        return true;
      }
    }
  }
  // Also the answer when the result lies before the tail, so false does not prove that the call is
  // unanswered.
  return false;
}

} // namespace kestro::ClaudeSessionHistory
