/*
 * Builds transcript entries, cuts them to the newest page and converts that page to wire messages.
 * A reader's `entries` is expected to use the free functions here, and `messages` then calls that
 * `entries` and strips the result down. Shown text is trimmed and may be shortened, while path
 * candidates are taken from the raw text, so shortening does not hide a path.
 */
#include "connector_kit/agent_tools/MessageReader.hpp"

#include <algorithm>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

constexpr std::string_view ellipsis = "\u2026";

std::size_t clampedLimit(int limit) {
  // Clamping happens while the value is still signed; a negative limit cast first would become a
  // huge count. Both 0 and -5 give 1.
  return static_cast<std::size_t>(
      std::clamp(limit, 1, static_cast<int>(TaskMessages::maxMessages)));
}

bool isTool(const TranscriptEntry &entry) { return entry.message.role == Message::Role::tool; }

} // namespace

Awaitable<MessagePage> MessageReader::messages(std::string taskId, int limit) {
  TranscriptPage page = co_await entries(std::move(taskId), limit);
  MessagePage result;
  result.hasMore = page.hasMore;
  result.messages.reserve(page.entries.size());
  for (auto &entry : page.entries) {
    // Only the message is moved on; the entry's images and path candidates are not part of a wire
    // message and end with `page`.
    result.messages.push_back(std::move(entry.message));
  }
  co_return result;
}

namespace TranscriptWindow {

TranscriptPage latest(const std::vector<TranscriptEntry> &entries, int limit) {
  const std::size_t wanted = clampedLimit(limit);
  TranscriptPage page;
  if (entries.empty()) {
    return page;
  }
  std::size_t start = 0;
  std::size_t counted = 0;
  // The test comes before the decrement, so the unsigned index reaches 0 without wrapping around.
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (isTool(entries[i])) {
      continue;
    }
    // Reached by one user or agent entry more than fits. With limit 2 and user, tool, agent, tool,
    // user, the last user and the agent are counted; the first user then sets `start` to 1, and
    // the page keeps the other four. If the loop runs out instead, `start` stays 0 and leading
    // tool entries are kept.
    if (counted == wanted) {
      start = i + 1;
      page.hasMore = true;
      break;
    }
    ++counted;
  }
  std::size_t tools = static_cast<std::size_t>(
      std::count_if(entries.begin() + static_cast<std::ptrdiff_t>(start), entries.end(), isTool));
  // Compared before subtracting, as the unsigned difference would wrap. With a maximum of 160, 165
  // tool entries give 5 to drop.
  std::size_t toDrop =
      tools > TaskMessages::maxToolMessages ? tools - TaskMessages::maxToolMessages : 0;
  page.entries.reserve(entries.size() - start - toDrop);
  for (std::size_t i = start; i < entries.size(); ++i) {
    // The pass runs from oldest to newest, so the tool entries used up by `toDrop` are the oldest
    // ones.
    if (toDrop > 0 && isTool(entries[i])) {
      --toDrop;
      continue;
    }
    page.entries.push_back(entries[i]);
  }
  return page;
}

bool isEnough(const std::vector<TranscriptEntry> &entries, int limit) {
  auto conversation = static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [](const TranscriptEntry &e) { return !isTool(e); }));
  // Strictly more, because an equal count would fill the page without showing whether an older
  // entry exists.
  return conversation > clampedLimit(limit);
}

} // namespace TranscriptWindow

std::string nativeTaskId(std::string_view taskId, ConnectorKind kind) {
  std::string name(toWire(kind));
  // The colon belongs to the prefix, so a kind whose name merely begins with this one does not
  // match. Further colons stay in the returned id.
  std::string prefix = name + ":";
  if (!taskId.starts_with(prefix)) {
    throw ConnectorError::refusal("任务 id 不属于 " + name + "：" + std::string(taskId));
  }
  if (taskId.size() == prefix.size()) {
    throw ConnectorError::refusal("任务 id 不合法：" + std::string(taskId));
  }
  return std::string(taskId.substr(prefix.size()));
}

std::optional<TranscriptEntry> transcriptEntry(std::string id, Message::Role role,
                                               const std::optional<std::string> &text,
                                               std::vector<ImageSource> images,
                                               std::string createdAt, bool extractPaths) {
  // A view into `text`, which outlives its use below; missing text is treated as empty.
  std::string_view raw = text ? std::string_view(*text) : std::string_view();
  std::string shown = text::trimmed(raw);
  if (role == Message::Role::tool && text::characterCount(shown) > maxToolTextLength) {
    shown = text::prefix(shown, maxToolTextLength);
    shown += ellipsis;
  }
  // An item with images but no text is kept, with an empty message text.
  if (shown.empty() && images.empty()) {
    return std::nullopt;
  }
  TranscriptEntry entry;
  entry.message.id = std::move(id);
  entry.message.role = role;
  entry.message.text = std::move(shown);
  entry.message.createdAt = std::move(createdAt);
  entry.images = std::move(images);
  if (role == Message::Role::agent && extractPaths) {
    entry.pathCandidates = TranscriptFileRefs::candidates(raw);
  }
  return entry;
}

std::vector<TranscriptEntry> addingPathCandidates(
    std::vector<TranscriptEntry> entries,
    const std::function<std::optional<std::string>(const TranscriptEntry &)> &rawText) {
  for (auto &entry : entries) {
    if (entry.message.role != Message::Role::agent) {
      continue;
    }
    // No text from the callback leaves the entry's earlier candidates in place.
    if (auto raw = rawText(entry)) {
      entry.pathCandidates = TranscriptFileRefs::candidates(*raw);
    }
  }
  return entries;
}

std::string truncateMessage(std::string_view text, std::size_t limit) {
  std::string trimmed = text::trimmed(text);
  // The length is measured after trimming, so outer white space never causes a cut. The ellipsis
  // comes on top of the limit: a cut text has `limit` + 1 characters.
  if (text::characterCount(trimmed) <= limit) {
    return trimmed;
  }
  std::string cut = text::prefix(trimmed, limit);
  cut += ellipsis;
  return cut;
}

} // namespace kestro
