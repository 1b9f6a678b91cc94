#pragma once

// The Claude model families offered to the phone, the effort levels the installed `claude`
// program lists in its help text, and the model names Claude Code writes into its transcripts.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "protocol/records/AgentInfo.hpp"

namespace kestro::ClaudeModels {

struct Family {
  std::string_view id;
  std::string_view name;
  // Whether the phone may choose an effort for it.
  bool adjustable = false;
};

// In the order they are offered.
inline constexpr std::array<Family, 4> families{{
    {"fable", "Fable", true},
    {"opus", "Opus", true},
    {"sonnet", "Sonnet", true},
    {"haiku", "Haiku", false},
}};

inline constexpr std::size_t maxEfforts = 8;
inline constexpr Duration helpTimeLimit = std::chrono::seconds(3);
// Where model names are looked for: the end of a transcript.
inline constexpr std::uint64_t transcriptTailBytes = 65'536;

using Version = std::vector<std::int64_t>;

// Runs the program with "--help" (its standard error discarded) and reads the effort levels of
// its help text. None without a program, when it cannot be started, exits with another status
// than 0, prints something that is not UTF-8, or is still running after `limit` on `clock` (it is
// then killed).
Awaitable<std::optional<std::vector<std::string>>>
effortsForBinary(std::optional<std::string> binary, std::shared_ptr<Clock> clock,
                 Duration limit = helpTimeLimit);

// The levels in the last parentheses of the "--effort <level>" entry (its indented continuation
// lines joined): at most 8, in order. None when the entry is missing, the list is empty, or a
// level is repeated or is no valid effort name.
std::optional<std::vector<std::string>> effortsInHelp(std::string_view help);

struct ParsedModel {
  // A family id.
  std::string family;
  // The one- and two-digit numbers of the name, in order (a date is left out).
  std::optional<Version> version;

  bool operator==(const ParsedModel &) const = default;
};

// A model name as Claude Code writes it: "claude-", then pieces separated by "-" among which a
// family id stands; a suffix from "[" or "@" on is ignored. Letter case does not matter.
std::optional<ParsedModel> parse(std::string_view transcriptModel);

// The last model name in the file's last `tailBytes` bytes that `parse` accepts, exactly as
// written. Reads a regular file only. Blocking.
std::optional<std::string> lastModel(const std::string &path, std::uint64_t tailBytes);

// The option with that id; none for no id or no match.
std::optional<ModelOption> option(const std::optional<std::string> &id,
                                  const std::vector<ModelOption> &options);

// True when `older` comes before `newer`: element by element as integers, a prefix being older.
bool isOlder(const Version &older, const Version &newer);

} // namespace kestro::ClaudeModels
