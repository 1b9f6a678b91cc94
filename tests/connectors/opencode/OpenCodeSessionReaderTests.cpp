// The OpenCode history reader over a real SQLite file laid out like OpenCode's own database.

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connectors/opencode/OpenCodeSessionReader.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/TempDir.hpp"

namespace kestro::opencode {
namespace {

using kestro::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::int64_t nowMs = 1'767'000'000'000; // a fixed "now"
const WallTime now{std::chrono::milliseconds(nowMs)};

// Epoch milliseconds for a moment that long before now; ago(1h) is nowMs minus 3,600,000. Minutes
// and hours convert to seconds without loss, so they can be passed as they are.
std::int64_t ago(std::chrono::seconds age) { return nowMs - age.count() * 1000; }

// OpenCode's tables with the columns the reader touches (and a few it does not).
class OpenCodeDatabase {
public:
  // WAL lets the reader's connection read while this one writes, which the test with the writer
  // thread needs. synchronous=OFF skips the waits for the disk; it risks data only when the system
  // goes down, which does not matter for a temporary file.
  explicit OpenCodeDatabase(const std::filesystem::path &path) : db_(path.string(), false) {
    db_.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT,"
                " slug TEXT, directory TEXT NOT NULL, title TEXT NOT NULL, version TEXT,"
                " time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL,"
                " time_archived INTEGER);"
                "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
                " time_created INTEGER NOT NULL, time_updated INTEGER, data TEXT NOT NULL);"
                "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL,"
                " session_id TEXT, time_created INTEGER, data TEXT NOT NULL);");
  }

  // Sets the creation time one second before the update. A null parent makes a top-level session,
  // and a set time_archived is what marks one as archived.
  void session(const std::string &id, std::int64_t updated, const std::string &title = "",
               const std::string &directory = "/work/demo",
               std::optional<std::string> parent = std::nullopt, bool archived = false) {
    db_.query("INSERT INTO session (id, parent_id, directory, title, time_created, time_updated,"
              " time_archived) VALUES (?, ?, ?, ?, ?, ?, ?)",
              {SQLiteValue::text(id), parent ? SQLiteValue::text(*parent) : SQLiteValue::null(),
               SQLiteValue::text(directory), SQLiteValue::text(title),
               SQLiteValue::integer(updated - 1000), SQLiteValue::integer(updated),
               archived ? SQLiteValue::integer(updated) : SQLiteValue::null()});
  }
  void message(const std::string &id, const std::string &session, std::int64_t created,
               const std::string &data) {
    db_.query("INSERT INTO message (id, session_id, time_created, data) VALUES (?, ?, ?, ?)",
              {SQLiteValue::text(id), SQLiteValue::text(session), SQLiteValue::integer(created),
               SQLiteValue::text(data)});
  }
  // Leaves session_id and time_created null, so a part can be tied to its message by message_id
  // only.
  void part(const std::string &id, const std::string &message, const std::string &data) {
    db_.query("INSERT INTO part (id, message_id, data) VALUES (?, ?, ?)",
              {SQLiteValue::text(id), SQLiteValue::text(message), SQLiteValue::text(data)});
  }
  // The text goes into the JSON unescaped, so it must hold no quote, backslash or line break. n
  // keeps ids apart within a message: text("m2", ..., 4) makes m2_p4, and a repeated id would
  // break the primary key.
  void text(const std::string &message, const std::string &text, int n = 1) {
    part(message + "_p" + std::to_string(n), message,
         R"({"type":"text","text":")" + text + R"("})");
  }
  void remove(const std::string &session) {
    db_.query("DELETE FROM session WHERE id = ?", {SQLiteValue::text(session)});
  }

