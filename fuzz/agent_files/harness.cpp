// The history and transcript readers over what the agents write, fed as file contents. The
// first byte picks the reader and, for the line files, where a second copy of the file is cut:
//   0  a Claude Code transcript (".jsonl" in a project folder);
//   1  the same bytes as a Claude session summary, whole and as a head and tail;
//   2  a Pi session file;
//   3  a DeepSeek harness session log, and the decoder program's output;
//   4  a Codex history item's JSON by item type;
//   5  a Hermes message row (role, content, tool calls, one per line);
//   6  OpenCode messages and parts ("m" or "p" before each line's JSON) in its database.
// A line file cut anywhere must still give every entry the whole file gives before the cut, in
// the same order: a reader of a file the agent is still writing loses nothing already written.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "connectors/codex/CodexMessageReader.hpp"
#include "connectors/codex/CodexThreadReader.hpp"
#include "connectors/dsh/DshTranscriptDecoder.hpp"
#include "connectors/hermes/HermesMessageReader.hpp"
#include "connectors/opencode/OpenCodeSessionReader.hpp"
#include "connectors/pi/PiMessageReader.hpp"
#include "connectors/pi/PiSessionFile.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using namespace kestro;

constexpr std::string_view claudeSession = "11111111-2222-3333-4444-555555555555";
const WallTime modifiedAt{std::chrono::milliseconds(1714555800000)};

