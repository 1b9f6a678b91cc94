#pragma once

// A Hermes `state.db` made by the test: tables with the columns a case wants, rows added with
// parameters, and a fixed current time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connectors/hermes/HermesSQL.hpp"
#include "support/TempDir.hpp"

namespace kestro::hermes::harness {

// 2026-01-10T00:00:00Z.
inline WallTime fixedNow() {
  using namespace std::chrono;
  return WallTime(sys_days(year(2026) / January / 10));
}
inline double nowSeconds() {
  return std::chrono::duration<double>(fixedNow().time_since_epoch()).count();
}

inline const char *fullSessions =
    "CREATE TABLE sessions (id TEXT, cwd TEXT, title TEXT, started_at REAL, ended_at, "
    "last_activity_at REAL, end_reason TEXT, archived INTEGER, hidden INTEGER)";
inline const char *fullMessages =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content, "
    "tool_calls TEXT, finish_reason TEXT, timestamp REAL, active INTEGER)";

class StateDatabase {
public:
  explicit StateDatabase(const std::vector<std::string> &schema) {
    auto database = open();
    for (const auto &statement : schema) {
      database->execute(statement);
    }
  }

  // Runs one statement with parameters.
  void run(const std::string &statement, const std::vector<SQLiteValue> &parameters = {}) {
    open()->query(statement, parameters);
  }

  // A message whose content is stored as marked JSON.
  static SQLiteValue markedJSON(const std::string &json) {
    std::string text = std::string(HermesSQL::jsonContentMarker) + json;
    return SQLiteValue::blob(SQLiteValue::Blob(text.begin(), text.end()));
  }

  std::string path() const { return (folder_ / "state.db").string(); }
  const ::kestro::testing::TempDir &folder() const { return folder_; }

private:
  std::unique_ptr<SQLiteDatabase> open() { return std::make_unique<SQLiteDatabase>(path(), false); }

  ::kestro::testing::TempDir folder_{"kestro-hermes"};
};

} // namespace kestro::hermes::harness
