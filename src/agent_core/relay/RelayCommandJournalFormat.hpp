#pragma once

// The command journal's log on disk: its formats, the time stamps it stores and the helpers its
// reading and writing share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "agent_core/relay/RelayCommandJournalMemory.hpp"
#include "platform/AppendFile.hpp"

namespace kestro::journal_log {

// 1: one JSON document, rewritten whole after every change. 2: a header line, then one line per
// change ("op"), or per entry after a rewrite.
inline constexpr int legacyFormat = 1;
inline constexpr int journalFormat = 2;
// A rewrite is due once the log holds this many times the lines a rewrite would write (and at
// least `minRewriteLines`).
inline constexpr std::size_t rewriteFactor = 4;
inline constexpr std::size_t minRewriteLines = 4096;
// The log's zeroed room is grown, between batches, while less than this is left.
inline constexpr std::uint64_t lowRoomBytes = 2 * System::AppendFile::roomBytes;
// A compacted log is written in pieces of this size, each synced on its own.
inline constexpr std::size_t compactionPieceBytes = System::AppendFile::roomBytes;

inline std::int64_t millisecondsOf(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

inline constexpr std::int64_t allowanceMilliseconds =
    std::chrono::duration_cast<std::chrono::milliseconds>(RelayCommandJournalMemory::clockAllowance)
        .count();

// What an opened id costs against the memory's bound: about what its line on disk does.
inline std::size_t costOf(std::string_view id) { return id.size() + 112; }

// The members of a line, read only when they have the type they must: a line of another shape
// reads as one without them, never as a failure of the whole journal.
inline const Json *memberOf(const Json &json, const char *key) {
  if (!json.is_object()) {
    return nullptr;
  }
  const auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

inline std::optional<std::string> textMember(const Json &json, const char *key) {
  const Json *value = memberOf(json, key);
  return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

inline bool flagMember(const Json &json, const char *key) {
  const Json *value = memberOf(json, key);
  return value && value->is_boolean() && value->get<bool>();
}

inline std::optional<std::int64_t> integerMember(const Json &json, const char *key) {
  const Json *value = memberOf(json, key);
  if (!value || !value->is_number_integer()) {
    return std::nullopt;
  }
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return value->get<std::int64_t>();
}

// A calendar time in milliseconds, within what a WallTime holds (and far from overflowing the
// sums made with it).
inline std::optional<std::int64_t> millisecondsMember(const Json &json, const char *key) {
  const auto value = integerMember(json, key);
  constexpr std::int64_t reach = wallTimeReach<std::chrono::milliseconds>().count();
  if (!value || *value > reach || *value < -reach) {
    return std::nullopt;
  }
  return value;
}

// A fresh name beside `file` of the kind a start removes (below).
inline std::filesystem::path temporaryBeside(const std::filesystem::path &file) {
  return file.parent_path() /
         ("." + file.filename().string() + "-" + std::to_string(std::random_device()()) + ".tmp");
}

// Temporaries of atomic writes of this file that a killed process left beside it.
inline void removeLeftoverTemporaries(const std::filesystem::path &file) {
  std::error_code ec;
  const std::string prefix = "." + file.filename().string() + "-";
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// Whether what the file holds ends with a line break (the zeros of the log's room left out).
inline bool endsWithLineBreak(const std::filesystem::path &file) {
  try {
    const std::optional<char> last = System::AppendFile::lastContentByte(file);
    return !last || *last == '\n';
  } catch (const System::Failure &) {
    return false;
  }
}

// A line of zeros only: the log's room for its next changes, not a change.
inline bool isRoom(const std::string &line) {
  return line.find_first_not_of('\0') == std::string::npos;
}

inline std::string lineOf(const Json &json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Whether a line naming a start's task says its prompt went to the agent. An earlier version
// wrote no such mark ("promptSent" is missing) and answered every start that named its task
// with that task after a restart: its lines still read so.
inline bool promptSentOf(const Json &line) {
  const Json *value = memberOf(line, "promptSent");
  return !value || (value->is_boolean() && value->get<bool>());
}

inline bool settled(const RelayCommandJournalMemory::Entry &entry) {
  return entry.answered && entry.delivered && entry.acknowledged;
}

} // namespace kestro::journal_log
