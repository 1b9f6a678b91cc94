/*
 * Builds task and project records from two SQLite files, one holding threads and projects, the
 * other turns and messages. Each read opens its own connections and lets database errors reach the
 * caller. For tasks, one query picks the recent threads, then two small queries per thread fetch
 * the latest turn and agent message, from which the status and preview are derived. Rows without
 * the essential columns are skipped, while bad optional data only leaves its field unset.
 */
#include "connectors/codex/CodexThreadReader.hpp"
#include "connector_kit/store/SessionFormatting.hpp"

#include <filesystem>

#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/codex/CodexConnector.hpp"
#include "connectors/codex/CodexMessageReader.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/AgentInfo.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

namespace {

// The first parameter is the cutoff in milliseconds and the second the row limit. A source that
// begins with "{" is left out, and so is a row whose source or update time is NULL, because SQL
// comparisons with NULL are not true.
constexpr std::string_view threadsQuery =
    "SELECT id, cwd, name, title, first_user_message, created_at_ms, updated_at_ms, model, "
    "reasoning_effort\n"
    "FROM threads\n"
    "WHERE archived = 0 AND source NOT LIKE '{%' AND updated_at_ms > ?\n"
    "ORDER BY updated_at_ms DESC\n"
    "LIMIT ?";
constexpr std::string_view turnQuery =
    "SELECT status FROM thread_turns WHERE thread_id = ? ORDER BY rollout_ordinal DESC LIMIT 1";
// Items that share a rollout_ordinal are told apart by updated_at_ordinal, so the most recently
// updated one wins.
constexpr std::string_view messageQuery =
    "SELECT item_json FROM thread_items\n"
    "WHERE thread_id = ? AND item_type = 'agentMessage'\n"
    "ORDER BY rollout_ordinal DESC, updated_at_ordinal DESC LIMIT 1";
// The inner join takes only the root at position 0, so a project without one does not appear at
// all.
constexpr std::string_view projectsQuery =
    "SELECT p.name AS name, r.path AS path, p.updated_at_ms AS updated_at_ms\n"
    "FROM projects p\n"
    "JOIN project_roots r ON r.project_id = p.id AND r.position = 0\n"
    "ORDER BY p.updated_at_ms DESC\n"
    "LIMIT 30";

std::optional<std::string> textColumn(const SQLiteDatabase::Row &row, const std::string &name) {
  auto found = row.find(name);
  return found == row.end() ? std::nullopt : found->second.stringValue();
}

std::optional<std::int64_t> integerColumn(const SQLiteDatabase::Row &row, const std::string &name) {
  auto found = row.find(name);
  return found == row.end() ? std::nullopt : found->second.intValue();
}

// A column of milliseconds since 1970; none for a time the wall clock cannot hold.
std::optional<WallTime> timeColumn(const SQLiteDatabase::Row &row, const std::string &name) {
  const auto milliseconds = integerColumn(row, name);
  return milliseconds ? CodexMessageReader::timeOfMilliseconds(*milliseconds) : std::nullopt;
}

// The last path component, a trailing "/" dropped ("/a/b/" gives "b").
std::string lastComponent(const std::string &path) { return SessionFormatting::projectName(path); }

} // namespace

std::optional<CodexThreadReader> CodexThreadReader::make(const CodexPaths &paths,
                                                         std::shared_ptr<Clock> clock,
                                                         const CodexPaths::Files &files) {
  auto state = paths.stateDatabase(files);
  auto history = paths.historyDatabase(files);
  if (!state || !history) {
    return std::nullopt;
  }
  return CodexThreadReader(state->string(), history->string(), std::move(clock));
}

