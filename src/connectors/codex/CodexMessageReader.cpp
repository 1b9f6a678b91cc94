/*
 * Builds a page of transcript from the rows of a Codex history database. The asynchronous entry
 * point runs the blocking one on a worker, which resolves the task id, opens the database and
 * reads pages from the newest row backwards until the window is full or the rows run out. Each row
 * passes through a chain of static functions that parse its JSON, choose text and images, and
 * attach role and time. Unreadable item JSON gives empty content and does not stop the read,
 * whereas database errors end it. The collected entries are reversed at the end, so callers get
 * them oldest first.
 */
#include "connectors/codex/CodexMessageReader.hpp"
#include "connector_kit/store/SessionFormatting.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "async/Clock.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

namespace {

// One placeholder is written per included type, so the list can change without touching the SQL.
// Parameters must be bound in this order: thread id, the types, limit, offset; with seven types
// that makes ten.
std::string query() {
  std::string sql = "SELECT item_id, item_type, item_json, created_at_ms FROM thread_items\n"
                    "WHERE thread_id = ? AND item_type IN (";
  for (std::size_t index = 0; index < CodexMessageReader::includedTypes.size(); ++index) {
    sql += index == 0 ? "?" : ",?";
  }
  sql += ")\nORDER BY rollout_ordinal DESC, updated_at_ordinal DESC LIMIT ? OFFSET ?";
  return sql;
}

// The path trimmed, a leading "~" made the home folder; nothing unless absolute.
std::optional<std::string> absolutePath(const std::string &raw, const std::string &home) {
  std::string path = text::trimmed(raw);
  if (path == "~") {
    path = home;
  } else if (path.starts_with("~/")) {
    // The "~/" is cut off whole, because appending a path that starts with "/" would replace the
    // home folder. With home "/home/u", "~/p/a.png" becomes "/home/u/p/a.png"; a form such as
    // "~bob/a.png" is not expanded.
    path = (std::filesystem::path(home) / path.substr(2)).string();
  }
  if (!PlatformPath::isAbsolute(path)) {
    return std::nullopt;
  }
  return path;
}

// The last path component, a trailing "/" dropped ("/a/b/" gives "b").
std::string lastComponent(const std::string &path) { return SessionFormatting::projectName(path); }

} // namespace

// The home folder is settled first because the default paths function is built from it. That
// function captures its own copy of the string, not this object, so it stays valid in copies of
// the reader.
CodexMessageReader::CodexMessageReader(PathsFunction paths, std::string home)
    : paths_(std::move(paths)), home_(std::move(home)) {
  if (home_.empty()) {
    home_ = System::homeDirectory();
  }
  if (!paths_) {
    const std::string folder = home_;
    paths_ = [folder] { return CodexPaths{std::filesystem::path(folder) / ".codex"}; };
  }
}

Awaitable<TranscriptPage> CodexMessageReader::entries(std::string taskId, int limit) {
  // The job works on its own copy of the reader and the task id, so it does not depend on this
  // object while it runs on another thread.
  CodexMessageReader reader = *this;
  auto job = [reader, taskId, limit] { return reader.page(taskId, limit); };
  TranscriptPage page = co_await runBlocking(std::move(job));
  co_return page;
}

