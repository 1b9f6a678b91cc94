// The readers that turn agents' own files into the phone's task and project lists. The first
// byte picks the reader:
//   0  Codex's two SQLite databases (rows as lines, below);
//   1  Hermes's state database (rows as lines, below);
//   2  a Pi session file, as one file of a sessions folder;
//   3  a DeepSeek harness session log as the transcript parser reads it;
//   4  a Claude Code transcript as its tail checks read it;
// and, for a first byte of 250 or more, the harness's web session list (a JSON array of its
// items) as the task list.
// Rows for the databases: one per line, a table letter then tab-separated columns in the
// table's order; a column "#<n>" is an integer, "~<x>" a real, "!" null, any other text a text.
//   Codex:  t threads, u thread_turns, i thread_items, p projects, r project_roots;
//   Hermes: s sessions, m messages.
// Every record read must be one the phone's decoder reads back as the same record, with a
// timestamp in the wire's form, within the lists' bounds, and (but for the harness's) running
// exactly when it cannot be taken over.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "connectors/codex/CodexMessageReader.hpp"
#include "connectors/codex/CodexThreadReader.hpp"
#include "connectors/dsh/DshTaskMapping.hpp"
#include "connectors/dsh/DshTranscriptDecoder.hpp"
#include "connectors/dsh/DshTranscriptParser.hpp"
#include "connectors/dsh/DshWebRecords.hpp"
#include "connectors/hermes/HermesStateReader.hpp"
#include "connectors/pi/PiSessionReader.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace {

using namespace kestro;

constexpr std::int64_t nowMs = 1714555800000;

std::shared_ptr<Clock> clock() {
  static const auto fixed = std::make_shared<fuzz::FixedClock>(nowMs);
  return fixed;
}

std::vector<std::string_view> split(std::string_view bytes, char separator) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const auto end = bytes.find(separator, at);
    out.push_back(bytes.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) {
      return out;
    }
    at = end + 1;
  }
}

SQLiteValue value(std::string_view field) {
  if (field == "!") {
    return SQLiteValue::null();
  }
  if (field.starts_with('#')) {
    std::int64_t number = 0;
    const auto *end = field.data() + field.size();
    if (std::from_chars(field.data() + 1, end, number).ptr == end) {
      return SQLiteValue::integer(number);
    }
  }
  if (field.starts_with('~')) {
    try {
      return SQLiteValue::real(std::stod(std::string(field.substr(1))));
    } catch (const std::exception &) {
    }
  }
  return SQLiteValue::text(std::string(field));
}

struct Table {
  SQLiteDatabase *database;
  std::string name;
  std::size_t columns;
};

// Inserts each line's row into the table its letter names; a row the table refuses is left out.
void insertRows(std::string_view bytes, const std::map<char, Table> &tables) {
  for (const auto line : split(bytes, '\n')) {
    if (line.empty()) {
      continue;
    }
    const auto table = tables.find(line.front());
    if (table == tables.end()) {
      continue;
    }
    const auto fields = split(line.substr(1), '\t');
    std::vector<SQLiteValue> values;
    std::string marks;
    for (std::size_t column = 0; column < table->second.columns; ++column) {
      values.push_back(column < fields.size() ? value(fields[column]) : SQLiteValue::null());
      marks += column == 0 ? "?" : ",?";
    }
    try {
      table->second.database->query(
          "INSERT OR IGNORE INTO " + table->second.name + " VALUES (" + marks + ")", values);
    } catch (const SQLiteError &) {
    }
  }
}

// "YYYY-MM-DDTHH:MM:SSZ".
bool isWireTimestamp(const std::string &text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  for (const std::size_t digit : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[digit] < '0' || text[digit] > '9') {
      return false;
    }
  }
  return true;
}

template <typename T> void readsBackAsItself(const T &value) {
  const std::string written = ProtocolJSON::encode(value);
  try {
    if (ProtocolJSON::decode<T>(written) != value) {
      fuzz::fail();
    }
  } catch (const DecodingError &) {
    fuzz::fail();
  }
}

