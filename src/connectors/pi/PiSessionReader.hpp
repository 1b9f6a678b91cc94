#pragma once

// The Pi sessions of the last seven days as task records, read from Pi's session files
// (`<agent folder>/sessions/<project folder>/<time>_<session id>.jsonl`), and the lookup of one
// session's file. PiSessionSource is what the host's Pi session observer polls: it keeps each
// file's summary and re-reads only the files whose modification time or size changed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/store/SessionSnapshotSource.hpp"
#include "connectors/pi/PiSessionFile.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::pi {

class PiSessionReader {
public:
  static constexpr std::size_t maxTasks = 200;
  static constexpr Duration runningWindow = std::chrono::seconds(120);

  struct FileInfo {
    std::filesystem::path path;
    WallTime modifiedAt;
    std::uintmax_t size = 0;
    bool operator==(const FileInfo &) const = default;
  };

  // Recent and running are measured against `clock`'s wall time.
  PiSessionReader(PiPaths paths, std::shared_ptr<Clock> clock)
      : paths_(std::move(paths)), clock_(Clock::required(std::move(clock), "PiSessionReader")) {}

  // The session files modified in the last seven days, newest first, at most 200. Throws
  // SessionSourceUnavailable "未找到 Pi 会话目录：<path>" without the sessions folder.
  std::vector<FileInfo> recentFiles() const;
  // The task record of a summarised session file.
  TaskRecord record(const PiSessionSummary &summary, WallTime modifiedAt,
                    const std::string &agentId) const;
  // The records of the recent files, each read afresh; of two files of one session only the
  // newer one.
  std::vector<TaskRecord> readTasks(const std::string &agentId) const;

  // The file "<anything>_<session id>.jsonl" in a project folder of `sessionsFolder`, the one
  // modified last when there are several; none for an empty id or one holding "/".
  static std::optional<std::filesystem::path>
  sessionFile(const std::string &sessionId, const std::filesystem::path &sessionsFolder);
  std::optional<std::filesystem::path> sessionFile(const std::string &sessionId) const {
    return sessionFile(sessionId, paths_.sessionsDirectory());
  }

  // A file's whole content summarised; none when it cannot be read or parsed.
  static std::optional<PiSessionSummary> summarise(const std::filesystem::path &path);

private:
  PiPaths paths_;
  std::shared_ptr<Clock> clock_;
};

class PiSessionSource final : public SessionSnapshotSource {
public:
  PiSessionSource(PiPaths paths, std::shared_ptr<Clock> clock)
      : reader_(std::move(paths), std::move(clock)) {}

  SessionSnapshot read(const std::string &agentId) override;

  // Files read (parsed) by snapshots so far; for tests of the cache.
  std::size_t filesRead() const;

private:
  struct Cached {
    WallTime modifiedAt;
    std::uintmax_t size = 0;
    std::optional<PiSessionSummary> summary;
  };

  PiSessionReader reader_;
  mutable std::mutex lock_;
  std::map<std::filesystem::path, Cached> cache_;
  std::size_t filesRead_ = 0;
};

} // namespace kestro::pi