  SQLiteDatabase &db() { return db_; }

private:
  SQLiteDatabase db_;
};

std::string user(std::int64_t created) {
  return R"({"role":"user","time":{"created":)" + std::to_string(created) + "}}";
}
// The completed time, 10 ms after creation, is what marks the answer as finished; the status test
// leaves it out for running ones.
std::string assistantDone(std::int64_t created) {
  return R"({"role":"assistant","time":{"created":)" + std::to_string(created) +
         R"(,"completed":)" + std::to_string(created + 10) + "}}";
}

// Member order matters: file is built from dir and reader from file. Destruction runs backwards,
// so reader and database go before dir does. The reader is built before SetUp creates the
// database, so constructing it must not need the file.
class OpenCodeSessionReaderTest : public ::testing::Test {
protected:
  TempDir dir{"kestro-opencode"};
  std::filesystem::path file = dir / "opencode" / "opencode.db";
  std::unique_ptr<OpenCodeDatabase> db;
  OpenCodeSessionReader reader{file};

  void SetUp() override {
    std::filesystem::create_directories(file.parent_path());
    db = std::make_unique<OpenCodeDatabase>(file);
  }

  std::map<std::string, TaskRecord> scanned() {
    std::map<std::string, TaskRecord> out;
    for (auto &task : reader.scan(now).tasks) {
      out[task.id] = task;
    }
    return out;
  }

  // Runs the coroutine to its end on this thread: run returns once no work is left, and get then
  // hands over the page or rethrows what the coroutine threw.
  TranscriptPage page(const std::string &session, int limit) {
    boost::asio::io_context context;
    auto future =
        boost::asio::co_spawn(context, reader.entries(AcpTaskId::make("opencode", session), limit),
                              boost::asio::use_future);
    context.run();
    return future.get();
  }
};

TEST_F(OpenCodeSessionReaderTest, StatusesFollowTheLastMessageAndTheAge) {
  struct Case {
    std::string session;
    std::chrono::seconds age;
    std::string lastMessage;
    TaskStatus expected;
  };
  // Without a completed time the answer counts as unfinished. The same message then gives three
  // results by age alone: running at 2 minutes, completed at 10 minutes and 2 hours, idle at 48
  // hours.
  const std::string unfinished = R"({"role":"assistant","time":{"created":1}})";
  // An error outranks a completed time: MessageAbortedError means interrupted, another or unnamed
  // error failed. A finish of tool-calls means interrupted even though the step has completed. A
  // user message at the end, or no message, gives idle.
  const std::vector<Case> cases{
      {"s-running", 2min, unfinished, TaskStatus::running},
      {"s-stalled", 10min, unfinished, TaskStatus::completed},
      {"s-stalled-hours", 2h, unfinished, TaskStatus::completed},
      {"s-old", 48h, unfinished, TaskStatus::idle},
      {"s-done", 1h, assistantDone(1), TaskStatus::completed},
      {"s-aborted", 1h,
       R"({"role":"assistant","time":{"created":1},"error":{"name":"MessageAbortedError","data":{}}})",
       TaskStatus::interrupted},
      {"s-error", 1h,
       R"({"role":"assistant","time":{"created":1,"completed":2},"error":{"name":"UnknownError","data":{"message":"x"}}})",
       TaskStatus::failed},
      {"s-error-unnamed", 1h, R"({"role":"assistant","time":{"created":1},"error":{}})",
       TaskStatus::failed},
      // A turn cut short while its command waited: the step that called it is the last.
      {"s-cut-at-tools", 1min,
       R"({"role":"assistant","time":{"created":1,"completed":2},"finish":"tool-calls"})",
       TaskStatus::interrupted},
      {"s-stopped", 1min,
       R"({"role":"assistant","time":{"created":1,"completed":2},"finish":"stop"})",
       TaskStatus::completed},
      {"s-user-last", 1min, user(1), TaskStatus::idle},
      {"s-empty", 1min, "", TaskStatus::idle},
  };
  for (const auto &c : cases) {
    db->session(c.session, ago(c.age), "title " + c.session);
    if (!c.lastMessage.empty()) {
      // Comes five seconds before the second message, so that one is the last and decides the
      // status. It also holds the only text, which is why lastMessage below is hello.
      db->message(c.session + "-m1", c.session, ago(c.age) - 5000, user(1));
      db->text(c.session + "-m1", "hello");
      db->message(c.session + "-m2", c.session, ago(c.age), c.lastMessage);
    }
  }
  auto tasks = scanned();
  for (const auto &c : cases) {
    const std::string id = "acp:opencode:" + c.session;
    ASSERT_TRUE(tasks.contains(id)) << c.session;
    EXPECT_EQ(tasks[id].status, c.expected) << c.session;
  }
  const TaskRecord &done = tasks["acp:opencode:s-done"];
  EXPECT_EQ(done.title, "title s-done");
  EXPECT_EQ(done.projectPath, "/work/demo");
  EXPECT_EQ(done.projectName, "demo");
  EXPECT_EQ(done.origin, TaskOrigin::desktop);
  EXPECT_EQ(done.connectorId, std::optional<std::string>("opencode"));
  EXPECT_TRUE(done.controllable);
  EXPECT_EQ(done.lastMessage, std::optional<std::string>("hello"));
  EXPECT_EQ(done.updatedAt, ProtocolJSON::timestamp(now - 1h));
}

// child falls out by its parent, archived by its archive time and eight-days by its age. An empty
// or blank title is replaced by the folder's last part, and with no folder either by the session
// id: nameless.
TEST_F(OpenCodeSessionReaderTest, LeavesOutSubSessionsArchivedAndOldSessionsAndNamesUntitledOnes) {
  db->session("parent", ago(1h), "New session - 2026-12-17T01:47:49.225Z");
  db->session("child", ago(1h), "child", "/work/demo", "parent");
  db->session("archived", ago(1h), "archived", "/work/demo", std::nullopt, true);
  db->session("eight-days", ago(8 * 24h), "old");
  db->session("untitled", ago(1h), "", "/work/folder-name");
  db->session("nameless", ago(1h), "  \n ", "");
  auto scan = reader.scan(now);
  std::vector<std::string> ids;
  for (const auto &task : scan.tasks) {
    ids.push_back(task.id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"acp:opencode:nameless", "acp:opencode:parent",
                                           "acp:opencode:untitled"}));
  EXPECT_FALSE(scan.coverageStart);
  auto tasks = scanned();
  EXPECT_EQ(tasks["acp:opencode:untitled"].title, "folder-name");
  EXPECT_EQ(tasks["acp:opencode:nameless"].title, "nameless");
}

