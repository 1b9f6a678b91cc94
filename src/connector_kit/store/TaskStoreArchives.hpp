#pragma once

// The small JSON files in which the task store keeps state across restarts:
//
//   artifacts.json     ArtifactArchive     the artifacts of each task, with their origin keys
//   phone-tasks.json   PhoneTaskArchive    tasks started from the phone, first-seen times
//   task-ends.json     TaskEndArchive      how the last turn of a phone task ended, and when;
//                                          the phone tasks' turns in progress
//   hidden-tasks.json  HiddenTaskArchive   tasks the user hid, hidden-at times
//   auto-approve.json  AutoApproveArchive  projects whose approvals are answered automatically
//
// Every file is one object: an integer `version` (1 is written; any integer is read as 1) and
// one list. Loading never fails: a missing or unreadable file gives the empty result silently;
// a file that does not decode is logged once, moved aside (kept beside the original as
// "<name>.damaged-<time>" for the user, only the newest such copy) and gives the empty result, so
// the next save never overwrites what the user may still want. Saving writes the whole state
// sorted, with the protocol encoder (sorted keys, "/" unescaped), atomically and owner-only (0600
// in a 0700 folder); a failed save leaves the previous file in place, is logged (except that of
// auto-approve.json) and is thrown to the caller.
//
// The functions keep no state and block while they read or write; the store calls them from
// its own executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/Artifact.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

// An artifact with the origin key it was added under (what it serves; a newer preview of the
// same origin replaces an older one). The key is left out of the JSON form when absent.
struct StoredArtifact {
  Artifact artifact{};
  std::optional<std::string> origin{};

  bool operator==(const StoredArtifact &) const = default;
  Json toJSON() const;
  static StoredArtifact fromJSON(const JSONReader &in);
};

// Decodes an element in place and holds no value instead of failing.
template <typename T> struct Lossy {
  std::optional<T> value{};

  static Lossy decode(const JSONReader &reader) {
    try {
      reader.object();
      return Lossy{T::fromJSON(reader)};
    } catch (const DecodingError &) {
      return Lossy{};
    }
  }
};

// A date and time in ISO-8601 internet form ("2024-05-01T09:30:00Z", an optional fraction,
// "Z" or a "+hh:mm" offset); nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseTimestamp(std::string_view text);

// What the archives share: reading, moving a damaged file aside and the private atomic write.
namespace ArchiveFile {
// The whole file; nothing when it is missing or cannot be read.
std::optional<std::string> read(const std::filesystem::path &file);
// Renames a damaged file to "<name>.damaged-<UTC time>" beside it and removes the older damaged
// copies of the file, so at most one is kept; the new location, or nothing when the rename
// failed.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path &file);
// Creates the owner-only folder and writes the bytes atomically with mode 0600. Throws.
void writePrivate(const std::filesystem::path &file, std::string_view bytes);
} // namespace ArchiveFile

namespace ArtifactArchive {
inline constexpr std::int64_t currentVersion = 1;
// The most artifacts restored per task.
inline constexpr std::size_t maxArtifactsPerTask = 10;
using Contents = std::map<std::string, std::vector<StoredArtifact>>;

// Previews are never restored (their tunnels are gone); expired artifacts are dropped; at most
// the first ten of each entry are kept; entries of one task id are collected in file order.
Contents load(const std::filesystem::path &from, std::chrono::system_clock::time_point now);
// Tasks with no artifacts are left out; entries sorted by task id.
void save(const Contents &artifacts, const std::filesystem::path &to);
// True when `expiresAt` is a readable date at or before `now`.
bool isExpired(const Artifact &artifact, std::chrono::system_clock::time_point now);
} // namespace ArtifactArchive

namespace PhoneTaskArchive {
inline constexpr std::int64_t currentVersion = 1;
// Task id to its first-seen time (ISO-8601 text).
using Contents = std::map<std::string, std::string>;

Contents load(const std::filesystem::path &from);
void save(const Contents &tasks, const std::filesystem::path &to);
// The `limit` newest entries (oldest timestamp text goes first; on a tie, the smaller id).
Contents trimmed(Contents tasks, std::size_t limit);
} // namespace PhoneTaskArchive

namespace TaskEndArchive {
inline constexpr std::int64_t currentVersion = 1;
struct End {
  TaskStatus status = TaskStatus::completed; // completed, failed or interrupted
  std::string endedAt;                       // the ending record's `updatedAt`
  // The turn was still open when a daemon ended: this end is the next start's mark ("cut": true
  // in the file), not an end anyone saw.
  bool cut = false;
  bool operator==(const End &) const = default;
};
// Task id to the end of its last turn.
using Contents = std::map<std::string, End>;
// Task id to the `updatedAt` that began its turn in progress ("openTurns": a turn still open
// when the file was written was cut when the daemon ended).
using OpenTurns = std::map<std::string, std::string>;
struct File {
  Contents ends;
  OpenTurns open;
  bool operator==(const File &) const = default;
};

// Entries of another status than an end are left out; a file without "openTurns" has none.
File load(const std::filesystem::path &from);
void save(const File &file, const std::filesystem::path &to);
} // namespace TaskEndArchive

namespace HiddenTaskArchive {
inline constexpr std::int64_t currentVersion = 1;
inline constexpr std::size_t limit = 2000;
// Task id to its hidden-at time (ISO-8601 text).
using Contents = std::map<std::string, std::string>;

Contents load(const std::filesystem::path &from);
void save(const Contents &tasks, const std::filesystem::path &to);
Contents trimmed(Contents tasks, std::size_t limit);
} // namespace HiddenTaskArchive

namespace AutoApproveArchive {
inline constexpr std::int64_t currentVersion = 1;

// The non-empty project paths.
std::set<std::string> load(const std::filesystem::path &from);
// Paths sorted in text order. Throws when the file cannot be written: the caller keeps the
// switch only once it is stored.
void save(const std::set<std::string> &projects, const std::filesystem::path &to);
} // namespace AutoApproveArchive

} // namespace kestro
