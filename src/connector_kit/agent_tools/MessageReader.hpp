#pragma once

// The transcript contract of the agent families. Each connector family supplies one
// MessageReader that turns one task's conversation into TranscriptEntry values, oldest first,
// and returns the newest window of it. The shared operations below make every family page, trim
// and limit its transcript alike.
//
// What a reader does in `entries(taskId, limit)`:
// 1. Accept only task ids of its own kind; take the agent's own session id out of the task id
//    with `nativeTaskId` and let its error through.
// 2. Build the task's entries oldest first with one `transcriptEntry(...)` per transcript item it
//    shows, dropping the items for which that gives nothing.
// 3. Return `TranscriptWindow::latest(entries, limit)`. A reader that reads its store newest first
//    in chunks may stop once `TranscriptWindow::isEnough(collected, limit)` holds, then put the
//    collected entries oldest first before taking the window.
// 4. Give agent entries their file-path candidates, through `transcriptEntry(..., extractPaths
//    = true)` or, when the shown text differs from the raw text, `addingPathCandidates`.
// 5. Throw when the conversation cannot be read; the dispatcher passes the error to the phone.
//
// Characters are what the user sees as characters (grapheme clusters).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/TranscriptEntry.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "protocol/records/TaskMessages.hpp"

namespace kestro {

// The newest page of a conversation, oldest entry first; `hasMore` when older entries exist.
struct TranscriptPage {
  std::vector<TranscriptEntry> entries{};
  bool hasMore = false;

  bool operator==(const TranscriptPage &) const = default;
};

// The same page as wire messages.
struct MessagePage {
  std::vector<Message> messages{};
  bool hasMore = false;

  bool operator==(const MessagePage &) const = default;
};

class MessageReader {
public:
  virtual ~MessageReader() = default;

  // The family whose task ids this reader understands.
  virtual ConnectorKind kind() const = 0;

  // The newest `limit` conversation entries of the task (with the tool entries among them) and
  // whether older ones exist. May throw.
  virtual Awaitable<TranscriptPage> entries(std::string taskId, int limit) = 0;

  // `entries` as messages, in the same order and with the same `hasMore`; errors pass through.
  Awaitable<MessagePage> messages(std::string taskId, int limit);
};

// Most characters of a tool entry's text before "…" is appended.
inline constexpr std::size_t maxToolTextLength = 200;

namespace TranscriptWindow {

// The newest page: walking from the newest entry, tool entries pass uncounted and the page takes
// up to `limit` (clamped to 1...40) user and agent entries; `hasMore` when a further user or
// agent entry stands before them. Tool entries newer than that one belong to the page; beyond 160
// tool entries on the page, the oldest tool entries are dropped (`hasMore` unchanged).
TranscriptPage latest(const std::vector<TranscriptEntry> &entries, int limit);

// True when the entries hold more user and agent entries than `limit` (clamped to 1...40): a
// reader reading newest first has read enough, and `latest` gives `hasMore` for them.
bool isEnough(const std::vector<TranscriptEntry> &entries, int limit);

} // namespace TranscriptWindow

// The agent's own id in a phone task id: everything after the kind's raw name and ":", unchanged.
// Throws ConnectorError "任务 id 不属于 <kind>：<taskId>" for another prefix (the test is
// case-sensitive) and "任务 id 不合法：<taskId>" when nothing follows the prefix.
std::string nativeTaskId(std::string_view taskId, ConnectorKind kind);

// One entry from one transcript item: the text trimmed, a tool text cut to 200 characters plus
// "…", and, for an agent item with `extractPaths`, the path candidates of the untrimmed text.
// Nothing when the text comes out empty and there are no images. `attachments` and `files` of the
// message stay absent.
std::optional<TranscriptEntry> transcriptEntry(std::string id, Message::Role role,
                                               const std::optional<std::string> &text,
                                               std::vector<ImageSource> images,
                                               std::string createdAt, bool extractPaths);

// For each agent entry for which `rawText` gives a text, the candidates of that text replace the
// entry's own (an empty result replaces too). `rawText` is asked for agent entries only.
std::vector<TranscriptEntry> addingPathCandidates(
    std::vector<TranscriptEntry> entries,
    const std::function<std::optional<std::string>(const TranscriptEntry &)> &rawText);

// The text trimmed; beyond `limit` characters, its first `limit` characters and "…".
std::string truncateMessage(std::string_view text, std::size_t limit);

} // namespace kestro