// A scan is full at 200 sessions. With 199 nothing has been cut off, so there is no coverage
// start; with 200 it is the update time of the oldest one returned, here 259 seconds ago.
TEST_F(OpenCodeSessionReaderTest, ReportsTheCoverageStartOnlyWhenTheScanIsFull) {
  for (int i = 0; i < 199; ++i) {
    db->session("s" + std::to_string(i), ago(std::chrono::seconds(60 + i)));
  }
  EXPECT_FALSE(reader.scan(now).coverageStart);
  db->session("s199", ago(std::chrono::seconds(60 + 199)));
  auto scan = reader.scan(now);
  EXPECT_EQ(scan.tasks.size(), 200u);
  EXPECT_EQ(scan.coverageStart, std::optional<WallTime>(WallTime(std::chrono::milliseconds(
                                    ago(std::chrono::seconds(60 + 199))))));
}

TEST_F(OpenCodeSessionReaderTest, TimesPastTheWallClocksReachAreNoTimes) {
  // The wall clock counts nanoseconds in 64 bits, up to 2262: a later time in the database is
  // none rather than an overflow.
  constexpr std::int64_t year2286 = 10'000'000'000'000;
  // 10^13 ms is 10^19 ns, above the 64-bit limit of about 9.2 × 10^18. As an update time it keeps
  // the session out of the scan.
  db->session("far", year2286, "far");
  // Inserted by hand because the session helper derives the creation time from the update time. A
  // start that is out of reach falls back to the update time.
  db->db().query("INSERT INTO session (id, directory, title, time_created, time_updated)"
                 " VALUES ('odd-start', '/work/demo', 'odd', ?, ?)",
                 {SQLiteValue::integer(-year2286), SQLiteValue::integer(ago(1h))});
  db->message("m1", "odd-start", year2286, user(1));
  db->text("m1", "from the future");
  auto tasks = scanned();
  EXPECT_FALSE(tasks.contains("acp:opencode:far"));
  ASSERT_TRUE(tasks.contains("acp:opencode:odd-start"));
  EXPECT_EQ(tasks["acp:opencode:odd-start"].startedAt, tasks["acp:opencode:odd-start"].updatedAt);
  EXPECT_EQ(tasks["acp:opencode:odd-start"].lastMessage, "from the future");
  TranscriptPage shown = page("odd-start", 10);
  ASSERT_EQ(shown.entries.size(), 1u);
  EXPECT_EQ(shown.entries[0].message.createdAt, "1970-01-01T00:00:00Z");
}

