#pragma once

// Tells the user about a newer release without asking the release endpoint on every status
// query. The result of the last look at the manifest is kept in "update-check.json" in the
// support folder; readers (the status command, the tray) only read it and, at most once a day,
// start `kestro update --refresh-cache` in the background, which refreshes it.
//
// The file: {"checkedAt":"2026-01-02T03:04:05Z","latest":"1.0.6"}, "latest" left out when the
// manifest offered no release. Written atomically, so readers in other processes see the old or
// the new file whole. Every failure here is silent.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "host_kit/process/DetachedSpawn.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class UpdateCheck {
public:
  struct Cache {
    // When the cache was last written: a completed check, or a refresh started.
    WallTime checkedAt;
    // The newest published version seen.
    std::optional<std::string> latest;

    bool operator==(const Cache &) const = default;
  };

  struct Options {
    // Manifest requests; a client on `clock` when absent.
    std::shared_ptr<BeastHTTPClient> session;
    // Starts the background refresh; `DetachedSpawn::spawn` when absent.
    DetachedSpawner spawn;
    // The time `record` writes; required.
    std::shared_ptr<Clock> clock;
  };

  // A cache this old (or older) is due for a refresh.
  static constexpr std::chrono::hours refreshInterval{24};

  UpdateCheck(HostPaths paths, Environment environment, Options options);
  // The real session and spawner, on `clock`.
  UpdateCheck(HostPaths paths, Environment environment, std::shared_ptr<Clock> clock);

  // The cached version when it is newer than `current`, else nothing. With `refresh`, a cache
  // that is missing, unreadable, 24 hours old or dated after `now` is first rewritten with
  // `now` (keeping its version), so a failing refresh is not retried for a day, and `binary
  // update --refresh-cache` is started detached. When that write fails (a full disk, a folder
  // that cannot be written) no refresh is started: it could not keep its answer either, and the
  // cache, still due, would start one at every call. The answer is always the cache as it was
  // before; a refresh shows at a later call. Without `refresh` the cache is only read.
  std::optional<std::string> availableUpdate(std::string_view current, WallTime now, bool refresh,
                                             const std::string &binary) const;

  // Reads the manifest (15 s) and records its Linux version, or none when no release is
  // available. An invalid download base, an unreachable endpoint or a manifest without a Linux
  // release leaves the file as it was. Always returns 0.
  Awaitable<int> refresh() const;

  // Writes the cache with `now` and `latest`.
  void record(std::optional<std::string> latest, WallTime now) const;
  // Writes the cache with the clock's time.
  void record(std::optional<std::string> latest) const;

  // The cache; nothing when the file is missing or does not decode.
  std::optional<Cache> load() const;
  // Writes the cache; false when it could not be written, which is otherwise ignored.
  bool save(const Cache &cache) const;

private:
  HostPaths paths_;
  Environment environment_;
  Options options_;
};

} // namespace kestro
