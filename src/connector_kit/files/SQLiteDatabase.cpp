/*
 * Opens an SQLite file, proves with a probe that it can be read, and runs statements on it. The
 * constructor either leaves an open connection in `handle_` or closes what it opened and throws,
 * so the destructor has one connection to close. `query` binds its parameters, steps through the
 * result and copies each value out, so the rows outlive the statement. Failures in opening,
 * querying and executing are thrown as `SQLiteError`.
 */
#include "connector_kit/files/SQLiteDatabase.hpp"

#include <algorithm>
#include <filesystem>
#include <sqlite3.h>

#include <unicode/unistr.h>

#include "util/Text.hpp"

namespace kestro {

namespace {

// SQLite reads little or nothing of a file when opening it. Selecting from the schema table forces
// a real read, so a file that is no database or cannot be read fails here and not at the first
// query.
constexpr const char *probeSQL = "SELECT 1 FROM sqlite_master LIMIT 1";
constexpr int busyTimeoutMilliseconds = 200;

// SQLite usually hands out a connection even when opening fails, so whoever receives an attempt
// must close the connection whatever `code` says.
struct Attempt {
  sqlite3 *connection = nullptr;
  int code = 0;
};

Attempt attempt(const std::string &name, int flags) {
  Attempt result;
  result.code = sqlite3_open_v2(name.c_str(), &result.connection, flags, nullptr);
  if (result.code == SQLITE_OK && result.connection != nullptr) {
    sqlite3_busy_timeout(result.connection, busyTimeoutMilliseconds);
    // A database without tables passes too: no row is still SQLITE_OK.
    result.code = sqlite3_exec(result.connection, probeSQL, nullptr, nullptr, nullptr);
  }
  return result;
}

// Each character is looked at once, so the "%" of an added escape is not escaped again.
// "/a/50%.db" becomes "file:/a/50%25.db?immutable=1"; a bare "%", "?" or "#" would be read as URI
// syntax.
std::string escapedForURI(std::string text) {
  std::string result;
  for (char c : text) {
    switch (c) {
    case '#':
      result += "%23";
      break;
    case '?':
      result += "%3f";
      break;
    case '%':
      result += "%25";
      break;
    default:
      result += c;
    }
  }
  return "file:" + result + "?immutable=1";
}

// Finalises a statement on every way out.
struct Statement {
  sqlite3_stmt *statement = nullptr;
  // Finalising a null statement does nothing, which covers a failed prepare.
  ~Statement() { sqlite3_finalize(statement); }
};

} // namespace

std::optional<std::int64_t> SQLiteValue::intValue() const {
  if (auto value = std::get_if<std::int64_t>(&value_)) {
    return *value;
  }
  return std::nullopt;
}

std::optional<std::string> SQLiteValue::stringValue() const {
  if (auto value = std::get_if<std::string>(&value_)) {
    return *value;
  }
  return std::nullopt;
}

std::optional<double> SQLiteValue::realValue() const {
  if (auto value = std::get_if<double>(&value_)) {
    return *value;
  }
  return std::nullopt;
}

SQLiteError::SQLiteError(int code, std::string message)
    : Error("SQLite error " + std::to_string(code) + ": " + message), code_(code),
      message_(std::move(message)) {}

std::string SQLiteDatabase::immutableURI(std::string_view path) {
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path));
  return escapedForURI(absolute.string());
}

std::string SQLiteDatabase::windowsImmutableURI(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  // The empty authority in "///" keeps the drive letter part of the path: "C:\a\b.db" becomes
  // "C:/a/b.db", then "///C:/a/b.db".
  if (!text.starts_with('/')) {
    text = "///" + text;
  }
  return escapedForURI(text);
}

