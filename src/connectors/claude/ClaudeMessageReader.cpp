#include "connectors/claude/ClaudeMessageReader.hpp"

#include <map>
#include <system_error>
#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "connectors/claude/ClaudeTranscriptFile.hpp"
#include "connectors/claude/ClaudeTranscriptText.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view epochText = "1970-01-01T00:00:00Z";

ConnectorError notFound() { return ConnectorError::refusal("没找到这个会话的记录文件"); }

// The first project folder, in listing order, that holds the session's transcript.
std::optional<fs::path> findTranscript(const fs::path &projects, const std::string &sessionId) {
  std::error_code error;
  fs::directory_iterator listing(projects, error);
  if (error) {
    return std::nullopt;
  }
  const std::string fileName = sessionId + ".jsonl";
  for (const auto &entry : listing) {
    fs::path candidate = entry.path() / fileName;
    std::error_code missing;
    if (fs::exists(fs::symlink_status(candidate, missing))) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The non-empty lines of the text, split at line feeds.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      lines.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return lines;
}

} // namespace

ClaudeMessageReader::ClaudeMessageReader(PathsFunction paths) : paths_(std::move(paths)) {}

Awaitable<TranscriptPage> ClaudeMessageReader::entries(std::string taskId, int limit) {
  std::string sessionId = nativeTaskId(taskId, ConnectorKind::claude);
  fs::path projects = paths_().projectsDirectory();
  auto job = [projects = std::move(projects), sessionId = std::move(sessionId), limit] {
    return page(projects, sessionId, limit);
  };
  co_return co_await runBlocking(std::move(job));
}

TranscriptPage ClaudeMessageReader::page(const fs::path &projectsDirectory,
                                         const std::string &sessionId, int limit) {
  // Only a UUID goes into the path: anything else could name a file outside the projects folder.
  if (!isSessionId(sessionId)) {
    throw notFound();
  }
  auto file = findTranscript(projectsDirectory, sessionId);
  if (!file) {
    throw notFound();
  }
  auto bytes = claude::readWholeTranscript(file->string());
  if (!bytes) {
    throw ConnectorError::refusal("读不到会话记录文件");
  }
  const std::string text = text::repairedUTF8(*bytes);
  const auto lines = nonEmptyLines(text);

  std::vector<TranscriptEntry> all;
  std::map<std::string, std::size_t> agentLines;
  for (std::size_t ordinal = 0; ordinal < lines.size(); ++ordinal) {
    for (auto &entry : lineEntries(lines[ordinal], ordinal, false)) {
      if (entry.message.role == Message::Role::agent) {
        agentLines[entry.message.id] = ordinal;
      }
      all.push_back(std::move(entry));
    }
  }
  TranscriptPage result = TranscriptWindow::latest(all, limit);
  // Path candidates cost the most, so only the agent entries shown get them.
  for (auto &entry : result.entries) {
    if (entry.message.role != Message::Role::agent) {
      continue;
    }
    auto line = agentLines.find(entry.message.id);
    if (line == agentLines.end()) {
      continue;
    }
    for (auto &rebuilt : lineEntries(lines[line->second], line->second, true)) {
      if (rebuilt.message.id == entry.message.id) {
        entry = std::move(rebuilt);
        break;
      }
    }
  }
  return result;
}

std::vector<TranscriptEntry>
ClaudeMessageReader::lineEntries(std::string_view line, std::size_t ordinal, bool extractPaths) {
  std::vector<TranscriptEntry> result;
  auto object = claude::parseObject(line);
  if (!object) {
    return result;
  }
  auto kind = claude::stringMember(*object, "type");
  if (!kind) {
    kind = claude::stringMember(*object, "role");
  }
  if (kind != "user" && kind != "assistant") {
    return result;
  }
  auto sidechain = object->find("isSidechain");
  if ((sidechain != object->end() && sidechain->is_boolean() && sidechain->get<bool>()) ||
      ClaudeTranscriptText::isFiller(*object)) {
    return result;
  }
  const Json *body = nullptr;
  if (auto message = object->find("message"); message != object->end() && message->is_object()) {
    if (auto inner = message->find("content"); inner != message->end()) {
      body = &*inner;
    }
  }
  if (!body) {
    if (auto own = object->find("content"); own != object->end()) {
      body = &*own;
    }
  }
  const bool isUser = kind == "user";
  Content content = ClaudeMessageReader::content(body, isUser);

  std::string id =
      claude::stringMember(*object, "uuid").value_or("line-" + std::to_string(ordinal));
  std::string createdAt(epochText);
  if (auto timestamp = object->find("timestamp"); timestamp != object->end()) {
    if (auto time = ClaudeSessionHistory::date(*timestamp)) {
      createdAt = ProtocolJSON::timestamp(*time);
    }
  }
  if (auto entry =
          transcriptEntry(id, isUser ? Message::Role::user : Message::Role::agent, content.text,
                          std::move(content.images), createdAt, extractPaths)) {
    result.push_back(std::move(*entry));
  }
  for (std::size_t i = 0; i < content.tools.size(); ++i) {
    if (auto entry = transcriptEntry(id + "#" + std::to_string(i + 1), Message::Role::tool,
                                     content.tools[i], {}, createdAt, true)) {
      result.push_back(std::move(*entry));
    }
  }
  return result;
}

bool ClaudeMessageReader::isSessionId(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

} // namespace kestro