TranscriptPage CodexMessageReader::page(const std::string &taskId, int limit) const {
  const std::string threadId = nativeTaskId(taskId, ConnectorKind::codex);
  const std::optional<std::filesystem::path> database = paths_().historyDatabase();
  if (!database) {
    throw ConnectorError::refusal("没找到 Codex 历史库");
  }
  SQLiteDatabase history(database->string());
  const std::string sql = query();
  // Codex adds items while a running task is read. The pages are read in one transaction, so
  // that each offset counts rows of the same state: against a newer one, an item added at the
  // top pushes the last rows of a page into the next one, and they are shown twice.
  history.execute("BEGIN");
  std::vector<TranscriptEntry> collected;
  std::int64_t offset = 0;
  while (!TranscriptWindow::isEnough(collected, limit)) {
    std::vector<SQLiteValue> parameters{SQLiteValue::text(threadId)};
    for (auto type : includedTypes) {
      parameters.push_back(SQLiteValue::text(std::string(type)));
    }
    parameters.push_back(SQLiteValue::integer(pageSize));
    parameters.push_back(SQLiteValue::integer(offset));
    const auto rows = history.query(sql, parameters);
    for (const auto &row : rows) {
      // Rows that yield no entry are skipped, so one page may add fewer entries than it has rows
      // and the loop goes on to older ones.
      if (auto made = entry(row, home_)) {
        collected.push_back(std::move(*made));
      }
    }
    // A short page is the last one. With 450 rows the pages hold 200, 200 and 50 and reading
    // stops; with exactly 400, a third query returns no rows and ends the loop.
    if (static_cast<std::int64_t>(rows.size()) < pageSize) {
      break;
    }
    // The offset advances by rows read, not by entries collected; counting entries would read some
    // rows again after a skipped one.
    offset += static_cast<std::int64_t>(rows.size());
  }
  history.execute("COMMIT");
  // Rows came newest first, while the window is cut from a list in time order. The cut is still
  // needed, since the last page can bring more than the limit.
  std::reverse(collected.begin(), collected.end());
  return TranscriptWindow::latest(collected, limit);
}

// A row without a text id and type gives nothing. Missing or non-text JSON is tolerated here and
// leads to empty content.
std::optional<TranscriptEntry> CodexMessageReader::entry(const SQLiteDatabase::Row &row,
                                                         const std::string &home) {
  auto column = [&](const char *name) -> const SQLiteValue * {
    auto found = row.find(name);
    return found == row.end() ? nullptr : &found->second;
  };
  const SQLiteValue *id = column("item_id");
  const SQLiteValue *type = column("item_type");
  if (!id || !type || !id->isText() || !type->isText()) {
    return std::nullopt;
  }
  const std::string itemType = *type->stringValue();
  std::optional<std::string> json;
  if (const SQLiteValue *raw = column("item_json"); raw && raw->isText()) {
    json = raw->stringValue();
  }
  Content found = content(itemType, json, home);
  // Commands, file changes, tool calls and searches keep this default role.
  Message::Role role = Message::Role::tool;
  if (itemType == "userMessage") {
    role = Message::Role::user;
  } else if (itemType == "agentMessage" || itemType == "imageGeneration") {
    role = Message::Role::agent;
  }
  // A missing, non-integer or out-of-range time leaves the zero value of the clock instead of
  // dropping the entry.
  WallTime at{};
  if (const SQLiteValue *time = column("created_at_ms"); time && time->isInteger()) {
    at = timeOfMilliseconds(*time->intValue()).value_or(at);
  }
  return transcriptEntry(*id->stringValue(), role, found.text, std::move(found.images),
                         ProtocolJSON::timestamp(at), true);
}

std::optional<WallTime> CodexMessageReader::timeOfMilliseconds(std::int64_t milliseconds) {
  static constexpr std::int64_t reach = wallTimeReach<std::chrono::milliseconds>().count();
  // The bound is tested before the cast, because going to nanoseconds multiplies by 1,000,000:
  // 1,700,000,000,000 ms becomes 1.7e18, within the 64-bit limit of about 9.22e18.
  if (milliseconds > reach || milliseconds < -reach) {
    return std::nullopt;
  }
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(milliseconds)));
}

