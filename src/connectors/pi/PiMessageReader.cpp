/*
 * Produces one page of a session's transcript. The task id becomes a session id, the file is found
 * and parsed on the blocking pool, its branch becomes entries, and the newest of these are kept. A
 * second pass over the same branch then matches the kept agent entries to their messages by id, so
 * both passes must name entries in the same way.
 */
#include "connectors/pi/PiMessageReader.hpp"

#include <map>
#include <set>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/pi/PiSessionReader.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::pi {

namespace {

ConnectorError failure(std::string message) { return ConnectorError::refusal(std::move(message)); }

// The id of a branch entry: its own, else "entry-" and its position.
std::string entryId(const PiSessionFile::Entry &entry, std::size_t position) {
  // Positions count from 0 over the whole branch, including entries that are not messages: the
  // third entry without an id is "entry-2". Both loops that call this must count alike, or the ids
  // no longer match.
  return entry.id ? *entry.id : "entry-" + std::to_string(position);
}

} // namespace

Awaitable<TranscriptPage> PiMessageReader::entries(std::string taskId, int limit) {
  // The task id and the folder are resolved before the job is made, so the job owns its values and
  // does not touch this reader from another thread.
  std::string sessionId = nativeTaskId(taskId, ConnectorKind::pi);
  std::filesystem::path folder = paths_().sessionsDirectory();
  auto job = [folder = std::move(folder), sessionId = std::move(sessionId), limit] {
    return page(folder, sessionId, limit);
  };
  co_return co_await runBlocking(std::move(job));
}

TranscriptPage PiMessageReader::page(const std::filesystem::path &sessionsFolder,
                                     const std::string &sessionId, int limit) {
  auto path = PiSessionReader::sessionFile(sessionId, sessionsFolder);
  if (!path) {
    throw failure("没找到这个 Pi 会话的记录文件");
  }
  // A separate failure from not finding the file, since it can disappear or be unreadable after
  // the lookup.
  auto content = System::readFile(*path);
  if (!content) {
    throw failure("读不到会话记录文件");
  }
  auto file = PiSessionFile::parse(*content);
  if (!file) {
    throw failure("Pi 会话记录的格式认不出来");
  }
  const auto branch = file->branch();
  // The window is cut before path candidates are looked for, so that work is spent on the shown
  // entries alone.
  TranscriptPage shown = TranscriptWindow::latest(entries(branch, file->header.timestamp), limit);

  std::set<std::string> agentIDs;
  for (const auto &entry : shown.entries) {
    if (entry.message.role == Message::Role::agent) {
      agentIDs.insert(entry.message.id);
    }
  }
  std::map<std::string, std::string> rawTexts;
  for (std::size_t position = 0; position < branch.size(); ++position) {
    const PiMessage *message = branch[position].message();
    if (message == nullptr || message->role != PiMessage::Role::assistant) {
      continue;
    }
    std::string id = entryId(branch[position], position);
    if (agentIDs.contains(id)) {
      // Takes the text as the session file has it, so the candidates do not depend on what
      // transcriptEntry made of it.
      rawTexts[id] = message->text;
    }
  }
  shown.entries =
      addingPathCandidates(std::move(shown.entries), [&rawTexts](const TranscriptEntry &entry) {
        auto found = rawTexts.find(entry.message.id);
        return found == rawTexts.end() ? std::nullopt : std::optional(found->second);
      });
  return shown;
}

std::vector<TranscriptEntry>
PiMessageReader::entries(const std::vector<PiSessionFile::Entry> &branch,
                         std::optional<WallTime> fallback) {
  const WallTime fallbackDate = fallback.value_or(WallTime());
  std::vector<TranscriptEntry> out;
  // transcriptEntry may give nothing for a message; such an entry is left out of the list.
  auto add = [&out](std::optional<TranscriptEntry> entry) {
    if (entry) {
      out.push_back(std::move(*entry));
    }
  };
  for (std::size_t position = 0; position < branch.size(); ++position) {
    const auto &entry = branch[position];
    const PiMessage *message = entry.message();
    if (message == nullptr) {
      continue;
    }
    const std::string id = entryId(entry, position);
    // The message's own time comes first, then that of the entry around it, then the fallback. An
    // entry without any time thus gets the session's start.
    const std::string createdAt = ProtocolJSON::timestamp(
        message->timestamp.value_or(entry.timestamp.value_or(fallbackDate)));
    switch (message->role) {
    case PiMessage::Role::user: {
      std::vector<ImageSource> images;
      for (const auto &block : message->imageBlocks) {
        // An image that cannot be decoded is dropped, and the message keeps its text and its other
        // images.
        if (auto image = ImageSource::fromBase64(block.data, block.mimeType)) {
          images.push_back(std::move(*image));
        }
      }
      add(transcriptEntry(id, Message::Role::user, message->text, std::move(images), createdAt,
                          false));
      break;
    }
    case PiMessage::Role::assistant: {
      add(transcriptEntry(id, Message::Role::agent, message->text, {}, createdAt, false));
      std::size_t call = 0;
      for (const auto &line : message->toolCalls) {
        // Calls are numbered from 1 within their message: message "a1" with two calls gives "a1",
        // "a1#1" and "a1#2". The number advances even when a line yields no entry, so an id
        // depends on the call's place alone.
        add(transcriptEntry(id + "#" + std::to_string(++call), Message::Role::tool, line, {},
                            createdAt, false));
      }
      break;
    }
    case PiMessage::Role::bashExecution:
      if (message->command) {
        add(transcriptEntry(id, Message::Role::tool,
                            "$ " + SessionFormatting::singleLine(*message->command), {}, createdAt,
                            false));
      }
      break;
    case PiMessage::Role::toolResult:
    case PiMessage::Role::other:
      break;
    }
  }
  return out;
}

} // namespace kestro::pi
