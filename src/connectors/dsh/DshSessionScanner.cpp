#include "connectors/dsh/DshSessionScanner.hpp"

#include <algorithm>

#include "connectors/dsh/DshJSONFields.hpp"
#include "connectors/dsh/DshTranscriptDecoder.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Hex.hpp"
#include "util/Text.hpp"

namespace kestro::dsh {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  std::string sessionId;
  fs::path directory;
  fs::path logFile;
  WallTime modified;
};

std::optional<WallTime> modificationTime(const fs::path &path) {
  std::error_code error;
  auto time = fs::last_write_time(path, error);
  if (error) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(time));
}

// The folders in a folder, hidden ones skipped; absent when it cannot be listed.
std::optional<std::vector<fs::path>> folders(const fs::path &folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    return std::nullopt;
  }
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      return std::nullopt;
    }
    const fs::path path = it->path();
    if (path.filename().string().starts_with('.')) {
      continue;
    }
    std::error_code kindError;
    if (fs::is_directory(path, kindError)) {
      found.push_back(path);
    }
  }
  if (error) {
    return std::nullopt;
  }
  return found;
}

// A session folder's id: its decoded name, when that is one safe path segment.
std::optional<std::string> sessionIdOf(const fs::path &folder) {
  std::string id = DshSessionScanner::decodeSegment(folder.filename().string());
  if (!isSafeSessionId(id)) {
    return std::nullopt;
  }
  return id;
}

std::optional<std::uint16_t> hexUnit(const std::u16string &units) {
  std::u16string_view digits(units);
  bool negative = false;
  if (digits.front() == u'+' || digits.front() == u'-') {
    negative = digits.front() == u'-';
    digits.remove_prefix(1);
  }
  unsigned value = 0;
  for (char16_t c : digits) {
    int d = hexValue(c);
    if (d < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned>(d);
  }
  if (negative && value != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::u16string utf16(std::string_view utf8) {
  std::u16string units;
  std::string repaired = text::repairedUTF8(utf8);
  std::size_t at = 0;
  while (at < repaired.size()) {
    auto point = text::codePointAt(repaired, at);
    char32_t c = point ? point->value : U'\uFFFD';
    at += point ? point->length : 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

void appendUTF8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8(const std::u16string &units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUTF8(out, c);
  }
  return out;
}

} // namespace

std::optional<DshProjectionCache> DshProjectionCache::fromJSON(const JSONValue &json) {
  const JSONValue *record = json["record"];
  if (record == nullptr || record->objectValue() == nullptr) {
    return std::nullopt;
  }
  DshProjectionCache cache;
  const JSONValue *identity = (*record)["identity"];
  cache.cwd = fields::nonEmptyText(identity, "cwd");
  cache.createdAt = fields::time(identity, "createdAt");
  const JSONValue *rows = (*record)["rows"];
  if (rows == nullptr || rows->objectValue() == nullptr) {
    return cache;
  }
  cache.title = fields::nonEmptyText(rows->path("title"), "val");
  const JSONValue *boundary = rows->path("turnBoundary", "val");
  cache.openTurnStartSeq = fields::integer(boundary, "openTurnStartSeq");
  cache.lastTurn = fields::integer(boundary, "lastTurn");
  const JSONValue *metadata = rows->path("sessionListMetadata", "val");
  if (const JSONValue *blank = fields::member(metadata, "blank")) {
    cache.listBlank = blank->boolValue();
  }
  cache.lastPromptAt = fields::time(metadata, "lastPromptAt");
  return cache;
}

DshSessionScanner::DshSessionScanner(DshPaths paths, std::shared_ptr<Clock> clock,
                                     HeadersFunction headers)
    : paths_(std::move(paths)), clock_(Clock::required(std::move(clock), "DshSessionScanner")),
      headers_(std::move(headers)) {}

std::string DshSessionScanner::decodeSegment(std::string_view name) {
  if (name.find('~') == std::string_view::npos) {
    return std::string(name);
  }
  const std::u16string units = utf16(name);
  std::u16string decoded;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] == u'~' && units.size() - i - 1 >= 4) {
      if (auto unit = hexUnit(units.substr(i + 1, 4))) {
        decoded.push_back(static_cast<char16_t>(*unit));
        i += 4;
        continue;
      }
    }
    decoded.push_back(units[i]);
  }
  return utf8(decoded);
}

std::optional<DshSessionHeader>
DshSessionScanner::cachedHeader(const std::string &sessionId) const {
  auto found = headerCache_.find(sessionId);
  return found == headerCache_.end() ? std::nullopt : found->second;
}

std::optional<std::set<std::string>>
DshSessionScanner::sessionIdsOnDisk(const fs::path &sessionsDirectory) {
  auto groups = folders(sessionsDirectory);
  if (!groups) {
    return std::nullopt;
  }
  std::set<std::string> ids;
  for (const auto &group : *groups) {
    auto sessions = folders(group);
    if (!sessions) {
      return std::nullopt;
    }
    for (const auto &folder : *sessions) {
      if (!DshSessionFiles::logFile(folder)) {
        continue;
      }
      if (auto id = sessionIdOf(folder)) {
        ids.insert(*id);
      }
    }
  }
  return ids;
}

