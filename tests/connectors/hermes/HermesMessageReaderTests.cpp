/*
 * Checks how rows of Hermes' messages table become the entries of a transcript page. Most tests
 * fill a temporary database, read it with HermesMessageReader::page and compare ids, roles, texts
 * and image counts. One test adds a row in the middle of a read, through SQLite's trace callback,
 * to show that a read keeps to a single state of the database. The shortening of tool call
 * arguments is tested without a database, and the refusal of another connector's task goes through
 * the asynchronous entries call.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/hermes/HermesMessageReader.hpp"
#include "connectors/hermes/HermesStateFixture.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::hermes {
namespace {

using harness::fullMessages;
using harness::StateDatabase;

const std::string pixel = "data:image/png;base64,iVBORw0KGgo=";

// The parts of an entry that the tests compare. The defaulted equality lets whole lists be checked
// in one assertion, order included.
struct Shown {
  std::string id;
  Message::Role role;
  std::string text;
  std::size_t images;
  bool operator==(const Shown &) const = default;
};

std::vector<Shown> shown(const TranscriptPage &page) {
  std::vector<Shown> out;
  for (const auto &entry : page.entries) {
    out.push_back({entry.message.id, entry.message.role, entry.message.text, entry.images.size()});
  }
  return out;
}

// Leaves the id to the table, so in a new database the rows are numbered 1, 2, 3 in the order of
// the calls, which the expected ids rely on. Missing tool calls are stored as SQL NULL, not as an
// empty text.
void addMessage(StateDatabase &state, const std::string &session, const std::string &role,
                SQLiteValue content, double timestamp,
                std::optional<std::string> toolCalls = std::nullopt) {
  state.run("INSERT INTO messages (session_id, role, content, tool_calls, timestamp) VALUES (?, "
            "?, ?, ?, ?)",
            {SQLiteValue::text(session), SQLiteValue::text(role), std::move(content),
             toolCalls ? SQLiteValue::text(*toolCalls) : SQLiteValue::null(),
             SQLiteValue::real(timestamp)});
}

TEST(HermesMessageReader, PagesTheNewestMessagesOfASession) {
  StateDatabase state({fullMessages});
  for (int i = 1; i <= 250; ++i) {
    addMessage(state, "long", i % 2 ? "user" : "assistant",
               SQLiteValue::text("message " + std::to_string(i)), i);
  }
  for (int i = 1; i <= 30; ++i) {
    addMessage(state, "short", "user", SQLiteValue::text("m" + std::to_string(i)), i);
  }
  // Has the latest timestamp of the session, so it would be the last entry of the page if system
  // messages were not left out.
  addMessage(state, "long", "system", SQLiteValue::text("not shown"), 1000);

  auto longPage = HermesMessageReader::page(state.path(), "long", 20);
  ASSERT_EQ(longPage.entries.size(), 20u);
  EXPECT_TRUE(longPage.hasMore);
  // The newest 20 of 250 messages are 231 to 250, and within the page they run from oldest to
  // newest. Number 250 is even, hence written by the assistant, a role the page calls agent.
  EXPECT_EQ(longPage.entries.front().message.text, "message 231");
  EXPECT_EQ(longPage.entries.back().message.text, "message 250");
  EXPECT_EQ(longPage.entries.back().message.role, Message::Role::agent);

  auto shortPage = HermesMessageReader::page(state.path(), "short", 40);
  EXPECT_EQ(shortPage.entries.size(), 30u);
  EXPECT_FALSE(shortPage.hasMore);
}

// Hermes writing while the phone reads its turn. Every connection this process opens gets a trace
// that, when the second page's statement begins, has "Hermes" add one message on a connection of
// its own.
struct MessageWrittenBetweenPages {
  // Static because SQLite calls plain functions that are given no object of this type. Only one
  // instance can therefore be in use at a time.
  static inline StateDatabase *state = nullptr;
  static inline bool written = false;

  static int traced(unsigned, void *, void *statement, void *) {
    // The expanded text has the bound values filled in, so the offset can be recognised even if it
    // is a parameter. SQLite may return null here, and the text must be released with
    // sqlite3_free.
    char *expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
    const bool secondPage = expanded != nullptr && std::string(expanded).ends_with("OFFSET 100");
    sqlite3_free(expanded);
    if (secondPage && !written) {
      // Set before the insert, because the connection that writes is traced as well; the flag
      // keeps the write from happening twice.
      written = true;
      addMessage(*state, "s", "assistant", SQLiteValue::null(), 1000, R"([{"name":"late"}])");
    }
    return 0;
  }
  static int install(sqlite3 *connection, char **, const sqlite3_api_routines *) {
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, traced, nullptr);
    // Any other result would make SQLite fail the opening of the connection.
    return SQLITE_OK;
  }
  using Entry = void (*)();

  explicit MessageWrittenBetweenPages(StateDatabase &database) {
    state = &database;
    // The flag is static and would otherwise keep its value from an earlier instance. The hook is
    // registered last, when everything it reads is in place.
    written = false;
    sqlite3_auto_extension(reinterpret_cast<Entry>(install));
  }
  ~MessageWrittenBetweenPages() {
    // Cancelling concerns only connections opened from now on; those already open keep their
    // trace. The read therefore has to be over before this object goes.
    sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(install));
    state = nullptr;
  }
};

// The pages of one read all come from the database as it stood when the read began: a message
// Hermes adds meanwhile shifts no row of a later page onto one already read.
TEST(HermesMessageReader, PagesReadWhileHermesWritesShowEachMessageOnce) {
  // In WAL mode a writer can commit while another connection is in the middle of a read. With a
  // rollback journal the reader's lock would stand in the way of the added message.
  StateDatabase state({fullMessages, "PRAGMA journal_mode=WAL"});
  addMessage(state, "s", "user", SQLiteValue::text("fix it"), 1);
  // A turn of tool calls without text: the window needs every page to find enough text.
  for (int i = 2; i <= 151; ++i) {
    // Adds 150 messages that each hold one call, such as [{"name":"step2"}], and no text.
    addMessage(state, "s", "assistant", SQLiteValue::null(), i,
               R"([{"name":"step)" + std::to_string(i) + R"("}])");
  }
  TranscriptPage page;
  {
    MessageWrittenBetweenPages writer(state);
    // Counted from the newest, the added row would push the row at position 99 to position 100,
    // where the second page begins, and that row would be shown twice if the pages saw different
    // states.
    page = HermesMessageReader::page(state.path(), "s", 5);
  }
  // If no statement ends in the offset the trace looks for, nothing is written and the checks
  // below would pass without testing anything.
  ASSERT_TRUE(MessageWrittenBetweenPages::written);
  std::set<std::string> ids;
  for (const auto &entry : page.entries) {
    EXPECT_TRUE(ids.insert(entry.message.id).second) << "shown twice: " << entry.message.id;
  }
  // One user message and 150 tool lines; the late message is not among them, since it came after
  // the read began.
  EXPECT_EQ(page.entries.size(), 151u);
  EXPECT_EQ(page.entries.front().message.text, "fix it");
}

TEST(HermesMessageReader, ShowsTextImagesAndOneLinePerToolCall) {
  StateDatabase state({fullMessages});
  const std::string withImage =
      R"([{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":")" + pixel +
      R"("}}])";
  addMessage(state, "s", "user", StateDatabase::markedJSON(withImage), 1);
  addMessage(
      state, "s", "assistant", SQLiteValue::text("Reading now"), 2,
      R"([{"function":{"name":"read_file","arguments":"{\"path\":\"a b\"}"}},)"
      R"({"function":{"name":"terminal","arguments":"{\"command\":\"  make\\n  test \"}"}}])");
  // A second form of tool call: the name stands directly on the call, without a function object
  // and without arguments.
  addMessage(state, "s", "assistant", SQLiteValue::null(), 3, R"([{"name":"web_search"}])");
  addMessage(state, "s", "assistant", StateDatabase::markedJSON(withImage), 4);
  auto rows = shown(HermesMessageReader::page(state.path(), "s", 40));
  // A message's text keeps the row's id, and its calls add # and a number from 1. Row 3 has no
  // text, so it appears only as 3#1. Rows 1 and 4 hold the same content, but only the user's image
  // is kept. A terminal command is trimmed at its ends yet keeps its inner line break, while other
  // arguments stay on one line.
  const std::vector<Shown> expected{
      {"1", Message::Role::user, "look", 1},
      {"2", Message::Role::agent, "Reading now", 0},
      {"2#1", Message::Role::tool, "read_file(a b)", 0},
      {"2#2", Message::Role::tool, "terminal: make\n  test", 0},
      {"3#1", Message::Role::tool, "web_search()", 0},
      {"4", Message::Role::agent, "look", 0},
  };
  EXPECT_EQ(rows, expected);
}

TEST(HermesMessageReader, SummarisesToolCallArguments) {
  using HermesToolCalls::Call;
  const std::string longValue(100, '7');
  // A blank command falls back to the next usable argument, and url is preferred to name. Without
  // a known key the arguments are shown as JSON with sorted keys. In the long case the ten
  // characters of {"alpha":" and 70 sevens make 80 before the ellipsis. A bare number gives empty
  // brackets.
  const struct {
    Call call;
    std::string expected;
  } cases[] = {
      {{"terminal", Json{{"command", " ls -la\n"}}}, "terminal: ls -la"},
      {{"terminal", Json{{"command", "  "}, {"path", "x"}}}, "terminal(x)"},
      {{"read_file", Json{{"path", "a\n  b"}}}, "read_file(a b)"},
      {{"fetch", Json{{"name", "n"}, {"url", "u"}}}, "fetch(u)"},
      {{"noop", std::nullopt}, "noop()"},
      {{"noop", Json::object()}, "noop()"},
      {{"count", Json{{"zeta", 5}, {"alpha", longValue}}},
       "count({\"alpha\":\"" + longValue.substr(0, 70) + "…)"},
      {{"count", Json(5)}, "count()"},
      {{"say", Json("one\ntwo")}, "say(one two)"},
      {{"list", Json::array({"a/b", 1})}, R"(list(["a/b",1]))"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.call.summary(HermesMessageReader::argumentLimit), c.expected) << c.expected;
  }
}

TEST(HermesMessageReader, DatesRowsWithoutTimestampsAtTheStartOf1970) {
  // The table has neither a timestamp nor a tool_calls column, so the reader must work without
  // both and still give a valid date.
  StateDatabase state(
      {"CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content)"});
  state.run("INSERT INTO messages (session_id, role, content) VALUES ('s', 'user', 'hi')");
  auto page = HermesMessageReader::page(state.path(), "s", 10);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].message.createdAt, "1970-01-01T00:00:00Z");
}

TEST(HermesMessageReader, RefusesAMissingFileATableItDoesNotKnowAndForeignTasks) {
  // Lacks the content column, without which there is nothing to show; the table above, which lacks
  // only optional columns, is accepted.
  StateDatabase unknown({"CREATE TABLE messages (id INTEGER, session_id TEXT, role TEXT)"});
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/nonexistent/state.db", "没找到 Hermes 数据库"},
      {unknown.path(), "Hermes 数据库的 messages 表结构不认识"},
  };
  for (const auto &c : cases) {
    try {
      HermesMessageReader::page(c.path, "s", 10);
      // Reached only when page does not throw, so a missing refusal is reported as a failure.
      ADD_FAILURE() << c.message;
    } catch (const ConnectorError &error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_FALSE(error.failureDiagnosis());
    }
  }
  // The folder does not exist either, yet the error expected below is about the task id: the id is
  // checked before the database is looked for.
  HermesMessageReader reader([] { return HermesPaths{"/nonexistent"}; });
  auto failure = ::kestro::testing::runCoroutine([&]() -> Awaitable<std::exception_ptr> {
    co_return co_await ::kestro::testing::failureOf(reader.entries("pi:abc", 10));
  });
  auto error = ::kestro::testing::errorAs<ConnectorError>(failure);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "任务 id 不属于 hermes：pi:abc");
}

} // namespace
} // namespace kestro::hermes
