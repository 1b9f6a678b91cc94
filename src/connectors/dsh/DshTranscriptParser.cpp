/*
 * Maps session events to transcript entries and answers questions about the newest turn and agent
 * message. Events are expected in file order: entries keep that order, and the questions are
 * answered by walking backwards to the first event that decides. `window` builds on `entries` and
 * then goes back to the events for the agents' raw texts, joining the two by messageId.
 * Replacement events are left out wherever message or tool content is gathered.
 */
#include "connectors/dsh/DshTranscriptParser.hpp"

#include <map>
#include <set>

#include "connectors/dsh/DshJSONFields.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::dsh::DshTranscriptParser {

namespace {

// Lines joined with one blank, blanks and tabs trimmed at both ends.
std::string folded(std::string_view value) {
  // Both "\r" and "\n" split, and empty pieces are dropped, so "\r\n" or blank lines do not add
  // extra blanks: "  ls\r\n\r\nwc " becomes "ls wc".
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto at = value.find_first_of("\r\n", start);
    auto piece =
        value.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) {
      pieces.emplace_back(piece);
    }
    if (at == std::string_view::npos) {
      break;
    }
    start = at + 1;
  }
  std::string joined = text::joined(pieces, ' ');
  auto first = joined.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return {};
  }
  return joined.substr(first, joined.find_last_not_of(" \t") - first + 1);
}

} // namespace

bool isReplacement(const DshSessionEvent &event) {
  if (!event.surfaceOp) {
    return false;
  }
  // A surfaceOp that is not a string also counts as a replacement; only the exact text "append"
  // does not.
  const std::string *text = event.surfaceOp->stringValue();
  return text == nullptr || *text != "append";
}

// An assistant message has its id inside the nested "message" object, other events directly in
// their data. Without a usable id the sequence number serves, so seq 12 gives "seq-12". `entries`
// and `window` must both take ids from here, or raw texts would no longer find their entries.
std::string messageId(const DshSessionEvent &event) {
  std::optional<std::string> id;
  if (event.type == "assistant/message") {
    id = fields::nonEmptyText(event.data["message"], "id");
  } else {
    id = fields::nonEmptyText(&event.data, "id");
  }
  return id.value_or("seq-" + std::to_string(event.seq));
}

// "arguments" is a string that itself holds JSON, so it is parsed a second time; if that fails,
// the bare name is still shown.
std::string toolSummary(const JSONValue &data) {
  const std::string name = fields::text(&data, "name").value_or("tool");
  auto argumentsText = fields::text(&data, "arguments");
  if (!argumentsText) {
    return name;
  }
  JSONValue arguments;
  try {
    arguments = JSONValue::parse(*argumentsText);
  } catch (const std::exception &) {
    return name;
  }
  // A command takes precedence and replaces the tool's name: {"command":"ls\n-la"} gives "$ ls
  // -la".
  if (auto command = fields::nonEmptyText(&arguments, "command")) {
    return "$ " + folded(*command);
  }
  // The order is the priority. For a tool named "read", {"query":"x","path":"a.txt"} gives "read
  // a.txt".
  for (const char *key : {"path", "file_path", "url", "query", "pattern", "description"}) {
    if (auto value = fields::nonEmptyText(&arguments, key)) {
      return name + " " + folded(*value);
    }
  }
  return name;
}

std::vector<TranscriptEntry> entries(const std::vector<DshSessionEvent> &events) {
  std::vector<TranscriptEntry> result;
  for (const auto &event : events) {
    if (isReplacement(event)) {
      continue;
    }
    // An event without a time gets the default WallTime value, so it is still listed.
    const std::string createdAt = ProtocolJSON::timestamp(event.time.value_or(WallTime()));
    std::optional<TranscriptEntry> entry;
    if (event.type == "user/message") {
      // User messages whose source is of another kind, or has none, are not shown.
      if (fields::text(event.data["source"], "kind") == "user") {
        entry = transcriptEntry(messageId(event), Message::Role::user, event.text(), {}, createdAt,
                                false);
      }
    } else if (event.type == "assistant/message") {
      entry = transcriptEntry(messageId(event), Message::Role::agent, event.text(), {}, createdAt,
                              false);
    } else if (event.type == "tool/call") {
      // The entry's id is built from the call id, so a call without one is left out.
      if (auto callId = fields::nonEmptyText(&event.data, "callId")) {
        entry = transcriptEntry("tool-" + *callId, Message::Role::tool, toolSummary(event.data), {},
                                createdAt, false);
      }
    }
    if (entry) {
      result.push_back(std::move(*entry));
    }
  }
  return result;
}

TranscriptPage window(const std::vector<DshSessionEvent> &events, int limit, bool truncated) {
  TranscriptPage page = TranscriptWindow::latest(entries(events), limit);
  // Only agent entries that made it onto the page need their raw text, so other events are passed
  // over below.
  std::set<std::string> ids;
  for (const auto &entry : page.entries) {
    if (entry.message.role == Message::Role::agent) {
      ids.insert(entry.message.id);
    }
  }
  std::map<std::string, std::string> rawTexts;
  for (const auto &event : events) {
    if (event.type != "assistant/message" || isReplacement(event)) {
      continue;
    }
    std::string id = messageId(event);
    if (!ids.contains(id)) {
      continue;
    }
    // Of several events with one id the newest decides; if it has no text, the earlier text is
    // removed as well.
    if (auto text = event.text()) {
      rawTexts[id] = std::move(*text);
    } else {
      rawTexts.erase(id);
    }
  }
  page.entries =
      addingPathCandidates(std::move(page.entries),
                           [&rawTexts](const TranscriptEntry &entry) -> std::optional<std::string> {
                             auto found = rawTexts.find(entry.message.id);
                             if (found == rawTexts.end()) {
                               return std::nullopt;
                             }
                             return found->second;
                           });
  // Even when all entries that were read fit on the page, a truncated log has older content that
  // was not read.
  page.hasMore = page.hasMore || truncated;
  return page;
}

std::optional<std::string> lastAgentMessage(const std::vector<DshSessionEvent> &events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != "assistant/message" || isReplacement(*it)) {
      continue;
    }
    // Messages that are blank after trimming are passed over, and the search goes on to an older
    // one.
    std::string text = text::trimmed(it->text().value_or(""));
    if (!text.empty()) {
      return text;
    }
  }
  return std::nullopt;
}

// An absent result means either an open turn or no turn event at all; hasOpenTurn tells the two
// apart.
std::optional<TurnEnd> lastTurnEnd(const std::vector<DshSessionEvent> &events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type == "turn/start") {
      return std::nullopt;
    }
    if (it->type == "turn/end") {
      // A missing reason is passed on as a default JSONValue, so the end of the turn is still
      // reported.
      const JSONValue *reason = it->data["reason"];
      return TurnEnd{DshTurnEndReason::fromJSON(reason != nullptr ? *reason : JSONValue()),
                     it->time};
    }
  }
  return std::nullopt;
}

bool hasOpenTurn(const std::vector<DshSessionEvent> &events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type == "turn/end") {
      return false;
    }
    if (it->type == "turn/start") {
      return true;
    }
  }
  // Without any turn event, as when the read part of a long turn misses its start, no turn counts
  // as open.
  return false;
}

} // namespace kestro::dsh::DshTranscriptParser