Awaitable<std::vector<DshSessionSummary>> DshSessionScanner::scan() {
  auto self = shared_from_this();
  const WallTime now = clock_->wallNow();
  std::vector<Candidate> candidates;
  for (const auto &group : folders(paths_.sessionsDirectory()).value_or(std::vector<fs::path>())) {
    for (const auto &folder : folders(group).value_or(std::vector<fs::path>())) {
      auto log = DshSessionFiles::logFile(folder);
      if (!log) {
        continue;
      }
      auto modified = modificationTime(*log);
      if (!modified || now - *modified > recentWindow) {
        continue;
      }
      auto id = sessionIdOf(folder);
      if (!id) {
        continue;
      }
      candidates.push_back(Candidate{*id, folder, *log, *modified});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate &a, const Candidate &b) { return a.modified > b.modified; });
  if (candidates.size() > maxSessions) {
    candidates.resize(maxSessions);
  }
  std::set<std::string> kept;
  for (const auto &candidate : candidates) {
    kept.insert(candidate.sessionId);
  }
  std::erase_if(cacheMemo_, [&kept](const auto &entry) { return !kept.contains(entry.first); });

  if (headers_) {
    std::vector<const Candidate *> missing;
    std::vector<fs::path> files;
    for (const auto &candidate : candidates) {
      if (!headerCache_.contains(candidate.sessionId)) {
        missing.push_back(&candidate);
        files.push_back(candidate.logFile);
      }
    }
    if (!files.empty()) {
      std::map<fs::path, DshSessionHeader> answer;
      try {
        answer = co_await headers_(std::move(files));
      } catch (const std::exception &) {
        // the header reader answers an empty map when it fails
      }
      // `candidates` is this coroutine's own: its elements stay put across the wait.
      for (const Candidate *candidate : missing) {
        auto found = answer.find(candidate->logFile);
        headerCache_[candidate->sessionId] =
            found == answer.end() ? std::nullopt : std::optional(found->second);
      }
    }
  }

  std::vector<DshSessionSummary> summaries;
  for (const auto &candidate : candidates) {
    std::optional<DshSessionHeader> header = cachedHeader(candidate.sessionId);
    if (header && header->isSubagent()) {
      continue;
    }
    const fs::path cacheFile = *paths_.projectionCacheFile(candidate.sessionId);
    std::optional<WallTime> cacheTime = modificationTime(cacheFile);
    auto cache = projectionCache(candidate.sessionId, cacheFile, cacheTime);
    const bool stale = !cache || !cacheTime || *cacheTime < candidate.modified;
    if (cache) {
      if (cache->listBlank) {
        if (*cache->listBlank) {
          continue;
        }
      } else if (!cache->title && !stale && cache->lastTurn.value_or(0) == 0 &&
                 !cache->openTurnStartSeq) {
        continue;
      }
    }
    std::optional<std::string> cwd = cache ? cache->cwd : std::nullopt;
    if (!cwd && header) {
      cwd = header->cwd;
    }
    if (!cwd || cwd->empty()) {
      continue;
    }
    DshSessionSummary summary;
    summary.sessionId = candidate.sessionId;
    summary.cwd = *cwd;
    summary.title = cache ? cache->title : std::nullopt;
    summary.createdAt = cache && cache->createdAt ? cache->createdAt
                        : header                  ? header->createdAt
                                                  : std::nullopt;
    summary.updatedAt = candidate.modified;
    summary.lastPromptAt = cache ? cache->lastPromptAt : std::nullopt;
    summary.hasOpenTurn = cache && cache->openTurnStartSeq.has_value();
    summary.cacheIsStale = stale;
    summary.directory = candidate.directory;
    summary.logFile = candidate.logFile;
    summaries.push_back(std::move(summary));
  }
  co_return summaries;
}

std::optional<DshProjectionCache>
DshSessionScanner::projectionCache(const std::string &sessionId, const fs::path &file,
                                   std::optional<WallTime> modified) {
  std::optional<std::uintmax_t> size;
  if (modified) {
    std::error_code error;
    const std::uintmax_t bytes = fs::file_size(file, error);
    if (!error) {
      size = bytes;
    }
  }
  auto found = cacheMemo_.find(sessionId);
  if (found != cacheMemo_.end()) {
    if (found->second.modified == modified && found->second.size == size) {
      return found->second.cache;
    }
  }
  if (!modified) {
    cacheMemo_[sessionId] = Memo{};
    return std::nullopt;
  }
  std::optional<DshProjectionCache> cache;
  if (auto bytes = System::readFile(file)) {
    try {
      cache = DshProjectionCache::fromJSON(JSONValue::parse(*bytes));
    } catch (const std::exception &) {
      cache.reset();
    }
  }
  cacheMemo_[sessionId] = Memo{modified, size, cache};
  return cache;
}

} // namespace kestro::dsh
