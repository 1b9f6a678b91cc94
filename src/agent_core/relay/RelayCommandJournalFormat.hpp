#pragma once

// The command journal's log on disk: its formats, the time stamps it stores and the helpers its
// reading and writing share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent_core/relay/RelayCommandJournal.hpp"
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

inline std::int64_t millisecondsOf(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

inline WallTime wallTimeOf(std::int64_t milliseconds) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(milliseconds)));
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

inline bool settled(const RelayCommandJournal::Entry &entry) {
  return entry.answered && entry.delivered && entry.acknowledged;
}

} // namespace kestro::journal_log