std::vector<TaskRecord> CodexThreadReader::readTasks(const std::string &agentId) const {
  SQLiteDatabase state(stateDatabasePath_);
  SQLiteDatabase history(historyDatabasePath_);
  // One clock reading serves both the cutoff and every status, so all rows are judged against the
  // same moment.
  const WallTime now = clock_->wallNow();
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  // The column holds milliseconds, hence the factor. A clock at 1,700,000,000 seconds gives
  // 1,700,000,000 - 604,800 = 1,699,395,200, so the cutoff is 1,699,395,200,000. The query
  // compares with ">", which leaves out a thread updated exactly then.
  const auto cutoff = static_cast<std::int64_t>((nowSeconds - activityWindow) * 1000);
  const auto rows =
      state.query(threadsQuery, {SQLiteValue::integer(cutoff),
                                 SQLiteValue::integer(static_cast<std::int64_t>(maxTasks))});
  std::vector<TaskRecord> records;
  for (const auto &row : rows) {
    const auto id = textColumn(row, "id");
    const auto cwd = textColumn(row, "cwd");
    const auto updated = timeColumn(row, "updated_at_ms");
    // Skipped rows already count against the query's limit, so the list can be shorter than
    // maxTasks even when more threads exist.
    if (!id || !cwd || !updated) {
      continue;
    }
    const WallTime created = timeColumn(row, "created_at_ms").value_or(*updated);

    const auto turns = history.query(turnQuery, {SQLiteValue::text(*id)});
    std::optional<std::string> turnStatus;
    if (!turns.empty()) {
      turnStatus = textColumn(turns.front(), "status");
    }
    const TaskStatus taskStatus = status(turnStatus, *updated, now);

    // Only the newest agent message is tried. When its text is unusable, the record has no last
    // message, and older ones are not searched.
    const auto messages = history.query(messageQuery, {SQLiteValue::text(*id)});
    std::optional<std::string> message;
    if (!messages.empty()) {
      message = agentMessageText(textColumn(messages.front(), "item_json"));
    }

    TaskRecord record;
    record.id = "codex:" + *id;
    record.agentId = agentId;
    record.source = TaskSource::codex;
    record.projectPath = *cwd;
    record.projectName = lastComponent(*cwd);
    // The first column that still has text once reduced to one line becomes the title, so an empty
    // name falls through to title and then to the first user message.
    for (const char *column : {"name", "title", "first_user_message"}) {
      if (auto value = textColumn(row, column)) {
        std::string line = singleLine(*value);
        if (!line.empty()) {
          record.title = std::move(line);
          break;
        }
      }
    }
    if (record.title.empty()) {
      record.title = record.projectName;
    }
    // The cut comes after the fallback, so a long folder name is held to titleLimit as well.
    record.title = text::prefix(record.title, titleLimit);
    record.status = taskStatus;
    if (message) {
      record.lastMessage = text::prefix(*message, messageLimit);
    }
    record.origin = TaskOrigin::desktop;
    // A thread with a turn in progress is listed but cannot be controlled from here.
    record.controllable = taskStatus != TaskStatus::running;
    record.startedAt = ProtocolJSON::timestamp(created);
    record.updatedAt = ProtocolJSON::timestamp(*updated);
    // An id that fails the check leaves the model unset and keeps the record. The effort below is
    // treated the same way.
    if (auto model = textColumn(row, "model"); model && ModelOption::isValidId(*model)) {
      record.model = model;
    }
    if (auto effort = textColumn(row, "reasoning_effort");
        effort && ModelOption::isValidEffort(*effort)) {
      record.effort = effort;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<Project> CodexThreadReader::readProjects(const std::string &agentId) const {
  SQLiteDatabase state(stateDatabasePath_);
  const auto rows = state.query(projectsQuery);
  std::vector<Project> projects;
  for (const auto &row : rows) {
    const auto path = textColumn(row, "path");
    const auto updated = timeColumn(row, "updated_at_ms");
    if (!path || !updated) {
      continue;
    }
    Project project;
    project.agentId = agentId;
    project.path = *path;
    project.name = textColumn(row, "name").value_or(lastComponent(*path));
    project.lastUsedAt = ProtocolJSON::timestamp(*updated);
    project.pinned = false;
    projects.push_back(std::move(project));
  }
  return projects;
}

// Age is checked before the turn status, so a turn left at "inProgress" does not show as running
// for ever: last updated 25 hours ago, it is idle. At exactly 86,400 seconds the turn status still
// decides, because the comparison is strict.
TaskStatus CodexThreadReader::status(const std::optional<std::string> &turnStatus,
                                     WallTime updatedAt, WallTime now) {
  if (now - updatedAt > std::chrono::seconds(idleAfter)) {
    return TaskStatus::idle;
  }
  if (!turnStatus) {
    return TaskStatus::idle;
  }
  if (*turnStatus == "inProgress") {
    return TaskStatus::running;
  }
  if (*turnStatus == "failed") {
    return TaskStatus::failed;
  }
  if (*turnStatus == "interrupted") {
    return TaskStatus::interrupted;
  }
  if (*turnStatus == "completed") {
    return TaskStatus::completed;
  }
  // A status text not listed above counts as idle, so a new one does not break the list.
  return TaskStatus::idle;
}

std::optional<std::string>
CodexThreadReader::agentMessageText(const std::optional<std::string> &json) {
  if (!json) {
    return std::nullopt;
  }
  JSONValue value;
  // Malformed JSON costs this one message, not the whole read.
  try {
    value = JSONValue::parse(*json);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  const JSONValue *textValue = value["text"];
  if (value.objectValue() == nullptr || textValue == nullptr ||
      textValue->stringValue() == nullptr || text::isBlank(*textValue->stringValue())) {
    return std::nullopt;
  }
  return *textValue->stringValue();
}

// Shares the connector's rule, so titles read here and texts it shortens come out alike.
std::string CodexThreadReader::singleLine(std::string_view input) {
  return CodexConnector::oneLine(input);
}

} // namespace kestro::codex