template <typename T> bool isPrefix(const std::vector<T> &part, const std::vector<T> &whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

std::vector<std::string> ids(const std::vector<TranscriptEntry> &entries) {
  std::vector<std::string> out;
  for (const auto &entry : entries) {
    out.push_back(entry.message.id);
  }
  return out;
}

// Where the second copy is cut: a point the selector picks, moved back to the start of its line
// when the selector is odd.
std::size_t cutPoint(std::string_view bytes, std::uint8_t selector) {
  std::size_t cut = bytes.size() * (selector / 8) / 32;
  if (selector % 2 == 1) {
    const auto newline = bytes.substr(0, cut).rfind('\n');
    cut = newline == std::string_view::npos ? 0 : newline + 1;
  }
  return cut;
}

std::optional<std::vector<TranscriptEntry>> claudePage(std::string_view bytes) {
  const auto projects = fuzz::scratchFolder() / "claude-projects";
  fuzz::writeFile(projects / "-work-demo" / (std::string(claudeSession) + ".jsonl"), bytes);
  try {
    return ClaudeMessageReader::page(projects, std::string(claudeSession), 100000).entries;
  } catch (const ConnectorError &) {
    return std::nullopt;
  }
}

void claudeTranscript(std::string_view bytes, std::size_t cut) {
  const auto whole = claudePage(bytes);
  const auto part = claudePage(bytes.substr(0, cut));
  if (!whole || !part || !isPrefix(ids(*part), ids(*whole))) {
    fuzz::fail();
  }
}

void claudeSummary(std::string_view bytes, std::size_t cut) {
  const std::string id(claudeSession);
  (void)ClaudeSessionHistory::summarize(bytes, std::nullopt, true, id, modifiedAt);
  (void)ClaudeSessionHistory::summarize(bytes.substr(0, cut), bytes.substr(cut), false, id,
                                        modifiedAt);
}

void piSession(std::string_view bytes, std::size_t cut) {
  const auto whole = pi::PiSessionFile::parse(bytes);
  const auto part = pi::PiSessionFile::parse(bytes.substr(0, cut));
  if (part &&
      (!whole || part->header != whole->header || !isPrefix(part->entries, whole->entries))) {
    fuzz::fail();
  }
  if (whole) {
    const auto branch = whole->branch();
    if (branch.size() > whole->entries.size()) {
      fuzz::fail();
    }
    (void)pi::PiMessageReader::entries(branch, whole->header.timestamp);
  }
}

std::optional<dsh::DshSessionLog> dshLog(std::string_view bytes) {
  const auto file = fuzz::scratchFolder() / "dsh-session.jsonl";
  fuzz::writeFile(file, bytes);
  return dsh::DshTranscriptDecoder::readPlain(file, std::int64_t{1} << 40);
}

void dshSession(std::string_view bytes, std::size_t cut) {
  const auto whole = dshLog(bytes);
  const auto part = dshLog(bytes.substr(0, cut));
  if (whole->truncated || part->truncated || !isPrefix(part->events, whole->events)) {
    fuzz::fail();
  }
  try {
    (void)dsh::DshTranscriptDecoder::parseDecoderOutput(bytes);
  } catch (const ConnectorError &) {
  }
}

void codexItem(std::string_view json, std::uint8_t selector) {
  const auto &types = codex::CodexMessageReader::includedTypes;
  const std::string_view type = types[(selector / 8) % types.size()];
  const std::optional<std::string> text(json);
  (void)codex::CodexMessageReader::content(type, text, "/home/user");
  (void)codex::CodexThreadReader::agentMessageText(text);
  SQLiteDatabase::Row row;
  row.insert_or_assign("item_id", SQLiteValue::text("item-7"));
  row.insert_or_assign("item_type", SQLiteValue::text(std::string(type)));
  row.insert_or_assign("item_json", SQLiteValue::text(std::string(json)));
  row.insert_or_assign("created_at_ms", SQLiteValue::integer(1714555800000));
  (void)codex::CodexMessageReader::entry(row, "/home/user");
}

std::vector<std::string> lines(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= bytes.size()) {
    const auto end = std::min(bytes.find('\n', at), bytes.size());
    out.emplace_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void hermesRow(std::string_view bytes) {
  const auto fields = lines(bytes);
  SQLiteDatabase::Row row;
  row.insert_or_assign("id", SQLiteValue::integer(3));
  row.insert_or_assign("timestamp", SQLiteValue::real(1714555800.5));
  row.insert_or_assign("role", SQLiteValue::text(fields.at(0)));
  if (fields.size() > 1) {
    row.insert_or_assign("content", SQLiteValue::text(fields[1]));
  }
  if (fields.size() > 2) {
    row.insert_or_assign("tool_calls", SQLiteValue::text(fields[2]));
  }
  (void)hermes::HermesMessageReader::entries(row);
}

void openCodeSession(std::string_view bytes) {
  SQLiteDatabase database(":memory:", false);
  database.execute("CREATE TABLE session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT,"
                   " title TEXT, time_created INTEGER, time_updated INTEGER,"
                   " time_archived INTEGER);"
                   "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
                   " time_created INTEGER NOT NULL, time_updated INTEGER, data TEXT NOT NULL);"
                   "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL,"
                   " session_id TEXT, time_created INTEGER, data TEXT NOT NULL);");
  int messages = 0;
  int parts = 0;
  for (const auto &line : lines(bytes)) {
    if (line.starts_with("m")) {
      ++messages;
      database.query("INSERT INTO message (id, session_id, time_created, data) VALUES (?,?,?,?)",
                     {SQLiteValue::text("msg_" + std::to_string(messages)),
                      SQLiteValue::text("ses_1"), SQLiteValue::integer(1714555800000 + messages),
                      SQLiteValue::text(line.substr(1))});
    } else if (line.starts_with("p")) {
      ++parts;
      database.query("INSERT INTO part (id, message_id, session_id, data) VALUES (?,?,?,?)",
                     {SQLiteValue::text("prt_" + std::to_string(parts)),
                      SQLiteValue::text("msg_" + std::to_string(messages)),
                      SQLiteValue::text("ses_1"), SQLiteValue::text(line.substr(1))});
    }
  }
  (void)opencode::OpenCodeSessionReader::readEntries(database, "ses_1", 1000);
}

} // namespace

KESTRO_FUZZ_TARGET(agent_files) {
  const fuzz::Input input(data, size);
  const std::size_t cut = cutPoint(input.rest, input.selector);
  switch (input.selector % 7) {
  case 0:
    claudeTranscript(input.rest, cut);
    break;
  case 1:
    claudeSummary(input.rest, cut);
    break;
  case 2:
    piSession(input.rest, cut);
    break;
  case 3:
    dshSession(input.rest, cut);
    break;
  case 4:
    codexItem(input.rest, input.selector);
    break;
  case 5:
    hermesRow(input.rest);
    break;
  default:
    openCodeSession(input.rest);
    break;
  }
  return 0;
}