SQLiteDatabase::SQLiteDatabase(const std::string &path, bool readOnly) {
  Attempt result =
      attempt(path, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // A write-ahead-log database in a folder where the shared-memory index cannot be created is
  // refused either as "cannot open" or, by newer SQLite versions, as "read-only directory".
  bool refused = result.code == SQLITE_CANTOPEN ||
                 (result.connection != nullptr &&
                  sqlite3_extended_errcode(result.connection) == SQLITE_READONLY_DIRECTORY);
  if (readOnly && refused) {
    std::error_code ignored;
    bool exists = std::filesystem::exists(path, ignored);
    // Immutable mode would ignore what a write-ahead log holds: refuse instead of reading stale
    // data.
    bool hasLog = std::filesystem::exists(path + "-wal", ignored);
    if (exists && !hasLog) {
      // The refused connection must be closed before `result` is overwritten, or its handle would
      // be lost.
      sqlite3_close(result.connection);
      result = attempt(immutableURI(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      usedImmutableFallback_ = result.code == SQLITE_OK;
    } else {
      // Both kinds of refusal are reported with the same code when the fallback is ruled out.
      result.code = SQLITE_CANTOPEN;
    }
  }
  if (result.code == SQLITE_OK && result.connection != nullptr) {
    handle_ = result.connection;
    return;
  }
  if (result.connection != nullptr) {
    // The message belongs to the connection, so it is copied before the close.
    std::string message = sqlite3_errmsg(result.connection);
    sqlite3_close(result.connection);
    throw SQLiteError(result.code, message);
  }
  throw SQLiteError(result.code, "cannot open " + path);
}

SQLiteDatabase::~SQLiteDatabase() { sqlite3_close(handle_); }

std::vector<SQLiteDatabase::Row> SQLiteDatabase::query(std::string_view sql,
                                                       const std::vector<SQLiteValue> &parameters) {
  std::vector<Row> rows;
  if (handle_ == nullptr) {
    return rows;
  }
  Statement prepared;
  // The length is passed because a string view need not end in NUL. Just the first statement of
  // the text is compiled.
  int code = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()),
                                &prepared.statement, nullptr);
  // Empty text or a lone comment compiles to no statement, even with SQLITE_OK, and is refused
  // here.
  if (code != SQLITE_OK || prepared.statement == nullptr) {
    throw SQLiteError(code, sqlite3_errmsg(handle_));
  }
  sqlite3_stmt *statement = prepared.statement;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const SQLiteValue &parameter = parameters[i];
    // SQLite numbers parameters from 1, so `parameters[0]` is bound to ?1.
    int index = static_cast<int>(i + 1);
    int bound;
    if (auto integer = parameter.intValue()) {
      bound = sqlite3_bind_int64(statement, index, *integer);
    } else if (auto real = parameter.realValue()) {
      bound = sqlite3_bind_double(statement, index, *real);
    } else if (auto text = parameter.stringValue()) {
      // SQLITE_TRANSIENT makes SQLite take its own copy; `text` is gone after this branch, before
      // the first step.
      bound = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8);
    } else if (auto blob = parameter.blobValue()) {
      // An empty blob is bound as an empty blob, not as NULL.
      static const std::uint8_t empty = 0;
      bound = sqlite3_bind_blob64(statement, index, blob->empty() ? &empty : blob->data(),
                                  blob->size(), SQLITE_TRANSIENT);
    } else {
      bound = sqlite3_bind_null(statement, index);
    }
    // A parameter that did not bind would silently run the query with NULL in its place.
    if (bound != SQLITE_OK) {
      throw SQLiteError(bound, sqlite3_errmsg(handle_));
    }
  }
  int columns = sqlite3_column_count(statement);
  // `code` keeps the result that ended the loop, so the check below can tell the end of the rows
  // from a failure.
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    for (int column = 0; column < columns; ++column) {
      const char *name = sqlite3_column_name(statement, column);
      SQLiteValue value = SQLiteValue::null();
      switch (sqlite3_column_type(statement, column)) {
      case SQLITE_INTEGER:
        value = SQLiteValue::integer(sqlite3_column_int64(statement, column));
        break;
      case SQLITE_FLOAT:
        value = SQLiteValue::real(sqlite3_column_double(statement, column));
        break;
      case SQLITE_TEXT: {
        auto text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
        // Invalid UTF-8 is repaired on the way out. The local `text` does not hide the namespace,
        // as lookup before "::" ignores variables.
        value = SQLiteValue::text(text != nullptr ? text::repairedUTF8(text) : std::string());
        break;
      }
      case SQLITE_BLOB: {
        // The pointer is fetched before the size, the order SQLite asks for, and holds only until
        // the next step, so the bytes are copied.
        auto bytes = static_cast<const std::uint8_t *>(sqlite3_column_blob(statement, column));
        int size = sqlite3_column_bytes(statement, column);
        // SQLite gives a null pointer for a zero-length blob; it becomes an empty blob and stays
        // distinct from NULL.
        value =
            SQLiteValue::blob(bytes != nullptr && size > 0 ? SQLiteValue::Blob(bytes, bytes + size)
                                                           : SQLiteValue::Blob());
        break;
      }
      default:
        break;
      }
      // Columns are keyed by name, so the last of two equal names wins: "SELECT 1 AS n, 2 AS n"
      // gives one entry, n = 2. Such columns need different aliases.
      row.insert_or_assign(name != nullptr ? name : "", std::move(value));
    }
    rows.push_back(std::move(row));
  }
  // A failure part way through discards the rows already collected.
  if (code != SQLITE_DONE) {
    throw SQLiteError(code, sqlite3_errmsg(handle_));
  }
  return rows;
}

void SQLiteDatabase::execute(const std::string &sql) {
  if (handle_ == nullptr) {
    return;
  }
  char *message = nullptr;
  // The text may hold several statements separated by ";". They run in order up to the first
  // failure, and the effects of earlier ones are not undone here.
  int code = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    // SQLite allocated the message, so it is copied and then released with `sqlite3_free` before
    // the throw.
    std::string text = message != nullptr ? message : "exec failed";
    sqlite3_free(message);
    throw SQLiteError(code, text);
  }
}

} // namespace kestro
