/*
 * Turns rows of OpenCode's SQLite history into task records and transcript pages. A scan lists the
 * recent sessions, then goes back to the same database for each one to work out its status and
 * fetch its last message. Opening a transcript takes another path: the task id is checked and
 * split, and the reading runs as a blocking job on a connection of its own. Both paths meet in
 * readEntries, which walks messages from newest to oldest inside a transaction and reverses the
 * result at the end. Times are stored in milliseconds and are checked against the clock's range
 * before use, and message or part data that is not valid JSON is skipped.
 */
#include "connectors/opencode/OpenCodeSessionReader.hpp"

#include <chrono>
#include <system_error>

#include "async/Clock.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/acp/AcpSessionState.hpp"
#include "platform/Environment.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::opencode {

namespace {

constexpr std::string_view sessionsQuery =
    "SELECT id, directory, title, time_created, time_updated FROM session\n"
    "WHERE parent_id IS NULL AND time_archived IS NULL AND time_updated >= ?\n"
    "ORDER BY time_updated DESC, id DESC LIMIT ?";
constexpr std::string_view lastMessageQuery =
    "SELECT data FROM message WHERE session_id = ? ORDER BY time_created DESC, id DESC LIMIT 1";
// The id breaks ties between equal times. Without it, the order of such messages could differ
// between two queries, and an offset could skip one or repeat it.
constexpr std::string_view messagePageQuery =
    "SELECT id, time_created, data FROM message WHERE session_id = ?\n"
    "ORDER BY time_created DESC, id DESC LIMIT 100 OFFSET ?";
constexpr std::string_view partsQuery =
    "SELECT id, data FROM part WHERE message_id = ? ORDER BY id";

// Must equal the LIMIT written into messagePageQuery. readEntries takes a page shorter than this
// as the last one, so a smaller LIMIT alone would end every transcript after its first page.
constexpr std::int64_t pageSize = 100;
constexpr std::int64_t windowSeconds = 604800; // 7 days
constexpr std::chrono::seconds freshWindow{86400};
// How long an unfinished assistant message still counts as running. After that the session is
// judged by its age alone.
constexpr std::chrono::seconds runningWindow{300};

std::optional<SQLiteValue> column(const SQLiteDatabase::Row &row, const std::string &name) {
  auto found = row.find(name);
  return found == row.end() ? std::nullopt : std::optional<SQLiteValue>(found->second);
}
std::optional<std::string> textColumn(const SQLiteDatabase::Row &row, const std::string &name) {
  auto value = column(row, name);
  return value ? value->stringValue() : std::nullopt;
}
// A missing column or one without an integer reads as 0, which as a time means the start of 1970
// and not "no time".
std::int64_t intColumn(const SQLiteDatabase::Row &row, const std::string &name) {
  auto value = column(row, name);
  return value ? value->intValue().value_or(0) : 0;
}

// Milliseconds since 1970 as a time; none for one the wall clock's nanoseconds cannot hold
// (before 1677 or after 2262), whose conversion would overflow.
std::optional<WallTime> fromMilliseconds(std::int64_t ms) {
  static constexpr std::int64_t reach = wallTimeReach<std::chrono::milliseconds>().count();
  if (ms > reach || ms < -reach) {
    return std::nullopt;
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

// The column's text as JSON; nothing when there is no text or it does not decode.
std::optional<JSONValue> json(const std::optional<std::string> &text) {
  if (!text) {
    return std::nullopt;
  }
  // Any failure to parse ends here, so one damaged row costs only its own message or part and not
  // the whole scan or page.
  try {
    return JSONValue::parse(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// Derives the status from the newest message alone, as the session row holds none. The checks run
// in order: a last message that is not the assistant's gives idle, then an error decides, then
// whether the message was completed, and age comes last.
TaskStatus statusOf(SQLiteDatabase &database, const std::string &sessionId, WallTime now,
                    WallTime updated) {
  const TaskStatus byAge = now - updated <= freshWindow ? TaskStatus::completed : TaskStatus::idle;
  auto rows = database.query(lastMessageQuery, {SQLiteValue::text(sessionId)});
  std::optional<JSONValue> m;
  if (!rows.empty()) {
    m = json(textColumn(rows.front(), "data"));
  }
  const std::string *role = m ? m->stringMember("role") : nullptr;
  if (!role || *role != "assistant") {
    return TaskStatus::idle;
  }
  if ((*m)["error"]) {
    const JSONValue *name = m->path("error", "name");
    const std::string *text = name ? name->stringValue() : nullptr;
    // An abort is told from a real failure by the error's name. An error without a readable name
    // counts as failed.
    return text && *text == "MessageAbortedError" ? TaskStatus::interrupted : TaskStatus::failed;
  }
  const JSONValue *time = (*m)["time"];
  const bool completed = time && time->objectValue() && (*time)["completed"];
  if (!completed) {
    // For a message that was never completed: updated 299 seconds ago it is running, at 300
    // seconds it counts as completed, and after more than a day as idle.
    return now - updated < runningWindow ? TaskStatus::running : byAge;
  }
  // A step that ended on its tool calls is followed by the next one; when it is the last, the
  // turn was cut short there (an interrupt, a refused permission).
  const std::string *finish = m->stringMember("finish");
  if (finish && *finish == "tool-calls") {
    return TaskStatus::interrupted;
  }
  return byAge;
}

} // namespace

std::filesystem::path OpenCodeSessionReader::databaseURL(const std::filesystem::path &home) {
  std::filesystem::path base;
  // A relative value is ignored, as the XDG rules ask; it would otherwise depend on the folder the
  // program was started in.
  if (auto data = System::environmentValue("XDG_DATA_HOME");
      data && PlatformPath::isAbsolute(*data)) {
    base = *data;
  } else {
    base = home / ".local" / "share";
  }
  return base / "opencode" / "opencode.db";
}

std::filesystem::path OpenCodeSessionReader::defaultDatabaseURL() {
  return databaseURL(System::homeDirectory());
}

std::optional<std::string> OpenCodeSessionReader::detectBinary() {
  return AgentBinary::detect("opencode", {"~/.opencode/bin"});
}

bool OpenCodeSessionReader::exists() const {
  // With the error code, a path that can't be examined gives false instead of an exception.
  std::error_code error;
  return std::filesystem::is_regular_file(databaseURL_, error);
}

// Uses one connection for the whole scan. No transaction may be open around the loop, because
// readEntries begins one of its own for each session and SQLite does not nest BEGIN.
acp::AcpHistoryReader::Scan OpenCodeSessionReader::scan(WallTime now) const {
  SQLiteDatabase database(databaseURL_.string(), true);
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The clock is read in seconds but the column holds milliseconds, hence the factor. At
  // 1700000000 seconds the cutoff is 1699395200000.
  const std::int64_t cutoff = (nowSeconds - windowSeconds) * 1000;
  auto rows = database.query(sessionsQuery,
                             {SQLiteValue::integer(cutoff), SQLiteValue::integer(maxSessions)});
  Scan out;
  // A full result may have left out older sessions, so the scan answers only for the time from its
  // oldest row on. The rows are counted, not the tasks, since rows skipped below also used up the
  // limit. With fewer rows, coverageStart is left unset.
  if (rows.size() >= static_cast<std::size_t>(maxSessions)) {
    // Rows come newest first: when even the oldest time is past the clock's reach, all are, and
    // the scan vouches for no earlier session.
    out.coverageStart =
        fromMilliseconds(intColumn(rows.back(), "time_updated")).value_or(WallTime::max());
  }
  for (const auto &row : rows) {
    auto id = textColumn(row, "id");
    auto directory = textColumn(row, "directory");
    const std::optional<WallTime> updatedTime = fromMilliseconds(intColumn(row, "time_updated"));
    if (!id || !directory || !updatedTime) {
      continue;
    }
    TaskRecord record;
    record.id = AcpTaskId::make(connectorId, *id);
    record.agentId = "";
    record.source = TaskSource::acp;
    record.connectorId = std::string(connectorId);
    record.projectPath = *directory;
    record.projectName = SessionFormatting::projectName(*directory);
    std::string title = SessionFormatting::truncate(
        acp::AcpSessionState::singleLine(textColumn(row, "title").value_or("")), 80);
    // A blank title falls back to the project's name, and to the session id when that is empty
    // too.
    if (title.empty()) {
      title = record.projectName.empty() ? *id : record.projectName;
    }
    record.title = std::move(title);
    const WallTime updated = *updatedTime;
    record.startedAt =
        ProtocolJSON::timestamp(fromMilliseconds(intColumn(row, "time_created")).value_or(updated));
    record.updatedAt = ProtocolJSON::timestamp(updated);
    record.origin = TaskOrigin::desktop;
    record.controllable = true;
    record.status = statusOf(database, *id, now, updated);
    // Even a page for a single entry can hold tool entries, so the loop goes back from the newest
    // entry to the first one that is not a tool's. If there is none, lastMessage stays unset.
    TranscriptPage last = readEntries(database, *id, 1);
    for (auto entry = last.entries.rbegin(); entry != last.entries.rend(); ++entry) {
      if (entry->message.role != Message::Role::tool) {
        record.lastMessage = SessionFormatting::truncate(entry->message.text, 500);
        break;
      }
    }
    out.tasks.push_back(std::move(record));
  }
  return out;
}

Awaitable<TranscriptPage> OpenCodeSessionReader::entries(std::string taskId, int limit) {
  auto parts = AcpTaskId::parse(taskId);
  // Ids of other ACP agents have the same form, so the connector part has to match before the
  // session id is used.
  if (!parts || parts->connectorId != connectorId) {
    throw ConnectorError::refusal("无法识别的 OpenCode 任务");
  }
  auto path = databaseURL_;
  // Captures copies of the path, the session id and the limit, and not this object, so the job on
  // the pool does not depend on the reader staying alive.
  auto reading = [path, sessionId = parts->sessionId, limit] {
    SQLiteDatabase database(path.string(), true);
    return readEntries(database, sessionId, limit);
  };
  TranscriptPage page = co_await runBlocking(std::move(reading));
  co_return page;
}

TranscriptPage OpenCodeSessionReader::readEntries(SQLiteDatabase &database,
                                                  const std::string &sessionId, int limit) {
  // OpenCode adds messages while a running session is read. The pages and their parts are read
  // in one transaction, so that each offset counts messages of the same state: against a newer
  // one, a message added at the top pushes the last messages of a page into the next one, and
  // they are shown twice.
  database.execute("BEGIN");
  // Newest first while reading; reversed at the end.
  std::vector<TranscriptEntry> collected;
  // Counts message rows read, including those skipped below, because the query's OFFSET counts
  // them too.
  std::int64_t offset = 0;
  bool enough = false;
  while (!enough && !TranscriptWindow::isEnough(collected, limit)) {
    auto rows = database.query(messagePageQuery,
                               {SQLiteValue::text(sessionId), SQLiteValue::integer(offset)});
    if (rows.empty()) {
      break;
    }
    for (const auto &row : rows) {
      // Stops after the message that makes the page full: the result is the same, and a scan of
      // many sessions reads no more than it needs.
      if (TranscriptWindow::isEnough(collected, limit)) {
        // Leaves only the loop over the rows; the flag then ends the outer loop as well, before
        // another page is asked for.
        enough = true;
        break;
      }
      auto messageId = textColumn(row, "id");
      auto data = json(textColumn(row, "data"));
      const std::string *role = data ? data->stringMember("role") : nullptr;
      if (!messageId || !role || (*role != "user" && *role != "assistant")) {
        continue;
      }
      const bool isUser = *role == "user";
      // A message whose time can't be represented is still shown, dated to the start of 1970.
      const std::string created = ProtocolJSON::timestamp(
          fromMilliseconds(intColumn(row, "time_created")).value_or(WallTime()));
      std::vector<std::string> texts;
      std::vector<ImageSource> images;
      std::vector<TranscriptEntry> tools;
      for (const auto &partRow : database.query(partsQuery, {SQLiteValue::text(*messageId)})) {
        auto p = json(textColumn(partRow, "data"));
        const std::string *type = p ? p->stringMember("type") : nullptr;
        if (!type) {
          continue;
        }
        if (*type == "text") {
          const JSONValue *synthetic = (*p)["synthetic"];
          // Text marked as synthetic is left out of the transcript; only a value of true counts.
          if (synthetic && synthetic->boolValue() == true) {
            continue;
          }
          if (const std::string *text = p->stringMember("text")) {
            texts.push_back(*text);
          }
        } else if (*type == "tool" && !isUser) {
          // The most telling name wins: the title in the call's state, then the tool's name, then
          // this plain word.
          std::string title = "tool";
          const JSONValue *stateTitle = p->path("state", "title");
          if (stateTitle && stateTitle->stringValue()) {
            title = *stateTitle->stringValue();
          } else if (const std::string *tool = p->stringMember("tool")) {
            title = *tool;
          }
          auto partId = textColumn(partRow, "id");
          if (!partId) {
            continue;
          }
          // One message can hold several tool calls, so each entry's id joins the message's id and
          // the part's: message "m1" with part "p2" gives "m1#p2". The message's own entry uses
          // the plain id, which keeps the two apart.
          if (auto entry = transcriptEntry(*messageId + "#" + *partId, Message::Role::tool, title,
                                           {}, created, true)) {
            tools.push_back(std::move(*entry));
          }
        } else if (*type == "file" && isUser) {
          if (const std::string *url = p->stringMember("url")) {
            if (auto image = ImageSource::fromDataURL(*url)) {
              images.push_back(std::move(*image));
            }
          }
        }
      }
      std::string joined;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        joined += (i == 0 ? "" : "\n") + texts[i];
      }
      // Added back to front, with the message's text after them, because the whole list is
      // reversed at the end. A message m with tools a and b is collected as b, a, m and comes out
      // as m, a, b.
      for (auto tool = tools.rbegin(); tool != tools.rend(); ++tool) {
        collected.push_back(std::move(*tool));
      }
      if (auto entry =
              transcriptEntry(*messageId, isUser ? Message::Role::user : Message::Role::agent,
                              joined, std::move(images), created, true)) {
        collected.push_back(std::move(*entry));
      }
    }
    // A page of fewer than 100 rows is the last one. After 100 rows the next query starts at
    // offset 100; after 37 the reading stops without another query.
    if (enough || rows.size() < static_cast<std::size_t>(pageSize)) {
      break;
    }
    offset += static_cast<std::int64_t>(rows.size());
  }
  database.execute("COMMIT");
  // Puts the entries in order of time before the newest page is taken from them. The collected
  // list can hold more than the page needs, since a message is added together with all its tool
  // calls.
  std::reverse(collected.begin(), collected.end());
  return TranscriptWindow::latest(collected, limit);
}

} // namespace kestro::opencode
