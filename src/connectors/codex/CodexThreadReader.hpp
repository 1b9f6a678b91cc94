#pragma once

// Codex's own SQLite databases as the phone's task and project lists: the threads Codex worked on
// in the last seven days (at most 200, archived ones and those of other tools left out), with a
// title, the project, a status from the latest turn, the last agent message, model and effort,
// and Codex's recent projects. A plain value that reads on demand: every read opens both files
// read-only and closes them before it returns. Blocking; run it off the main context.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connectors/codex/CodexPaths.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::codex {

class CodexThreadReader {
public:
  static constexpr std::size_t maxTasks = 200;
  static constexpr std::int64_t activityWindow = 604800; // seconds
  static constexpr std::int64_t idleAfter = 86400;       // seconds
  static constexpr std::size_t titleLimit = 80;
  static constexpr std::size_t messageLimit = 500;

  // Nothing when either database is missing. The reader keeps using these two files, and
  // measures the threads' activity against `clock`'s wall time.
  static std::optional<CodexThreadReader>
  make(const CodexPaths &paths, std::shared_ptr<Clock> clock,
       const CodexPaths::Files &files = CodexPaths::Files::live());
  CodexThreadReader(std::string stateDatabasePath, std::string historyDatabasePath,
                    std::shared_ptr<Clock> clock)
      : stateDatabasePath_(std::move(stateDatabasePath)),
        historyDatabasePath_(std::move(historyDatabasePath)),
        clock_(Clock::required(std::move(clock), "CodexThreadReader")) {}

  // Throws SQLiteError.
  std::vector<TaskRecord> readTasks(const std::string &agentId) const;
  std::vector<Project> readProjects(const std::string &agentId) const;

  static TaskStatus status(const std::optional<std::string> &turnStatus, WallTime updatedAt,
                           WallTime now);
  static std::optional<std::string> agentMessageText(const std::optional<std::string> &json);
  static std::string singleLine(std::string_view text);

  const std::string &stateDatabasePath() const { return stateDatabasePath_; }
  const std::string &historyDatabasePath() const { return historyDatabasePath_; }

private:
  std::string stateDatabasePath_;
  std::string historyDatabasePath_;
  std::shared_ptr<Clock> clock_;
};

} // namespace kestro::codex