// In one message the texts come before the tools whatever the order of the parts: hi there is the
// fourth part of m2 yet precedes the first. Synthetic text, tools in a user message, parts that
// are not JSON and system messages are left out.
TEST_F(OpenCodeSessionReaderTest, TranscriptShowsTextsToolsAndImagesOfTheRightRoles) {
  db->session("s", ago(1h));
  db->message("m1", "s", ago(3min), user(1));
  db->text("m1", "say hi");
  db->part("m1_p2", "m1", R"({"type":"text","text":"system reminder","synthetic":true})");
  db->part("m1_p3", "m1", R"({"type":"file","url":"data:image/png;base64,iVBORw0KGgo="})");
  db->part("m1_p4", "m1", R"({"type":"tool","tool":"bash","state":{"title":"dropped"}})");
  db->message("m2", "s", ago(2min), assistantDone(1));
  db->part("m2_p1", "m2", R"({"type":"tool","tool":"read","state":{"title":"Read notes.txt"}})");
  db->part("m2_p2", "m2", R"({"type":"tool","state":{}})");
  db->part("m2_p3", "m2", R"(not json)");
  db->text("m2", "hi there", 4);
  db->message("m3", "s", ago(1min), R"({"role":"system"})");
  db->text("m3", "not shown");

  TranscriptPage result = page("s", 10);
  std::vector<std::pair<Message::Role, std::string>> seen;
  for (const auto &entry : result.entries) {
    seen.emplace_back(entry.message.role, entry.message.text);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<Message::Role, std::string>>{
                      {Message::Role::user, "say hi"},
                      {Message::Role::agent, "hi there"},
                      {Message::Role::tool, "Read notes.txt"},
                      {Message::Role::tool, "tool"},
                  }));
  EXPECT_EQ(result.entries[0].images.size(), 1u);
  // A tool entry's id joins message id and part id, so several tools of one message stay distinct.
  EXPECT_EQ(result.entries[2].message.id, "m2#m2_p1");
  EXPECT_FALSE(result.hasMore);
}

TEST_F(OpenCodeSessionReaderTest, PagesThroughOlderMessagesUntilThePageIsFull) {
  // Every tenth message speaks; the others only run a tool. Twenty spoken entries and the one
  // that tells there are more lie 210 messages back, across three pages of 100.
  db->session("long", ago(1h));
  // Messages 0, 10 and so on up to 240 speak. The newest twenty are 50 to 240, and 40, the 210th
  // from the end, proves that there are more. Tool entries come along without counting against the
  // limit.
  for (int i = 0; i < 250; ++i) {
    // Zero padding keeps text order equal to number order: m009 sorts before m010.
    char id[16];
    std::snprintf(id, sizeof id, "m%03d", i);
    db->message(id, "long", ago(1h) + i, assistantDone(1));
    if (i % 10 == 0) {
      db->text(id, "message " + std::to_string(i));
    } else {
      db->part(std::string(id) + "_t", id, R"({"type":"tool","tool":"bash"})");
    }
  }
  TranscriptPage result = page("long", 20);
  std::vector<std::string> texts;
  for (const auto &entry : result.entries) {
    if (entry.message.role == Message::Role::agent) {
      texts.push_back(entry.message.text);
    }
  }
  ASSERT_EQ(texts.size(), 20u);
  EXPECT_EQ(texts.front(), "message 50");
  EXPECT_EQ(texts.back(), "message 240");
  EXPECT_TRUE(result.hasMore);
  EXPECT_EQ(result.entries.back().message.role, Message::Role::tool); // m249's tool
}

