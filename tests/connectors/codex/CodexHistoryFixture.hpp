/*
 * Builds small Codex history databases in a temporary folder and fills them one row at a time. The
 * data is split over two SQLite files: threads and projects go to one, turns and items to the
 * other. The constructor creates the tables, so the add methods only insert. Apart from the item
 * overload that takes a caller's connection, an add method opens a connection of its own and
 * closes it on return, so a reader can be pointed at the folder between calls.
 */
#pragma once

// Small Codex history databases with the columns of the real schema, written by the tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "connector_kit/files/SQLiteDatabase.hpp"
#include "support/TempDir.hpp"

namespace kestro::codex::harness {

class CodexHistoryFixture {
public:
  // Passing false leaves both project tables out, which gives a database without project data;
  // addProject then has no table to insert into.
  explicit CodexHistoryFixture(bool withProjects = true) {
    // dir is declared last in the class, yet its initializer has run before this body starts, so
    // the path is already usable.
    SQLiteDatabase state(statePath().string(), false);
    state.execute("CREATE TABLE threads (id TEXT PRIMARY KEY, cwd TEXT, name TEXT, title TEXT, "
                  "first_user_message TEXT, created_at_ms INTEGER, updated_at_ms INTEGER, "
                  "model TEXT, reasoning_effort TEXT, archived INTEGER, source TEXT)");
    if (withProjects) {
      state.execute("CREATE TABLE projects (id TEXT, name TEXT, updated_at_ms INTEGER)");
      state.execute("CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER)");
    }
    SQLiteDatabase history(historyPath().string(), false);
    history.execute("CREATE TABLE thread_turns (thread_id TEXT, status TEXT, "
                    "rollout_ordinal INTEGER)");
    history.execute("CREATE TABLE thread_items (thread_id TEXT, item_id TEXT, item_type TEXT, "
                    "item_json TEXT, created_at_ms INTEGER, rollout_ordinal INTEGER, "
                    "updated_at_ordinal INTEGER)");
  }

  std::filesystem::path statePath() const { return dir / "state_5.sqlite"; }
  std::filesystem::path historyPath() const { return dir / "thread_history_1.sqlite"; }

  // The optional fields are stored as NULL when unset; the others have defaults, so a test sets
  // just the id and what it is about.
  struct Thread {
    std::string id;
    std::string cwd = "/work/demo";
    std::optional<std::string> name, title, firstUserMessage;
    std::int64_t updatedAtMs = 0;
    std::optional<std::int64_t> createdAtMs;
    std::optional<std::string> model, effort;
    int archived = 0;
    std::string source = "vscode";
  };

  void addThread(const Thread &thread) {
    SQLiteDatabase state(statePath().string(), false);
    // Keeps an absent value apart from an empty one: nullopt becomes NULL, while "" is stored as
    // empty text.
    auto textOrNull = [](const std::optional<std::string> &value) {
      return value ? SQLiteValue::text(*value) : SQLiteValue::null();
    };
    // Values are bound by position and must follow the column order of CREATE TABLE. There
    // created_at_ms comes before updated_at_ms, the reverse of the order in Thread.
    state.query(
        "INSERT INTO threads VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        {SQLiteValue::text(thread.id), SQLiteValue::text(thread.cwd), textOrNull(thread.name),
         textOrNull(thread.title), textOrNull(thread.firstUserMessage),
         thread.createdAtMs ? SQLiteValue::integer(*thread.createdAtMs) : SQLiteValue::null(),
         SQLiteValue::integer(thread.updatedAtMs), textOrNull(thread.model),
         textOrNull(thread.effort), SQLiteValue::integer(thread.archived),
         SQLiteValue::text(thread.source)});
  }
  // thread_turns has no key, so a repeated call adds a second row instead of replacing the first.
  void addTurn(const std::string &threadId, const std::string &status, std::int64_t ordinal) {
    SQLiteDatabase history(historyPath().string(), false);
    history.query(
        "INSERT INTO thread_turns VALUES (?,?,?)",
        {SQLiteValue::text(threadId), SQLiteValue::text(status), SQLiteValue::integer(ordinal)});
  }
  // Takes an open connection so that many rows can share one transaction of the caller. Here
  // createdAtMs comes before ordinal, the reverse of the overload below; mixing them up may still
  // compile, as both are integers.
  void addItem(SQLiteDatabase &history, const std::string &threadId, const std::string &itemId,
               const std::string &type, const std::optional<std::string> &json,
               std::optional<std::int64_t> createdAtMs, std::int64_t ordinal) {
    history.query("INSERT INTO thread_items VALUES (?,?,?,?,?,?,?)",
                  {SQLiteValue::text(threadId), SQLiteValue::text(itemId), SQLiteValue::text(type),
                   json ? SQLiteValue::text(*json) : SQLiteValue::null(),
                   createdAtMs ? SQLiteValue::integer(*createdAtMs) : SQLiteValue::null(),
                   SQLiteValue::integer(ordinal), SQLiteValue::integer(0)});
  }
  // Passing nullopt for createdAtMs stores NULL; leaving it out stores 1000.
  void addItem(const std::string &threadId, const std::string &itemId, const std::string &type,
               const std::optional<std::string> &json, std::int64_t ordinal,
               std::optional<std::int64_t> createdAtMs = 1000) {
    SQLiteDatabase history(historyPath().string(), false);
    addItem(history, threadId, itemId, type, json, createdAtMs, ordinal);
  }
  void addProject(const std::string &id, std::optional<std::string> name, const std::string &path,
                  std::int64_t updatedAtMs) {
    SQLiteDatabase state(statePath().string(), false);
    // A missing name is stored as a two-byte blob, not as NULL, so a reader meets a value of the
    // wrong type in a text column.
    state.query("INSERT INTO projects VALUES (?,?,?)",
                {SQLiteValue::text(id), name ? SQLiteValue::text(*name) : SQLiteValue::blob({1, 2}),
                 SQLiteValue::integer(updatedAtMs)});
    state.query("INSERT INTO project_roots VALUES (?,?,0)",
                {SQLiteValue::text(id), SQLiteValue::text(path)});
  }

  // Public so that tests can hand the folder itself to the code they check.
  kestro::testing::TempDir dir{"codex-history"};
};

} // namespace kestro::codex::harness
