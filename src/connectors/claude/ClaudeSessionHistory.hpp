#pragma once

// Questions about Claude Code's session transcripts that the connector asks without parsing a
// whole transcript: the recently active sessions with their project, title, last agent message
// and model; how a session's last turn ended; the title Claude Code recorded; and whether a tool
// call already has its result. Each reads a bounded head or tail of the file and parses its lines
// one by one, so its cost does not grow with the session.
//
// Transcripts are read only when they are regular files (never through a link in the last place,
// never blocking on a FIFO). Every operation is blocking, keeps no state and never throws: a
// failure gives none, false or an empty list.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Clock.hpp"
#include "connectors/claude/ClaudeTitleSource.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::ClaudeSessionHistory {

// One recently active session.
struct Entry {
  // The transcript's file name without its extension.
  std::string sessionId;
  // The session's working folder ("cwd"); never empty.
  std::string projectPath;
  // At most 80 characters.
  std::optional<std::string> title;
  ClaudeTitleSource titleSource = ClaudeTitleSource::placeholder;
  // The newest agent text, at most 500 characters.
  std::optional<std::string> lastMessage;
  // The newest model name Claude Code recorded for an agent message, as written.
  std::optional<std::string> model;
  // The earlier of the first line's time and `updatedAt`.
  WallTime startedAt;
  // The file's last modification time.
  WallTime updatedAt;

  bool operator==(const Entry &) const = default;
};

// How the last turn ended, with the time of the line that tells.
struct TurnEnding {
  enum class Kind {
    // The user interrupted it.
    interrupted,
    // It ran to its end (Claude Code wrote its stop-hook summary).
    completed
  };
  Kind kind = Kind::completed;
  WallTime at;

  bool operator==(const TurnEnding &) const = default;
};

// Sessions programs started through Claude Code's SDKs; never listed.
inline constexpr std::array<std::string_view, 2> excludedEntrypoints{"sdk-py", "sdk-ts"};
inline constexpr std::string_view customTitleMarker = "\"custom-title\"";
inline constexpr std::string_view aiTitleMarker = "\"ai-title\"";

// Bytes read: the head of a summary, the tail of a summary (never before the head's end), the
// tail of the turn-ending check, and the tail of the title and tool-result checks.
inline constexpr std::uint64_t summaryHeadBytes = 65'536;
inline constexpr std::uint64_t summaryTailBytes = 262'144;
inline constexpr std::uint64_t turnEndingBytes = 65'536;
inline constexpr std::uint64_t scanTailBytes = 262'144;

inline constexpr std::size_t titleLimit = 80;
inline constexpr std::size_t lastMessageLimit = 500;

// The sessions whose transcripts changed at `now - window` or later, newest first, at most
// `limit` (none for a limit of 0 or less). A folder that cannot be listed counts as empty; a
// transcript that cannot be summarised is left out.
std::vector<Entry> recentSessions(const std::filesystem::path &projectsDirectory, WallTime now,
                                  int limit, std::chrono::seconds window);

// One transcript file of `size` bytes (as listed).
std::optional<Entry> summarize(const std::filesystem::path &file, std::uint64_t size,
                               WallTime modifiedAt);

// The summary of the bytes read: the head (the whole file when `headIsWholeFile`) and the tail.
// The head's last piece (unless it is the whole file) and the tail's first piece may be partial
// lines and are left out.
std::optional<Entry> summarize(std::string_view head, std::optional<std::string_view> tail,
                               bool headIsWholeFile, const std::string &sessionId,
                               WallTime modifiedAt);

// The user's own prompt in a "user" line: its message text without injected blocks, trimmed;
// none for meta and sub-agent lines and for texts that are empty or begin with "<" or "Caveat:".
std::optional<std::string> promptText(const Json &line);

// The string value of `"key":"` in raw bytes (the first occurrence, or the last), its escapes
// resolved; none when absent or not closed.
std::optional<std::string> rawStringValue(std::string_view key, std::string_view bytes, bool last);

// The bytes cut at line feeds; the first and last pieces dropped when asked; empty pieces left
// out. A carriage return stays at the end of its line.
std::vector<std::string_view> lines(std::string_view bytes, bool dropFirst, bool dropLast);

// The time an ISO-8601 text names, with or without fractional seconds; none for anything else.
std::optional<WallTime> date(const Json &value);

// Decided by the last assistant, user or stop-hook-summary line of the transcript's last
// 65,536 bytes; none while a turn runs, for another user line, or without a readable time.
std::optional<TurnEnding> turnEnding(const std::string &path);

// The newest name the user gave the session (`named`), else the newest generated title
// (`generated`), cut to 80 characters.
std::optional<std::pair<std::string, ClaudeTitleSource>> appTitle(const std::string &path);

// Whether a "user" line among the transcript's last 262,144 bytes carries the tool call's result.
bool hasToolResult(std::string_view toolUseId, const std::string &path);

} // namespace kestro::ClaudeSessionHistory
