/*
 * Turns one session's stored rows into the newest window of its transcript. entries(taskId, limit)
 * works out the session id and database path, then runs page() on the blocking pool. page() checks
 * the schema, reads rows newest first inside one transaction and hands each to entries(row), which
 * gives the message followed by its tool calls. Entries gather newest first until TranscriptWindow
 * has enough or the rows run out, and are reversed once at the end.
 */
#include "connectors/hermes/HermesMessageReader.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/hermes/HermesSQL.hpp"
#include "connectors/hermes/HermesStateReader.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::hermes {

namespace {

// The row's time as a date; the start of 1970 for anything that is not a number of seconds.
WallTime rowTime(const SQLiteValue *value) {
  double seconds = 0;
  if (value != nullptr) {
    if (auto integer = value->intValue()) {
      seconds = static_cast<double>(*integer);
    } else if (auto real = value->realValue()) {
      seconds = *real;
    } else if (auto string = value->stringValue()) {
      double parsed = 0;
      std::string_view text = *string;
      if (text.starts_with('+')) {
        text.remove_prefix(1);
      }
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
        seconds = parsed;
      }
    }
  }
  // Seconds outside the wall clock's range also give the start of 1970, so a bad time does not
  // cost the row.
  return dateFromSeconds(seconds).value_or(WallTime());
}

} // namespace

Awaitable<TranscriptPage> HermesMessageReader::entries(std::string taskId, int limit) {
  std::string sessionId = nativeTaskId(taskId, ConnectorKind::hermes);
  std::string database = (paths_().hermesHome / "state.db").string();
  auto job = [database = std::move(database), sessionId = std::move(sessionId), limit] {
    return page(database, sessionId, limit);
  };
  co_return co_await runBlocking(std::move(job));
}

TranscriptPage HermesMessageReader::page(const std::string &databasePath,
                                         const std::string &sessionId, int limit) {
  std::error_code missing;
  if (!std::filesystem::exists(databasePath, missing)) {
    throw ConnectorError::refusal("没找到 Hermes 数据库");
  }
  SQLiteDatabase database(databasePath, true);
  const auto columns = HermesSQL::columns("messages", database);
  for (const char *needed : {"id", "session_id", "role", "content"}) {
    if (!columns.contains(needed)) {
      throw ConnectorError::refusal("Hermes 数据库的 messages 表结构不认识");
    }
  }
  std::string extra;
  // Optional columns are selected only when present; entries(row) reads an absent one as null,
  // which gives no tool lines or the 1970 date.
  if (columns.contains("tool_calls")) {
    extra += ", tool_calls";
  }
  if (columns.contains("timestamp")) {
    extra += ", timestamp";
  }
  // The cast delivers content as a blob, so the NUL that opens marked JSON cannot end a string
  // early. id breaks ties between equal timestamps: without a full order, OFFSET pages could
  // repeat or lose rows. A NULL active counts as active.
  const std::string statement =
      "SELECT id, role, CAST(content AS BLOB) AS content" + extra +
      " FROM messages\nWHERE session_id = ? AND role IN ('user', 'assistant')" +
      (columns.contains("active") ? " AND COALESCE(active, 1) = 1" : "") + "\nORDER BY " +
      (columns.contains("timestamp") ? "timestamp DESC, id DESC" : "id DESC") + " LIMIT ? OFFSET ?";

  // One read transaction for every page: rows Hermes adds while the pages are read would shift
  // the offsets and show a row of one page again on the next.
  database.execute("BEGIN");
  std::vector<TranscriptEntry> newestFirst;
  std::int64_t offset = 0;
  while (!TranscriptWindow::isEnough(newestFirst, limit)) {
    const std::vector<SQLiteValue> parameters{
        SQLiteValue::text(sessionId), SQLiteValue::integer(static_cast<std::int64_t>(pageRows)),
        SQLiteValue::integer(offset)};
    auto rows = database.query(statement, parameters);
    for (const auto &row : rows) {
      auto rowEntries = entries(row);
      // Newest first holds within a row too: text, #1, #2 goes in as #2, #1, text, and the final
      // reverse restores the reading order.
      newestFirst.insert(newestFirst.end(), rowEntries.rbegin(), rowEntries.rend());
    }
    // A short page is the last one. With exactly 200 rows and a window that does not fill, the
    // offsets go 0, 100, 200 and the empty third page ends the loop.
    if (rows.size() < pageRows) {
      break;
    }
    offset += static_cast<std::int64_t>(rows.size());
  }
  database.execute("COMMIT");
  std::reverse(newestFirst.begin(), newestFirst.end());
  return TranscriptWindow::latest(newestFirst, limit);
}

std::vector<TranscriptEntry> HermesMessageReader::entries(const SQLiteDatabase::Row &row) {
  std::vector<TranscriptEntry> out;
  auto id = HermesSQL::text(HermesSQL::column(row, "id"));
  auto role = HermesSQL::text(HermesSQL::column(row, "role"));
  if (!id || !role) {
    return out;
  }
  const std::string createdAt =
      ProtocolJSON::timestamp(rowTime(HermesSQL::column(row, "timestamp")));
  if (auto content = HermesSQL::content(HermesSQL::column(row, "content"))) {
    const bool user = *role == "user";
    auto entry = transcriptEntry(
        *id, user ? Message::Role::user : Message::Role::agent, HermesSQL::text(*content),
        user ? HermesSQL::images(*content) : std::vector<ImageSource>{}, createdAt, true);
    if (entry) {
      out.push_back(std::move(*entry));
    }
  }
  auto toolCalls = HermesSQL::text(HermesSQL::column(row, "tool_calls"));
  if (*role == "assistant" && toolCalls) {
    std::size_t position = 0;
    for (const auto &call : HermesToolCalls::parse(*toolCalls)) {
      // Counted before the entry is known to exist, so a call that yields none still uses up its
      // number: the calls of row 42 are 42#1, 42#2 and so on.
      ++position;
      auto entry = transcriptEntry(*id + "#" + std::to_string(position), Message::Role::tool,
                                   call.summary(argumentLimit), {}, createdAt, true);
      if (entry) {
        out.push_back(std::move(*entry));
      }
    }
  }
  return out;
}

} // namespace kestro::hermes
