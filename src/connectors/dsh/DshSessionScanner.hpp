#pragma once

// Finding the recent harness sessions on disk (`<home>/sessions/<group>/<session folder>/` with a
// log file) and describing each from the harness's projection cache and, where that falls short,
// the log's header. Only the harness's own files are read; nothing is written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/dsh/DshPaths.hpp"
#include "connectors/dsh/DshSessionRecords.hpp"

namespace kestro::dsh {

// The values the harness keeps for its own session list.
struct DshProjectionCache {
  std::optional<std::string> cwd{};
  std::optional<WallTime> createdAt{};
  std::optional<std::string> title{};
  // Present while a turn is open: the sequence number it started at.
  std::optional<std::int64_t> openTurnStartSeq{};
  std::optional<std::int64_t> lastTurn{};
  std::optional<bool> listBlank{};
  std::optional<WallTime> lastPromptAt{};

  // Nothing without a "record" object.
  static std::optional<DshProjectionCache> fromJSON(const JSONValue &json);
  bool operator==(const DshProjectionCache &) const = default;
};

struct DshSessionSummary {
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> title{};
  std::optional<WallTime> createdAt{};
  // The log's modification time.
  WallTime updatedAt{};
  std::optional<WallTime> lastPromptAt{};
  bool hasOpenTurn = false;
  // No usable projection cache, or one older than the log.
  bool cacheIsStale = true;
  std::filesystem::path directory{};
  std::filesystem::path logFile{};

  bool operator==(const DshSessionSummary &) const = default;
};

// Lives on the main context, held by shared_ptr.
class DshSessionScanner : public std::enable_shared_from_this<DshSessionScanner> {
public:
  using HeadersFunction =
      std::function<Awaitable<std::map<std::filesystem::path, DshSessionHeader>>(
          std::vector<std::filesystem::path>)>;

  static constexpr std::size_t maxSessions = 200;
  static constexpr std::chrono::seconds recentWindow{7 * 24 * 3600};

  // The recent window ends at `clock`'s wall time.
  DshSessionScanner(DshPaths paths, std::shared_ptr<Clock> clock, HeadersFunction headers = {});

  // The sessions whose log changed in the last 7 days, newest first, at most 200; subagent and
  // blank sessions and those without a working directory are left out. Never throws.
  Awaitable<std::vector<DshSessionSummary>> scan();

  // The header remembered for a session, if one was found.
  std::optional<DshSessionHeader> cachedHeader(const std::string &sessionId) const;

  // Every session id on disk, whatever its age; absent when a folder could not be listed.
  static std::optional<std::set<std::string>>
  sessionIdsOnDisk(const std::filesystem::path &sessionsDirectory);

  // A folder name with its "~XXXX" escapes (UTF-16 units in hexadecimal) undone; a lone
  // surrogate becomes U+FFFD.
  static std::string decodeSegment(std::string_view name);

private:
  // What a cache file's reading was made of: its time and its size. A file caught while the
  // harness rewrites it keeps its time when the rewrite ends within the same tick of the file
  // system's clock, but not its size.
  struct Memo {
    std::optional<WallTime> modified;
    std::optional<std::uintmax_t> size;
    std::optional<DshProjectionCache> cache;
  };

  std::optional<DshProjectionCache> projectionCache(const std::string &sessionId,
                                                    const std::filesystem::path &file,
                                                    std::optional<WallTime> modified);

  DshPaths paths_;
  std::shared_ptr<Clock> clock_;
  HeadersFunction headers_;
  std::map<std::string, std::optional<DshSessionHeader>> headerCache_;
  std::map<std::string, Memo> cacheMemo_;
};

} // namespace kestro::dsh