// `takenOverWhenIdle`: a task can be taken over exactly when it is not running (the harness's
// tasks are controllable or not all together, by the connector's state).
void checkTasks(const std::vector<TaskRecord> &tasks, std::string_view idPrefix, std::size_t limit,
                bool takenOverWhenIdle = true) {
  if (tasks.size() > limit) {
    fuzz::fail();
  }
  for (const auto &task : tasks) {
    if (!task.id.starts_with(idPrefix) ||
        (takenOverWhenIdle && task.controllable == (task.status == TaskStatus::running)) ||
        !isWireTimestamp(task.startedAt) || !isWireTimestamp(task.updatedAt)) {
      fuzz::fail();
    }
    readsBackAsItself(task);
  }
}

void checkProjects(const std::vector<Project> &projects, std::size_t limit) {
  if (projects.size() > limit) {
    fuzz::fail();
  }
  for (const auto &project : projects) {
    if (!isWireTimestamp(project.lastUsedAt)) {
      fuzz::fail();
    }
    readsBackAsItself(project);
  }
}

void codexLists(std::string_view bytes) {
  const auto folder = fuzz::scratchFolder() / "codex";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto statePath = (folder / "state_5.sqlite").string();
  const auto historyPath = (folder / "thread_history_1.sqlite").string();
  {
    SQLiteDatabase state(statePath, false);
    SQLiteDatabase history(historyPath, false);
    state.execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                  "CREATE TABLE threads (id TEXT PRIMARY KEY, cwd TEXT, name TEXT, title TEXT,"
                  " first_user_message TEXT, created_at_ms INTEGER, updated_at_ms INTEGER,"
                  " model TEXT, reasoning_effort TEXT, archived INTEGER, source TEXT);"
                  "CREATE TABLE projects (id TEXT, name TEXT, updated_at_ms INTEGER);"
                  "CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER)");
    history.execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                    "CREATE TABLE thread_turns (thread_id TEXT, status TEXT,"
                    " rollout_ordinal INTEGER);"
                    "CREATE TABLE thread_items (thread_id TEXT, item_id TEXT, item_type TEXT,"
                    " item_json TEXT, created_at_ms INTEGER, rollout_ordinal INTEGER,"
                    " updated_at_ordinal INTEGER)");
    insertRows(bytes, {{'t', {&state, "threads", 11}},
                       {'u', {&history, "thread_turns", 3}},
                       {'i', {&history, "thread_items", 7}},
                       {'p', {&state, "projects", 3}},
                       {'r', {&state, "project_roots", 3}}});
  }
  const codex::CodexThreadReader reader(statePath, historyPath, clock());
  checkTasks(reader.readTasks("computer-1"), "codex:", codex::CodexThreadReader::maxTasks);
  checkProjects(reader.readProjects("computer-1"), 30);
  // The same rows as a thread's transcript page.
  SQLiteDatabase history(historyPath);
  for (const auto &row :
       history.query("SELECT item_id, item_type, item_json, created_at_ms FROM thread_items")) {
    if (const auto entry = codex::CodexMessageReader::entry(row, "/home/user")) {
      if (!isWireTimestamp(entry->message.createdAt)) {
        fuzz::fail();
      }
    }
  }
}

void hermesLists(std::string_view bytes) {
  SQLiteDatabase database(":memory:", false);
  database.execute("CREATE TABLE sessions (id TEXT PRIMARY KEY, cwd TEXT, title TEXT,"
                   " started_at REAL, ended_at REAL, last_activity_at REAL, end_reason TEXT,"
                   " archived INTEGER, hidden INTEGER);"
                   "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT,"
                   " content TEXT, tool_calls TEXT, finish_reason TEXT, timestamp REAL,"
                   " active INTEGER)");
  insertRows(bytes, {{'s', {&database, "sessions", 9}}, {'m', {&database, "messages", 8}}});
  const hermes::HermesStateReader reader(":memory:", "/home/user", clock());
  try {
    checkTasks(reader.readTasks(database, "computer-1"),
               "hermes:", hermes::HermesStateReader::maxTasks);
  } catch (const SQLiteError &) {
  }
}

