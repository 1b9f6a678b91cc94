/*
 * Walks each root two folder levels down and builds an index from the session records found there.
 * Each record file is stamped first, and a cached record with the same stamp is reused without
 * opening the file. Failures to list a folder or read a record travel up as an empty optional and
 * end the whole walk. The new cache is built beside the old one and replaces it only when the walk
 * has finished.
 */
#include "connectors/claude/ClaudeDesktopSessionIndex.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include "connectors/claude/ClaudeJSON.hpp"
#include "platform/RegularFile.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The names in a folder, in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> names(const fs::path &folder) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) {
    return std::nullopt;
  }
  std::vector<std::string> result;
  // A failed increment turns the iterator into the end iterator, so the loop just stops; the check
  // after it tells a broken listing from a complete one.
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    result.push_back(listing->path().filename().string());
  }
  if (error) {
    return std::nullopt;
  }
  return result;
}

// A folder itself, not a link to one; false when that cannot be told.
bool isFolder(const fs::path &path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory && !error;
}

// "<seconds since 1970>|<size>".
std::optional<std::string> stamp(const fs::path &file) {
  std::error_code error;
  auto modified = fs::last_write_time(file, error);
  if (error) {
    return std::nullopt;
  }
  auto size = fs::file_size(file, error);
  if (error) {
    return std::nullopt;
  }
  // The fraction is kept, so two writes within one second can still differ: 1700000000.5 seconds
  // and 321 bytes give "1700000000.5|321".
  double seconds =
      std::chrono::duration<double>(std::chrono::file_clock::to_sys(modified).time_since_epoch())
          .count();
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  return std::string(buffer, end) + "|" + std::to_string(size);
}

std::optional<ClaudeDesktopSessionIndex::Record>
record(const fs::path &file, const ClaudeDesktopSessionIndex::Record *cached) {
  // Taken before the content is read: if the file changes in between, the stored stamp is the
  // older one and the next read parses the file again.
  auto current = stamp(file);
  if (!current) {
    return std::nullopt;
  }
  if (cached && cached->stamp == *current) {
    return *cached;
  }
  auto opened = System::openRegularFile(file.string());
  if (!opened) {
    return std::nullopt;
  }
  auto bytes = System::readToEnd(*opened, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) {
    return std::nullopt;
  }
  auto object = claude::parseObject(*bytes);
  if (!object) {
    return std::nullopt;
  }
  ClaudeDesktopSessionIndex::Record result;
  result.stamp = std::move(*current);
  result.sessionId = claude::nonEmptyString(*object, "cliSessionId");
  auto archived = object->find("isArchived");
  // The type is tested before `get<bool>`, which would throw on a value of another type.
  result.isArchived = archived != object->end() && archived->is_boolean() && archived->get<bool>();
  return result;
}

} // namespace

std::optional<ClaudeDesktopSessionIndex>
ClaudeDesktopSessionIndex::read(const std::vector<fs::path> &roots, Cache &cache) {
  ClaudeDesktopSessionIndex index;
  Cache fresh;
  for (const auto &root : roots) {
    std::error_code error;
    // Follows links, so a root may itself be a link to a folder, unlike the folders below it.
    auto status = fs::status(root, error);
    if (!fs::exists(status)) {
      if (status.type() == fs::file_type::not_found) {
        continue;
      }
      return std::nullopt; // cannot tell whether it is there
    }
    if (!fs::is_directory(status)) {
      return std::nullopt;
    }
    auto firstLevel = names(root);
    if (!firstLevel) {
      return std::nullopt;
    }
    for (const auto &firstName : *firstLevel) {
      fs::path first = root / firstName;
      if (!isFolder(first)) {
        continue;
      }
      auto secondLevel = names(first);
      if (!secondLevel) {
        return std::nullopt;
      }
      for (const auto &secondName : *secondLevel) {
        fs::path folder = first / secondName;
        if (!isFolder(folder)) {
          continue;
        }
        auto files = names(folder);
        if (!files) {
          return std::nullopt;
        }
        index.accounts.insert(folder.string());
        for (const auto &fileName : *files) {
          if (!fileName.starts_with("local_") || !fileName.ends_with(".json")) {
            continue;
          }
          fs::path file = folder / fileName;
          auto old = cache.find(file.string());
          auto read = record(file, old == cache.end() ? nullptr : &old->second);
          if (!read) {
            return std::nullopt;
          }
          if (read->sessionId) {
            // A later record of the same session replaces the folder, while one archived record is
            // enough to put the id in `archived`.
            index.recorded[*read->sessionId] = folder.string();
            if (read->isArchived) {
              index.archived.insert(*read->sessionId);
            }
          }
          // Records without a session id are cached too, which spares parsing them again. Files
          // that have vanished are not carried over.
          fresh[file.string()] = std::move(*read);
        }
      }
    }
  }
  cache = std::move(fresh);
  return index;
}

} // namespace kestro
