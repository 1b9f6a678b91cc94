#pragma once

// Turning the events of a harness session log into the transcript entries the phone shows, the
// newest page of them, and three answers about a log: whether a turn is open, how the last turn
// ended and what the agent last said.

#include <optional>
#include <string>
#include <vector>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connectors/dsh/DshSessionRecords.hpp"

namespace kestro::dsh::DshTranscriptParser {

// An event that rewrites what it refers to ("surfaceOp" present and not "append") is never an
// entry.
bool isReplacement(const DshSessionEvent &event);

// The newest page of `limit` messages, agent entries with the file paths of their raw texts;
// `hasMore` also when the log was read truncated.
TranscriptPage window(const std::vector<DshSessionEvent> &events, int limit, bool truncated);
std::vector<TranscriptEntry> entries(const std::vector<DshSessionEvent> &events);
std::string messageId(const DshSessionEvent &event);
// "$ <command>", "<name> <path, url, query…>" or the tool's name alone.
std::string toolSummary(const JSONValue &data);
std::optional<std::string> lastAgentMessage(const std::vector<DshSessionEvent> &events);

struct TurnEnd {
  DshTurnEndReason reason;
  std::optional<WallTime> at;
  bool operator==(const TurnEnd &) const = default;
};
// The newest turn end, unless a turn started after it.
std::optional<TurnEnd> lastTurnEnd(const std::vector<DshSessionEvent> &events);
bool hasOpenTurn(const std::vector<DshSessionEvent> &events);

} // namespace kestro::dsh::DshTranscriptParser
