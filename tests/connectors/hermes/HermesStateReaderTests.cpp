/*
 * Runs `HermesStateReader` on SQLite files that `StateDatabase` creates in a temporary folder, and
 * checks the tasks, projects, folders and errors that come back. A case creates just the columns
 * it wants, inserts rows dated relative to `nowSeconds`, and only then reads. Reader and rows
 * share one fixed time, so an age such as 121 seconds is exact on every run. Results are compared
 * through `ids` where the list itself matters and through `byId` where single tasks are looked up.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/hermes/HermesStateFixture.hpp"
#include "connectors/hermes/HermesStateReader.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::hermes {
namespace {

using harness::fixedNow;
using harness::fullMessages;
using harness::fullSessions;
using harness::nowSeconds;
using harness::StateDatabase;

// The clock is pinned to the same instant as `nowSeconds`, so a row stamped `now - 100` is 100
// seconds old to the reader. "/home/me" is the folder the tests expect back for a session that has
// none of its own.
HermesStateReader reader(const StateDatabase &state) {
  return HermesStateReader(state.path(), "/home/me", VirtualClock::at(fixedNow()));
}

// A repeated id would overwrite the earlier task and order is lost, so use `ids` when duplicates
// or order are under test.
std::map<std::string, TaskRecord> byId(const std::vector<TaskRecord> &tasks) {
  std::map<std::string, TaskRecord> out;
  for (const auto &task : tasks) {
    out[task.id] = task;
  }
  return out;
}

std::vector<std::string> ids(const std::vector<TaskRecord> &tasks) {
  std::vector<std::string> out;
  for (const auto &task : tasks) {
    out.push_back(task.id);
  }
  return out;
}

// Goes through the same conversion to a wall time and the same formatter as protocol timestamps,
// so expected values match in precision and style. The dereference relies on the time being within
// the clock's range, which holds for offsets near the fixed time.
std::string at(double secondsAgo) {
  return ProtocolJSON::timestamp(*dateFromSeconds(nowSeconds() - secondsAgo));
}

TEST(HermesStateReader, AdaptsItsStatementToTheColumnsOfTheFile) {
  const double now = nowSeconds();
  {
    // Only `started_at` dates a session.
    StateDatabase state({"CREATE TABLE sessions (id TEXT, started_at REAL)"});
    // 'a' is 3000 seconds old and is listed; 'old' is 8 days old and is left out.
    state.run("INSERT INTO sessions VALUES ('a', ?), ('old', ?)",
              {SQLiteValue::real(now - 3000), SQLiteValue::real(now - 8 * 86400)});
    auto tasks = reader(state).readSnapshot("agent").tasks;
    // A fatal check, because the next line indexes the first task and would read past the end of
    // an empty list.
    ASSERT_EQ(ids(tasks), std::vector<std::string>{"hermes:a"});
    EXPECT_EQ(tasks[0].updatedAt, at(3000));
  }
  {
    // The first of last_activity_at, ended_at and started_at that is not null; archived, hidden
    // and compression sessions are left out; newest activity first.
    StateDatabase state({fullSessions});
    // The parameters are bound in pairs, one pair per row. 'ended' has no last activity, so its
    // end time, 4000 seconds ago, dates it rather than its start 5000 seconds ago. NULL in
    // `archived` or `hidden` counts as not set, and the end reason 'stop' does not exclude a
    // session.
    state.run("INSERT INTO sessions (id, started_at, ended_at, last_activity_at, archived, hidden, "
              "end_reason) VALUES ('ended', ?, ?, NULL, 0, NULL, NULL), ('active', ?, NULL, ?, "
              "NULL, 0, 'stop'), ('archived', ?, NULL, ?, 1, 0, NULL), ('hidden', ?, NULL, ?, 0, "
              "1, NULL), ('compressed', ?, NULL, ?, 0, 0, 'compression')",
              {SQLiteValue::real(now - 5000), SQLiteValue::real(now - 4000),
               SQLiteValue::real(now - 5000), SQLiteValue::real(now - 1000),
               SQLiteValue::real(now - 5000), SQLiteValue::real(now - 1000),
               SQLiteValue::real(now - 5000), SQLiteValue::real(now - 1000),
               SQLiteValue::real(now - 5000), SQLiteValue::real(now - 1000)});
    auto tasks = reader(state).readSnapshot("agent").tasks;
    ASSERT_EQ(ids(tasks), (std::vector<std::string>{"hermes:active", "hermes:ended"}));
    EXPECT_EQ(tasks[1].updatedAt, at(4000));
    EXPECT_EQ(tasks[1].startedAt, at(5000));
  }
  {
    // Unusable ids and activity skip the row; numeric text counts.
    StateDatabase state({"CREATE TABLE sessions (id, last_activity_at)"});
    // The columns have no declared type, so SQLite keeps each value as inserted. With a TEXT
    // column, 1.5 and 42 would be stored as text and the difference between a real id and an
    // integer id would vanish. Here 1.5 is refused, 42 becomes "hermes:42", and the activity of
    // 'texty' is read from text.
    state.run("INSERT INTO sessions VALUES (1.5, ?), ('noactivity', NULL), ('', ?), (42, ?), "
              "('texty', ?), ('words', 'soon')",
              {SQLiteValue::real(now - 10), SQLiteValue::real(now - 10),
               SQLiteValue::real(now - 20), SQLiteValue::text(std::to_string(now - 30))});
    auto listed = ids(reader(state).readSnapshot("agent").tasks);
    // Sorted so that this check is about which rows survive, not about their order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"hermes:42", "hermes:texty"}));
  }
}

TEST(HermesStateReader, RefusesALayoutItDoesNotKnow) {
  const struct {
    std::vector<std::string> schema;
    std::string message;
  } cases[] = {
      {{"CREATE TABLE other (id TEXT)"}, "state.db 里没有 sessions 表"},
      {{"CREATE TABLE sessions (sid TEXT, started_at REAL)"}, "sessions 表缺 id 列"},
      {{"CREATE TABLE sessions (id TEXT, cwd TEXT)"}, "sessions 表没有任何时间列"},
  };
  // Each layout lacks one thing the reader needs: the table, its id column, or any column that
  // dates a session.
  for (const auto &c : cases) {
    StateDatabase state(c.schema);
    try {
      reader(state).readSnapshot("agent");
      // Reached only when the read did not throw; without it a reader that accepts the layout
      // would pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const HermesSchemaError &error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.userMessage(), c.message);
    }
  }
  // An absent file is reported with another error type than a file with an unknown layout, so
  // callers can tell the two apart.
  HermesStateReader missing("/nonexistent/state.db", "/home/me", VirtualClock::at(fixedNow()));
  try {
    missing.readSnapshot("agent");
    ADD_FAILURE() << "read a missing file";
  } catch (const SessionSourceUnavailable &error) {
    EXPECT_EQ(error.message(), "未找到 Hermes 数据库：/nonexistent/state.db");
  }
}

TEST(HermesStateReader, WorksOutEachSessionsStatusFromItsActivityAndLastMessage) {
  const double now = nowSeconds();
  StateDatabase state({fullSessions, fullMessages});
  // Without an end or a finished turn, age decides: 100 seconds since activity is still running,
  // 121 is completed. A finish reason of "stop" completes the turn at once unless the same message
  // carries tool calls. Two days of silence gives idle even with an error as end reason. An end
  // time counts if it is a number or numeric text, so 'abc' leaves the session running and
  // '1700000000' completes it.
  const struct {
    const char *id;
    double activityAgo;
    // Held as a raw value because `ended_at` is declared without a type, so text such as 'abc'
    // reaches the reader as text.
    SQLiteValue ended;
    std::optional<std::string> endReason;
    std::optional<std::string> finishReason; // of the newest assistant message
    std::optional<std::string> toolCalls;
    TaskStatus expected;
  } cases[] = {
      {"finished-turn", 100, SQLiteValue::null(), {}, "stop", {}, TaskStatus::completed},
      {"tool-call-pending",
       100,
       SQLiteValue::null(),
       {},
       "stop",
       R"([{"name":"terminal","arguments":"{}"}])",
       TaskStatus::running},
      {"no-messages", 100, SQLiteValue::null(), {}, {}, {}, TaskStatus::running},
      {"quiet-121s", 121, SQLiteValue::null(), {}, {}, {}, TaskStatus::completed},
      {"two-days-failed", 2 * 86400, SQLiteValue::null(), "error", {}, {}, TaskStatus::idle},
      {"recent-failed",
       100,
       SQLiteValue::real(now - 100),
       "agent_error",
       {},
       {},
       TaskStatus::failed},
      {"ended-abc", 100, SQLiteValue::text("abc"), {}, {}, {}, TaskStatus::running},
      {"ended-numeric-text",
       100,
       SQLiteValue::text("1700000000"),
       {},
       {},
       {},
       TaskStatus::completed},
  };
  for (const auto &c : cases) {
    state.run("INSERT INTO sessions (id, cwd, started_at, ended_at, last_activity_at, end_reason) "
              "VALUES (?, '/work/app', ?, ?, ?, ?)",
              {SQLiteValue::text(c.id), SQLiteValue::real(now - c.activityAgo - 50), c.ended,
               SQLiteValue::real(now - c.activityAgo),
               c.endReason ? SQLiteValue::text(*c.endReason) : SQLiteValue::null()});
    // A message is written only when a finish reason is given, so a case that sets just
    // `toolCalls` would have no message at all.
    if (c.finishReason) {
      state.run("INSERT INTO messages (session_id, role, content, tool_calls, finish_reason, "
                "timestamp) VALUES (?, 'assistant', 'done', ?, ?, ?)",
                {SQLiteValue::text(c.id),
                 c.toolCalls ? SQLiteValue::text(*c.toolCalls) : SQLiteValue::null(),
                 SQLiteValue::text(*c.finishReason), SQLiteValue::real(now - c.activityAgo)});
    }
  }
  // All sessions are read in one snapshot, so a message matched to the wrong session would show up
  // as a wrong status.
  auto tasks = byId(reader(state).readSnapshot("agent").tasks);
  for (const auto &c : cases) {
    // `at` throws if the session was not listed, which fails the test instead of comparing an
    // empty task.
    const auto &task = tasks.at(std::string("hermes:") + c.id);
    EXPECT_EQ(task.status, c.expected) << c.id;
    EXPECT_EQ(task.controllable, c.expected != TaskStatus::running) << c.id;
  }
}

TEST(HermesStateReader, TitlesFoldersAndLastMessagesFallBackInOrder) {
  const double now = nowSeconds();
  {
    StateDatabase state({fullSessions, fullMessages});
    state.run(
        "INSERT INTO sessions (id, cwd, title, last_activity_at) VALUES "
        "('titled', '/work/app/', ' fix\n the   bug ', ?), ('untitled', '/work/app', NULL, "
        "?), ('bare', NULL, '', ?)",
        {SQLiteValue::real(now - 10), SQLiteValue::real(now - 20), SQLiteValue::real(now - 30)});
    // The title of 'untitled' comes from its first usable prompt: the blank one at time 1 and the
    // inactive one at time 2 are passed over, and the one at time 3 is taken. The last message is
    // the answer at time 5, not 'first answer' at time 4.
    state.run(
        "INSERT INTO messages (session_id, role, content, active, timestamp) VALUES "
        "('untitled', 'user', '  ', 1, 1), ('untitled', 'user', 'old prompt', 0, 2), "
        "('untitled', 'user', ?, 1, 3), ('untitled', 'assistant', 'first answer', 1, 4), "
        "('untitled', 'assistant', ?, 1, 5)",
        {StateDatabase::markedJSON(R"([{"type":"text","text":"second\nline"}])"),
         StateDatabase::markedJSON(R"({"content":[{"type":"output_text","text":" done "}]})")});
    auto snapshot = reader(state).readSnapshot("agent");
    auto tasks = byId(snapshot.tasks);
    // Runs of white space, line breaks included, shrink to one space and the ends are trimmed.
    EXPECT_EQ(tasks.at("hermes:titled").title, "fix the bug");
    // The trailing slash of '/work/app/' must not lead to an empty project name.
    EXPECT_EQ(tasks.at("hermes:titled").projectName, "app");
    EXPECT_EQ(tasks.at("hermes:untitled").title, "second line");
    EXPECT_EQ(tasks.at("hermes:untitled").lastMessage, "done");
    EXPECT_EQ(tasks.at("hermes:bare").title, "Hermes 会话");
    EXPECT_EQ(tasks.at("hermes:bare").projectPath, "/home/me");
    EXPECT_EQ(tasks.at("hermes:bare").agentId, "agent");
    EXPECT_EQ(tasks.at("hermes:bare").origin, TaskOrigin::desktop);
    // The three sessions have the folders '/work/app/', '/work/app' and none, and yield three
    // projects.
    ASSERT_EQ(snapshot.projects.size(), 3u);
  }
  {
    // Without a messages table and a cwd column: the fallback folder, titled by default.
    StateDatabase state({"CREATE TABLE sessions (id TEXT, started_at REAL)"});
    state.run("INSERT INTO sessions VALUES ('s', ?)", {SQLiteValue::real(now - 10)});
    auto task = reader(state).readSnapshot("agent").tasks.at(0);
    EXPECT_EQ(task.title, "Hermes 会话");
    EXPECT_EQ(task.projectPath, "/home/me");
    EXPECT_EQ(task.lastMessage, std::nullopt);
  }
}

TEST(HermesStateReader, PassesOverTimesTheWallClockCannotHold) {
  // The wall clock counts nanoseconds in 64 bits: 1677 to 2262.
  const double now = nowSeconds();
  StateDatabase state({fullSessions, fullMessages});
  // 1e10 seconds falls in 2286 and -1e10 in 1653, both outside the clock's range. 'far' has no
  // other time to fall back on and is dropped. 'odd-start' has a usable activity time, so it stays
  // and its start takes the value of `updatedAt`.
  state.run("INSERT INTO sessions (id, started_at, last_activity_at) VALUES ('far', ?, ?), "
            "('odd-start', ?, ?), ('fine', ?, ?)",
            {SQLiteValue::real(1e10), SQLiteValue::real(1e10), SQLiteValue::real(-1e10),
             SQLiteValue::real(now - 10), SQLiteValue::real(now - 20),
             SQLiteValue::real(now - 10)});
  auto tasks = byId(reader(state).readSnapshot("agent").tasks);
  EXPECT_FALSE(tasks.contains("hermes:far"));
  ASSERT_TRUE(tasks.contains("hermes:odd-start"));
  EXPECT_EQ(tasks.at("hermes:odd-start").startedAt, tasks.at("hermes:odd-start").updatedAt);
  EXPECT_TRUE(tasks.contains("hermes:fine"));

  for (double seconds : {1e10, -1e10, 253402300799.0, -62135596800.0}) {
    EXPECT_EQ(dateFromSeconds(seconds), std::nullopt) << seconds;
  }
  // The limit is 2^63 - 1 nanoseconds, about 9223372036.85 seconds, so 9223372035 still fits, as
  // does its negative.
  EXPECT_EQ(ProtocolJSON::timestamp(*dateFromSeconds(9223372035.0)), "2262-04-11T23:47:15Z");
  EXPECT_TRUE(dateFromSeconds(-9223372035.0));
}

TEST(HermesStateReader, FindsTheFolderOfOneSession) {
  StateDatabase withFolder({fullSessions});
  // Neither row has a time, and both are still found: looking up a folder does not depend on
  // activity as the snapshot does.
  withFolder.run("INSERT INTO sessions (id, cwd) VALUES ('a', ' /work/a '), ('b', NULL)");
  EXPECT_EQ(reader(withFolder).cwd("a"), "/work/a");
  EXPECT_EQ(reader(withFolder).cwd("b"), "/home/me");
  // No value means that the session is unknown; a known session without a folder gets the
  // fallback, as 'b' does.
  EXPECT_EQ(reader(withFolder).cwd("missing"), std::nullopt);

  StateDatabase withoutFolder({"CREATE TABLE sessions (id TEXT, started_at REAL)"});
  withoutFolder.run("INSERT INTO sessions (id) VALUES ('a')");
  // The id is still checked when there is no `cwd` column, so 'a' gets the fallback and 'z' gets
  // nothing.
  EXPECT_EQ(reader(withoutFolder).cwd("a"), "/home/me");
  EXPECT_EQ(reader(withoutFolder).cwd("z"), std::nullopt);

  StateDatabase noSessions({"CREATE TABLE other (id TEXT)"});
  // Unlike `readSnapshot`, which throws for a missing table or file, `cwd` answers both with no
  // value.
  EXPECT_EQ(reader(noSessions).cwd("a"), std::nullopt);
  EXPECT_EQ(
      HermesStateReader("/nonexistent/state.db", "/home/me", VirtualClock::at(fixedNow())).cwd("a"),
      std::nullopt);
}

} // namespace
} // namespace kestro::hermes
