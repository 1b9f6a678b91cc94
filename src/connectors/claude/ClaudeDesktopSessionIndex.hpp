#pragma once

// Which Claude Code sessions the desktop app records, and which of them it has archived, read
// from its session records: under each root (a "claude-code-sessions" folder) lie first-level
// folders, below them the record folders, and in those one "local_*.json" file per session with
// the keys "cliSessionId" and "isArchived".
//
// A read gives none rather than a partial index when a folder or record cannot be read (the app
// may be rewriting a record at that moment), so that a passing error never makes sessions look
// gone. A record file is parsed again only when its size or modification time changed. Blocking;
// keeps no state of its own: the caller owns the record cache.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestro {

struct ClaudeDesktopSessionIndex {
  // One record file as last read.
  struct Record {
    // The file's modification time and size; only tells a changed file.
    std::string stamp;
    // "cliSessionId" when it is a non-empty string.
    std::optional<std::string> sessionId;
    // "isArchived" when it is a boolean, else false.
    bool isArchived = false;

    bool operator==(const Record &) const = default;
  };
  // Record file path to its record.
  using Cache = std::map<std::string, Record>;

  // Session id to the record folder that holds its record (the later one in listing order).
  std::map<std::string, std::string> recorded;
  // Session ids whose record is archived.
  std::set<std::string> archived;
  // Every record folder read, with records or without.
  std::set<std::string> accounts;

  bool operator==(const ClaudeDesktopSessionIndex &) const = default;

  // The index of the roots, in order; a root that does not exist is skipped. On success the cache
  // is replaced by the records just read; on none it is left as it was.
  static std::optional<ClaudeDesktopSessionIndex>
  read(const std::vector<std::filesystem::path> &roots, Cache &cache);
};

} // namespace kestro