// OpenCode adds messages while a running session's transcript is read. Every 20th message
// speaks, the others only think (no part), so a page of 100 messages holds five entries and a
// window of 40 takes 9 pages; OpenCode writes one more such period of 20 while each read runs.
// Every page must count messages of one state: an offset counted against a newer state repeats
// messages of the page before, a spoken one among them.
TEST_F(OpenCodeSessionReaderTest, MessagesAddedDuringAReadAreNotShownTwice) {
  constexpr int period = 20;
  db->session("busy", ago(1min));
  int next = 0;
  auto addPeriod = [&] {
    // One transaction, so a read sees the whole period or none of it.
    db->db().execute("BEGIN");
    for (int index = 0; index < period; ++index, ++next) {
      char id[16];
      std::snprintf(id, sizeof id, "m%05d", next);
      db->message(id, "busy", ago(1min) + next, assistantDone(1));
      if (index == 0) {
        db->text(id, "message " + std::to_string(next));
      }
    }
    db->db().execute("COMMIT");
  };
  // 60 periods make 1200 messages, more than the 41 × 20 = 820 or so that a read goes back
  // through.
  for (int index = 0; index < 60; ++index) {
    addPeriod();
  }

  constexpr int reads = 6;
  std::atomic<int> started{0};
  // The counter pairs writer and reader: the thread adds period n only once read n is announced.
  // From here until the join only this thread uses the writing connection.
  std::thread opencode([&] {
    for (int read = 1; read <= reads; ++read) {
      while (started.load() < read) {
        std::this_thread::yield();
      }
      addPeriod();
    }
  });
  int repeated = 0;
  // An exception must not leave this block, because destroying a thread that is still joinable
  // ends the program.
  try {
    for (int read = 1; read <= reads; ++read) {
      started.store(read);
      const TranscriptPage result = page("busy", 40);
      std::set<std::string> ids;
      for (const auto &entry : result.entries) {
        if (!ids.insert(entry.message.id).second) {
          ++repeated;
        }
      }
      EXPECT_EQ(result.entries.size(), 40U);
    }
  } catch (const std::exception &error) {
    ADD_FAILURE() << error.what();
  }
  // A read that failed leaves no writer waiting for it.
  started.store(reads);
  opencode.join();
  EXPECT_EQ(repeated, 0);
}

// An id of another agent fails inside the coroutine, so the error arrives through the future.
TEST_F(OpenCodeSessionReaderTest, RefusesTaskIdsOfOtherAgentsAndFailsOnAMissingDatabase) {
  boost::asio::io_context context;
  auto future =
      boost::asio::co_spawn(context, reader.entries("acp:gemini:s", 5), boost::asio::use_future);
  context.run();
  try {
    future.get();
    FAIL() << "no error";
  } catch (const Error &error) {
    EXPECT_EQ(error.userMessage(), "无法识别的 OpenCode 任务");
  }
  // Constructing a reader on a missing file does not throw; exists tells the difference, and the
  // error comes with the scan.
  OpenCodeSessionReader missing(dir / "nowhere.db");
  EXPECT_FALSE(missing.exists());
  EXPECT_TRUE(reader.exists());
  EXPECT_THROW(missing.scan(now), SQLiteError);
}

} // namespace
} // namespace kestro::opencode