CodexMessageReader::Content CodexMessageReader::content(std::string_view type,
                                                        const std::optional<std::string> &json,
                                                        const std::string &home) {
  Content out;
  if (!json) {
    return out;
  }
  JSONValue object;
  try {
    object = JSONValue::parse(*json);
  } catch (const std::exception &) {
    return out;
  }
  if (object.objectValue() == nullptr) {
    return out;
  }
  if (type == "userMessage") {
    const JSONValue *body = object["content"];
    // A prompt's content is either one plain string or an array of parts; the parts' texts are
    // joined by line breaks and images are gathered in their order.
    if (body && body->stringValue()) {
      out.text = *body->stringValue();
    } else if (body && body->arrayValue()) {
      std::vector<std::string> texts;
      for (const auto &part : *body->arrayValue()) {
        const std::string *partType = part.stringMember("type");
        if (partType && *partType == "localImage") {
          if (const std::string *path = part.stringMember("path")) {
            // A relative path is dropped, as there is no folder here to resolve it against.
            if (auto absolute = absolutePath(*path, home)) {
              out.images.push_back(ImageSource::file(*absolute));
            }
          }
        } else if (partType && *partType == "image") {
          if (const std::string *url = part.stringMember("url")) {
            if (auto image = ImageSource::fromDataURL(*url)) {
              out.images.push_back(std::move(*image));
            }
          }
        } else if (const std::string *partText = part.stringMember("text")) {
          texts.push_back(*partText);
        }
      }
      out.text = text::joined(texts, '\n');
    }
    return out;
  }
  if (type == "imageGeneration") {
    if (const std::string *prompt = object.stringMember("revisedPrompt")) {
      out.text = *prompt;
    }
    std::optional<std::string> saved;
    if (const std::string *path = object.stringMember("savedPath")) {
      saved = absolutePath(*path, home);
    }
    // With an error code the file test reports failures such as a denied folder as false instead
    // of throwing.
    std::error_code error;
    // The picture is taken from the saved file if it exists, then from the inline base64 result.
    // Failing both, the saved path is kept even though no regular file was found there, so the
    // entry still refers to its image.
    if (saved && std::filesystem::is_regular_file(*saved, error)) {
      out.images.push_back(ImageSource::file(*saved));
    } else if (const std::string *result = object.stringMember("result");
               result && ImageSource::fromBase64(*result, "image/png")) {
      out.images.push_back(*ImageSource::fromBase64(*result, "image/png"));
    } else if (saved) {
      out.images.push_back(ImageSource::file(*saved));
    }
    return out;
  }
  out.text = text(type, object);
  return out;
}

// Gives one line per item, or nothing when the member it is built from is missing or of the wrong
// type.
std::optional<std::string> CodexMessageReader::text(std::string_view type,
                                                    const JSONValue &object) {
  if (type == "agentMessage") {
    const std::string *body = object.stringMember("text");
    return body ? std::optional<std::string>(*body) : std::nullopt;
  }
  if (type == "commandExecution") {
    const std::string *command = object.stringMember("command");
    if (!command) {
      return std::nullopt;
    }
    std::string line = "$ " + *command;
    // Only a non-zero exit code is shown: "ls x" ending with 2 gives "$ ls x（退出码 2）", while 0 or
    // no code leaves the bare command.
    if (const JSONValue *code = object["exitCode"];
        code && code->intValue() && *code->intValue() != 0) {
      line += "（退出码 " + std::to_string(*code->intValue()) + "）";
    }
    return line;
  }
  if (type == "fileChange") {
    const JSONValue *changes = object["changes"];
    if (!changes || !changes->arrayValue()) {
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto &change : *changes->arrayValue()) {
      if (const std::string *path = change.stringMember("path")) {
        names.push_back(lastComponent(*path));
      }
    }
    if (names.empty()) {
      return std::nullopt;
    }
    std::string line = "改动 ";
    // At most five names are listed, followed by the total when there are more: seven paths give
    // five names and " 等 7 个文件". The total counts changes that have a path, and equal file names
    // from different folders are each listed.
    for (std::size_t index = 0; index < names.size() && index < 5; ++index) {
      line += (index == 0 ? "" : "、") + names[index];
    }
    if (names.size() > 5) {
      line += " 等 " + std::to_string(names.size()) + " 个文件";
    }
    return line;
  }
  if (type == "mcpToolCall") {
    const std::string *tool = object.stringMember("tool");
    if (!tool) {
      return std::nullopt;
    }
    const std::string *server = object.stringMember("server");
    // A call without a server name is shown under "mcp", so tool "find" reads "调用 mcp/find".
    return "调用 " + (server ? *server : std::string("mcp")) + "/" + *tool;
  }
  if (type == "webSearch") {
    const std::string *queryText = object.stringMember("query");
    if (!queryText) {
      return std::nullopt;
    }
    return "搜索「" + *queryText + "」";
  }
  return std::nullopt;
}

} // namespace kestro::codex
