/*
 * Builds the session list of one agent from Hermes' state database, reading it afresh each time.
 * HermesStateSource::read makes a reader, whose readSnapshot opens the file and calls readTasks.
 * That fits its SELECT to the columns the sessions table really has, then asks
 * HermesMessageQueries, over the same open database, for whatever a session row cannot tell: a
 * title, the last reply and whether the last turn is over. status() combines these with the clock.
 * cwd() is a separate lookup of one session's folder that reports failures as none, where
 * readSnapshot throws.
 */
#include "connectors/hermes/HermesStateReader.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "async/Clock.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/hermes/HermesSQL.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::hermes {

namespace {

constexpr std::string_view defaultTitle = "Hermes 会话";

// The two sets judge different columns, so content_filter belongs in both: as a session's
// end_reason it means failure, as a message's finish_reason it only means that the turn is over.
const std::set<std::string> failedEndReasons{"error", "agent_error", "content_filter"};
const std::set<std::string> finishedReasons{"stop", "length", "end_turn", "content_filter"};

// A whole text as a decimal number ("+" allowed in front); none for anything else.
std::optional<double> number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars accepts a minus but no plus. With the plus removed, "+-5" would otherwise be read
    // as -5.
    if (text.starts_with('-')) {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check makes the whole text count: "1700000000.5" is a number, "12abc" stops at the a
  // and gives none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// A column value as seconds: an integer or real unchanged, a text parsed as a whole number.
std::optional<double> seconds(const SQLiteValue *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (auto integer = value->intValue()) {
    return static_cast<double>(*integer);
  }
  if (auto real = value->realValue()) {
    return real;
  }
  if (auto string = value->stringValue()) {
    return number(*string);
  }
  return std::nullopt;
}

double secondsSince1970(WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

std::string join(const std::vector<std::string> &parts, std::string_view separator) {
  std::string out;
  for (const auto &part : parts) {
    if (!out.empty()) {
      out.append(separator);
    }
    out.append(part);
  }
  return out;
}

bool missingFile(const std::string &path) {
  std::error_code error;
  // With an error code, exists() returns false instead of throwing, so a path that cannot be
  // examined counts as missing.
  return !std::filesystem::exists(path, error);
}

} // namespace

std::optional<WallTime> dateFromSeconds(double value) {
  // The years the wall clock's nanoseconds can hold (1677 to 2262).
  static constexpr double latest =
      static_cast<double>(wallTimeReach<std::chrono::seconds>().count());
  // Checked before the cast, because converting a double that does not fit the integer tick count
  // is undefined. NaN needs the isfinite test, since both comparisons are false for it.
  if (!std::isfinite(value) || value < -latest || value > latest) {
    return std::nullopt;
  }
  auto since = std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(value));
  return WallTime(since);
}

// ---- HermesMessageQueries ------------------------------------------------------------------

bool HermesMessageQueries::usable() const {
  // When the messages table does not exist the column set is empty, so the queries answer none or
  // false without running SQL that would fail, and the session is still listed.
  return columns_.contains("session_id") && columns_.contains("role") &&
         columns_.contains("content");
}

std::string HermesMessageQueries::activeClause() const {
  // Begins with AND, so it can only follow an existing WHERE condition. Rows with a NULL active
  // are kept.
  return columns_.contains("active") ? " AND COALESCE(active, 1) = 1" : "";
}

// Looks at the newest active message only. An assistant row with reason "stop" and no tool calls
// means the turn is over; a user row on top, an unlisted reason or a pending tool call means it is
// not. Without the needed columns the answer is false, which lets status() go by time alone.
bool HermesMessageQueries::lastTurnFinished(const std::string &sessionId) {
  if (!usable() || !columns_.contains("finish_reason")) {
    return false;
  }
  const bool hasToolCalls = columns_.contains("tool_calls");
  std::string statement = "SELECT role, finish_reason";
  if (hasToolCalls) {
    statement += ", tool_calls";
  }
  statement += " FROM messages\nWHERE session_id = ?" + activeClause() + "\nORDER BY " +
               (columns_.contains("timestamp") ? "timestamp DESC, id DESC" : "id DESC") +
               " LIMIT 1";
  auto rows = database_.query(statement, {SQLiteValue::text(sessionId)});
  if (rows.empty()) {
    return false;
  }
  const auto &row = rows.front();
  auto role = HermesSQL::text(HermesSQL::column(row, "role"));
  auto reason = HermesSQL::text(HermesSQL::column(row, "finish_reason"));
  // An absent role compares unequal to the text, so a row without one ends here too.
  if (role != "assistant" || !reason || !finishedReasons.contains(*reason)) {
    return false;
  }
  auto calls = HermesSQL::text(HermesSQL::column(row, "tool_calls"));
  // Calls in the last message mean that work goes on, whatever the reason says. Text that holds no
  // readable call, such as "[]", counts as no calls.
  return !calls || HermesToolCalls::parse(*calls).empty();
}

std::optional<std::string> HermesMessageQueries::firstText(const std::string &statement,
                                                           const std::string &sessionId) {
  // Several rows are tried because one may hold nothing but images or blanks. The statements
  // passed in stop at five rows, so if those five have no text the result is none, even if a sixth
  // has some.
  for (const auto &row : database_.query(statement, {SQLiteValue::text(sessionId)})) {
    auto content = HermesSQL::content(HermesSQL::column(row, "content"));
    if (!content) {
      continue;
    }
    if (auto text = HermesSQL::text(*content)) {
      std::string trimmed = text::trimmed(*text);
      if (!trimmed.empty()) {
        return trimmed;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> HermesMessageQueries::firstUserText(const std::string &sessionId) {
  if (!usable()) {
    return std::nullopt;
  }
  std::string statement = "SELECT CAST(content AS BLOB) AS content FROM messages\nWHERE "
                          "session_id = ? AND role = 'user'" +
                          activeClause() + "\nORDER BY " +
                          (columns_.contains("timestamp") ? "timestamp ASC, id ASC" : "id ASC") +
                          " LIMIT 5";
  return firstText(statement, sessionId);
}

std::optional<std::string> HermesMessageQueries::lastAssistantText(const std::string &sessionId) {
  if (!usable()) {
    return std::nullopt;
  }
  // Leaving out NULL content in SQL keeps such rows from using up the five places. Reading content
  // as a blob preserves the NUL at the start of marked JSON.
  std::string statement =
      "SELECT CAST(content AS BLOB) AS content FROM messages\nWHERE session_id = ? AND role = "
      "'assistant' AND content IS NOT NULL" +
      activeClause() + "\nORDER BY " +
      (columns_.contains("timestamp") ? "timestamp DESC, id DESC" : "id DESC") + " LIMIT 5";
  return firstText(statement, sessionId);
}

// ---- HermesStateReader ---------------------------------------------------------------------

HermesStateReader::HermesStateReader(std::string databasePath, std::string fallbackDirectory,
                                     std::shared_ptr<Clock> clock)
    : databasePath_(std::move(databasePath)), fallbackDirectory_(std::move(fallbackDirectory)),
      clock_(Clock::required(std::move(clock), "HermesStateReader")) {}

HermesStateReader::HermesStateReader(const HermesPaths &paths, std::string fallbackDirectory,
                                     std::shared_ptr<Clock> clock)
    : HermesStateReader((paths.hermesHome / "state.db").string(), std::move(fallbackDirectory),
                        std::move(clock)) {}

std::string HermesStateReader::homeDirectory() { return System::homeDirectory(); }

SessionSnapshot HermesStateReader::readSnapshot(const std::string &agentId) const {
  if (missingFile(databasePath_)) {
    throw SessionSourceUnavailable("未找到 Hermes 数据库：" + databasePath_);
  }
  SQLiteDatabase database(databasePath_, true);
  SessionSnapshot snapshot;
  snapshot.tasks = readTasks(database, agentId);
  // Projects are derived from the tasks just read, so this must come after them.
  snapshot.projects = SessionFormatting::projects(snapshot.tasks, agentId);
  return snapshot;
}

std::vector<TaskRecord> HermesStateReader::readTasks(SQLiteDatabase &database,
                                                     const std::string &agentId) const {
  const auto sessionColumns = HermesSQL::columns("sessions", database);
  if (sessionColumns.empty()) {
    throw HermesSchemaError("state.db 里没有 sessions 表");
  }
  if (!sessionColumns.contains("id")) {
    throw HermesSchemaError("sessions 表缺 id 列");
  }
  std::vector<std::string> timeColumns;
  // The order matters, as COALESCE takes the first value that is not NULL: with last_activity_at
  // NULL, ended_at 200 and started_at 100, the activity is 200.
  for (const char *name : {"last_activity_at", "ended_at", "started_at"}) {
    if (sessionColumns.contains(name)) {
      timeColumns.emplace_back(name);
    }
  }
  if (timeColumns.empty()) {
    throw HermesSchemaError("sessions 表没有任何时间列");
  }
  // One reading of the clock serves the cutoff and every row's status, so all are judged at the
  // same moment.
  const WallTime now = clock_->wallNow();
  // SQLite's COALESCE needs at least two arguments, so a single column stands alone. If every time
  // is NULL, the comparison with the cutoff is NULL and the row is left out.
  const std::string activity =
      timeColumns.size() == 1 ? timeColumns.front() : "COALESCE(" + join(timeColumns, ", ") + ")";

  // Parameters bind by position: this placeholder takes the cutoff and the one after LIMIT takes
  // maxTasks. A further condition with a placeholder must keep the two lists in step.
  std::vector<std::string> conditions{activity + " > ?"};
  if (sessionColumns.contains("archived")) {
    conditions.emplace_back("COALESCE(archived, 0) = 0");
  }
  if (sessionColumns.contains("hidden")) {
    conditions.emplace_back("COALESCE(hidden, 0) = 0");
  }
  if (sessionColumns.contains("end_reason")) {
    // The NULL test is needed, because NULL != 'compression' is not true in SQL and would drop
    // every session without an end reason.
    conditions.emplace_back("(end_reason IS NULL OR end_reason != 'compression')");
  }
  std::vector<std::string> selected;
  // A column left out here is read as null from the row below, the same as a stored NULL, so the
  // loop needs no schema checks of its own.
  for (const char *name :
       {"id", "cwd", "title", "started_at", "ended_at", "last_activity_at", "end_reason"}) {
    if (sessionColumns.contains(name)) {
      selected.emplace_back(name);
    }
  }
  const std::string statement = "SELECT " + join(selected, ", ") + ", " + activity +
                                " AS activity_at FROM sessions\nWHERE " +
                                join(conditions, " AND ") + "\nORDER BY activity_at DESC\nLIMIT ?";
  const std::vector<SQLiteValue> parameters{
      SQLiteValue::real(secondsSince1970(now) - durationSeconds(SessionFormatting::recentWindow)),
      SQLiteValue::integer(static_cast<std::int64_t>(maxTasks))};
  auto rows = database.query(statement, parameters);

  // Shared by all rows, so the columns of messages are read once and not per session.
  HermesMessageQueries messages(database, HermesSQL::columns("messages", database));
  std::vector<TaskRecord> records;
  for (const auto &row : rows) {
    auto sessionId = HermesSQL::text(HermesSQL::column(row, "id"));
    if (!sessionId || sessionId->empty()) {
      continue;
    }
    auto activitySeconds = seconds(HermesSQL::column(row, "activity_at"));
    auto updated = activitySeconds ? dateFromSeconds(*activitySeconds) : std::nullopt;
    // A time that is not a number or lies outside the clock's range leaves nothing to date the
    // task by, so the row is skipped.
    if (!updated) {
      continue;
    }
    auto recordedFolder = HermesSQL::directory(HermesSQL::column(row, "cwd"));
    const std::string folder = recordedFolder.value_or(fallbackDirectory_);
    auto startedSeconds = seconds(HermesSQL::column(row, "started_at"));
    auto started = startedSeconds ? dateFromSeconds(*startedSeconds) : std::nullopt;
    const bool ended = seconds(HermesSQL::column(row, "ended_at")).has_value();
    auto endReason = HermesSQL::text(HermesSQL::column(row, "end_reason"));
    const std::string projectName = SessionFormatting::projectName(folder);

    bool turnFinished = false;
    // The extra query runs only where its answer can change the result. The condition mirrors the
    // running case in status(), so the two must change together.
    if (!ended && now - *updated <= runningWindow) {
      turnFinished = messages.lastTurnFinished(*sessionId);
    }
    const TaskStatus status =
        HermesStateReader::status(endReason, ended, *updated, now, turnFinished);

    std::string title = SessionFormatting::singleLine(
        HermesSQL::text(HermesSQL::column(row, "title")).value_or(""));
    if (title.empty()) {
      title = SessionFormatting::singleLine(messages.firstUserText(*sessionId).value_or(""));
    }
    if (title.empty()) {
      // The project name serves as title only for a recorded folder; otherwise the session would
      // be named after the fallback directory. The order is stored title, first user text, project
      // name, default.
      title = recordedFolder && !projectName.empty() ? projectName : std::string(defaultTitle);
    }

    TaskRecord record;
    // The prefix marks the kind of task: session abc becomes hermes:abc.
    record.id = "hermes:" + *sessionId;
    record.agentId = agentId;
    record.source = TaskSource::hermes;
    record.title = SessionFormatting::truncate(title, SessionFormatting::titleLimit);
    record.projectPath = folder;
    record.projectName = projectName;
    record.status = status;
    if (auto last = messages.lastAssistantText(*sessionId)) {
      record.lastMessage = SessionFormatting::truncate(*last, SessionFormatting::lastMessageLimit);
    }
    record.origin = TaskOrigin::desktop;
    record.controllable = status != TaskStatus::running;
    // Without a usable start time the task appears to start at its last activity.
    record.startedAt = ProtocolJSON::timestamp(started.value_or(*updated));
    record.updatedAt = ProtocolJSON::timestamp(*updated);
    records.push_back(std::move(record));
  }
  return records;
}

// The order of the tests decides. Age comes first, so a session that failed longer ago than
// idleAfter is idle, not failed. A failure reason then wins even if no end time is stored. What is
// left runs only while it is not ended, recent and in an open turn; everything else is completed.
// Both limits are inclusive for the fresher state, and an activity time ahead of the clock gives a
// negative age, which counts as recent.
TaskStatus HermesStateReader::status(const std::optional<std::string> &endReason, bool ended,
                                     WallTime activityAt, WallTime now, bool turnFinished) {
  const Duration elapsed = now - activityAt;
  if (elapsed > SessionFormatting::idleAfter) {
    return TaskStatus::idle;
  }
  if (endReason && failedEndReasons.contains(*endReason)) {
    return TaskStatus::failed;
  }
  if (!ended && elapsed <= runningWindow && !turnFinished) {
    return TaskStatus::running;
  }
  return TaskStatus::completed;
}

std::optional<std::string> HermesStateReader::cwd(const std::string &sessionId) const {
  if (missingFile(databasePath_)) {
    return std::nullopt;
  }
  try {
    SQLiteDatabase database(databasePath_, true);
    const auto sessionColumns = HermesSQL::columns("sessions", database);
    if (!sessionColumns.contains("id")) {
      return std::nullopt;
    }
    // Without a cwd column the id is selected merely to learn whether the session exists. The
    // lookup below then finds no cwd in the row and gives the fallback directory.
    const std::string statement = std::string("SELECT ") +
                                  (sessionColumns.contains("cwd") ? "cwd" : "id") +
                                  " FROM sessions WHERE id = ? LIMIT 1";
    auto rows = database.query(statement, {SQLiteValue::text(sessionId)});
    if (rows.empty()) {
      return std::nullopt;
    }
    // A known session thus gets a folder even if its own is blank or NULL; none is left to mean
    // that the session was not found or could not be read.
    return HermesSQL::directory(HermesSQL::column(rows.front(), "cwd"))
        .value_or(fallbackDirectory_);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

SessionSnapshot HermesStateSource::read(const std::string &agentId) {
  // The user's home stands in for sessions without a recorded folder.
  HermesStateReader reader(paths_, HermesStateReader::homeDirectory(), clock_);
  return reader.readSnapshot(agentId);
}

} // namespace kestro::hermes