void piLists(std::string_view bytes) {
  const auto agent = fuzz::scratchFolder() / "pi";
  std::filesystem::remove_all(agent);
  // Two files of one session when the bytes hold a form feed: the newer one is listed.
  const auto parts = split(bytes, '\f');
  const auto project = agent / "sessions" / "--work-demo--";
  fuzz::writeFile(project / "2024-05-01T09-00-00-000Z_0190b1fa.jsonl", parts.front());
  if (parts.size() > 1) {
    fuzz::writeFile(project / "2024-05-01T09-30-00-000Z_0190b1fa.jsonl", parts[1]);
  }
  const pi::PiSessionReader reader(PiPaths{agent}, clock());
  const auto tasks = reader.readTasks("computer-1");
  checkTasks(tasks, "pi:", pi::PiSessionReader::maxTasks);
  std::vector<std::string> ids;
  for (const auto &task : tasks) {
    ids.push_back(task.id);
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    fuzz::fail();
  }
}

std::vector<std::string> entryIds(const std::vector<TranscriptEntry> &entries) {
  std::vector<std::string> out;
  for (const auto &entry : entries) {
    out.push_back(entry.message.id);
  }
  return out;
}

void dshTranscript(std::string_view bytes, std::uint8_t selector) {
  const auto file = fuzz::scratchFolder() / "dsh-session.jsonl";
  fuzz::writeFile(file, bytes);
  const auto log = dsh::DshTranscriptDecoder::readPlain(file, std::int64_t{1} << 40);
  const auto all = entryIds(dsh::DshTranscriptParser::entries(log.events));
  // The newest page is the last `limit` entries of the whole transcript.
  const int limit = 1 + selector / 8;
  const auto page = dsh::DshTranscriptParser::window(log.events, limit, false);
  const auto shown = entryIds(page.entries);
  if (shown.size() > static_cast<std::size_t>(limit) || shown.size() > all.size() ||
      !std::equal(shown.rbegin(), shown.rend(), all.rbegin()) ||
      page.hasMore != (all.size() > shown.size())) {
    fuzz::fail();
  }
  (void)dsh::DshTranscriptParser::lastAgentMessage(log.events);
  (void)dsh::DshTranscriptParser::lastTurnEnd(log.events);
  (void)dsh::DshTranscriptParser::hasOpenTurn(log.events);
}

void claudeTail(std::string_view bytes) {
  const auto file = (fuzz::scratchFolder() / "claude-transcript.jsonl").string();
  fuzz::writeFile(file, bytes);
  (void)ClaudeSessionHistory::turnEnding(file);
  if (const auto title = ClaudeSessionHistory::appTitle(file)) {
    if (title->first.empty() || title->first.size() > 4 * ClaudeSessionHistory::titleLimit) {
      fuzz::fail();
    }
  }
  // A tool call's result is found only for an id the file holds (escapes aside).
  constexpr std::string_view absent = "toolu_absent_from_every_seed";
  if (bytes.find('\\') == std::string_view::npos && bytes.find(absent) == std::string_view::npos &&
      ClaudeSessionHistory::hasToolResult(absent, file)) {
    fuzz::fail();
  }
}

void dshWebList(std::string_view bytes) {
  JSONValue list;
  try {
    list = JSONValue::parse(std::string(bytes));
  } catch (const std::exception &) {
    return;
  }
  const JSONValue::Array *items = list.arrayValue();
  if (items == nullptr) {
    return;
  }
  std::vector<dsh::DshSessionFacts> facts;
  for (const auto &item : *items) {
    if (auto summary = dsh::DshWebSessionSummary::fromJSON(item)) {
      if (auto fact = dsh::DshSessionFacts::fromWeb(*summary)) {
        facts.push_back(std::move(*fact));
      }
    }
  }
  const WallTime now = clock()->wallNow();
  checkTasks(dsh::DshTaskMapping::merged(facts, {}, {}, true, now), "dsh:", facts.size(), false);
}

} // namespace

KESTRO_FUZZ_TARGET(task_lists) {
  const fuzz::Input input(data, size);
  if (input.selector >= 250) {
    dshWebList(input.rest);
    return 0;
  }
  switch (input.selector % 5) {
  case 0:
    codexLists(input.rest);
    break;
  case 1:
    hermesLists(input.rest);
    break;
  case 2:
    piLists(input.rest);
    break;
  case 3:
    dshTranscript(input.rest, input.selector);
    break;
  default:
    claudeTail(input.rest);
    break;
  }
  return 0;
}
