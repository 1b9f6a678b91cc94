#pragma once

// Read access to SQLite files that other programs keep. Opening is careful: a probe query proves
// the file is readable, and a read-only open that the system refuses is retried in SQLite's
// immutable mode, unless a write-ahead log beside the file holds data that mode would ignore.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/Error.hpp"

struct sqlite3;

namespace kestro {

// One SQLite value: integer, real, text, blob or null.
class SQLiteValue {
public:
  using Blob = std::vector<std::uint8_t>;

  static SQLiteValue integer(std::int64_t value) { return SQLiteValue(value); }
  static SQLiteValue real(double value) { return SQLiteValue(value); }
  static SQLiteValue text(std::string value) { return SQLiteValue(std::move(value)); }
  static SQLiteValue blob(Blob value) { return SQLiteValue(std::move(value)); }
  static SQLiteValue null() { return SQLiteValue(std::monostate{}); }

  bool isInteger() const { return std::holds_alternative<std::int64_t>(value_); }
  bool isReal() const { return std::holds_alternative<double>(value_); }
  bool isText() const { return std::holds_alternative<std::string>(value_); }
  bool isBlob() const { return std::holds_alternative<Blob>(value_); }
  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }

  // The payload of an integer (a real is not converted); absent for every other case.
  std::optional<std::int64_t> intValue() const;
  // The payload of a text; absent for every other case.
  std::optional<std::string> stringValue() const;
  std::optional<double> realValue() const;
  const Blob *blobValue() const { return std::get_if<Blob>(&value_); }

  bool operator==(const SQLiteValue &) const = default;

private:
  using Storage = std::variant<std::int64_t, double, std::string, Blob, std::monostate>;
  template <typename T> explicit SQLiteValue(T value) : value_(std::move(value)) {}
  Storage value_;
};

// A failed SQLite call: SQLite's result code and message. what() is
// "SQLite error <code>: <message>".
class SQLiteError : public Error {
public:
  SQLiteError(int code, std::string message);
  int code() const { return code_; }
  const std::string &message() const { return message_; }

private:
  int code_;
  std::string message_;
};

class SQLiteDatabase {
public:
  using Row = std::map<std::string, SQLiteValue>;

  // Opens the file. Read-only is what every reader uses; otherwise the file is opened for
  // writing and created when missing. Throws SQLiteError.
  explicit SQLiteDatabase(const std::string &path, bool readOnly = true);
  ~SQLiteDatabase();
  SQLiteDatabase(const SQLiteDatabase &) = delete;
  SQLiteDatabase &operator=(const SQLiteDatabase &) = delete;

  // Runs one statement with its numbered parameters bound in order and returns its rows.
  std::vector<Row> query(std::string_view sql, const std::vector<SQLiteValue> &parameters = {});
  // Runs SQL text without results.
  void execute(const std::string &sql);

  // True when the file could only be opened in immutable mode.
  bool usedImmutableFallback() const { return usedImmutableFallback_; }

  // The immutable-mode URI of a path on this system ("file:/a/b%231.db?immutable=1").
  static std::string immutableURI(std::string_view path);
  // The same for a Windows path ("file:///C:/a/b%231.db?immutable=1").
  static std::string windowsImmutableURI(std::string_view path);

private:
  sqlite3 *handle_ = nullptr;
  bool usedImmutableFallback_ = false;
};

} // namespace kestro
