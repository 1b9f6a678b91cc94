#pragma once

// The Hermes sessions that Hermes itself recorded, read from its `state.db` (read-only, never
// written): the recent sessions as task records with their status, title and last answer, and the
// folder of one session, which the connector needs to continue it.
//
// The reader adapts to the columns the file has: every optional column is looked up first and the
// statements are assembled from the columns found. Every call opens the file anew and releases it
// at its end; nothing is cached, so a changed file is seen at the next poll.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/store/SessionSnapshotSource.hpp"
#include "protocol/records/TaskRecord.hpp"
#include "util/Error.hpp"

namespace kestro::hermes {

// The file's layout is not one the reader knows.
class HermesSchemaError : public Error {
public:
  explicit HermesSchemaError(std::string message)
      : Error("unrecognised Hermes state database", std::move(message)) {}
  const std::string &message() const { return ownUserMessage(); }
  bool operator==(const HermesSchemaError &other) const { return message() == other.message(); }
};

// The three per-session questions asked of the `messages` table, over an open database and the
// table's columns. Each throws the database's errors.
class HermesMessageQueries {
public:
  HermesMessageQueries(SQLiteDatabase &database, std::set<std::string> columns)
      : database_(database), columns_(std::move(columns)) {}

  // The newest message is the assistant's, ended for good ("stop", "length", "end_turn",
  // "content_filter") and without tool calls.
  bool lastTurnFinished(const std::string &sessionId);
  // The first non-empty text among the first five user messages.
  std::optional<std::string> firstUserText(const std::string &sessionId);
  // The first non-empty text among the five newest assistant messages.
  std::optional<std::string> lastAssistantText(const std::string &sessionId);

private:
  bool usable() const;
  std::string activeClause() const;
  std::optional<std::string> firstText(const std::string &statement, const std::string &sessionId);

  SQLiteDatabase &database_;
  std::set<std::string> columns_;
};

class HermesStateReader {
public:
  static constexpr std::size_t maxTasks = 200;
  static constexpr Duration runningWindow = std::chrono::seconds(120);

  // The file, the folder of a session whose own folder is not recorded, and the clock whose
  // wall time the activity is measured against.
  HermesStateReader(std::string databasePath, std::string fallbackDirectory,
                    std::shared_ptr<Clock> clock);
  // The same with `state.db` in the Hermes home, whether or not it exists.
  HermesStateReader(const HermesPaths &paths, std::string fallbackDirectory,
                    std::shared_ptr<Clock> clock);

  // The current user's home folder.
  static std::string homeDirectory();

  // The recent sessions and their projects. Throws SessionSourceUnavailable "未找到 Hermes
  // 数据库：<path>" when the file is missing, HermesSchemaError for an unknown layout, and the
  // database's errors.
  SessionSnapshot readSnapshot(const std::string &agentId) const;
  // The task records of the sessions active in the last seven days, newest activity first, at
  // most 200.
  std::vector<TaskRecord> readTasks(SQLiteDatabase &database, const std::string &agentId) const;

  // idle after a day without activity; failed for a failing end reason; running while not ended,
  // active within 120 s and the turn not finished; otherwise completed.
  static TaskStatus status(const std::optional<std::string> &endReason, bool ended,
                           WallTime activityAt, WallTime now, bool turnFinished);

  // The folder of one session; the fallback folder when the session records none; none when the
  // file, the table or the session is missing, or on any database error.
  std::optional<std::string> cwd(const std::string &sessionId) const;

  const std::string &databasePath() const { return databasePath_; }

private:
  std::string databasePath_;
  std::string fallbackDirectory_;
  std::shared_ptr<Clock> clock_;
};

// What the host's Hermes session observer polls: a fresh reader per poll, with the user's home
// folder as the fallback folder.
class HermesStateSource final : public SessionSnapshotSource {
public:
  HermesStateSource(HermesPaths paths, std::shared_ptr<Clock> clock)
      : paths_(std::move(paths)), clock_(Clock::required(std::move(clock), "HermesStateSource")) {}

  SessionSnapshot read(const std::string &agentId) override;

private:
  HermesPaths paths_;
  std::shared_ptr<Clock> clock_;
};

// Seconds since 1970 as a date; none for a value that no date can hold.
std::optional<WallTime> dateFromSeconds(double seconds);

} // namespace kestro::hermes
