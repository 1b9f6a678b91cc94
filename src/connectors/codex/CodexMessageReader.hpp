#pragma once

// The transcript reader of Codex tasks: the thread's items in Codex's thread-history database
// become transcript entries (the user's prompts with their images, the agent's replies and
// generated images, one-line summaries of commands, file changes, tool calls and web searches).
// Items are read newest first in pages of 200 and reading stops once the window is full. Holds
// no state between calls and never writes to Codex's files.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/codex/CodexPaths.hpp"

namespace kestro::codex {

class CodexMessageReader final : public MessageReader {
public:
  // Asked on every call, from the blocking pool, so a new Codex home takes effect on the next
  // read.
  using PathsFunction = std::function<CodexPaths()>;

  static constexpr std::array<std::string_view, 7> includedTypes{
      "userMessage", "agentMessage", "imageGeneration", "commandExecution",
      "fileChange",  "mcpToolCall",  "webSearch"};
  static constexpr std::int64_t pageSize = 200;

  // Without a function: the ".codex" folder in the user's home folder. A leading "~" of an image
  // path means `home` (empty: the user's home folder).
  explicit CodexMessageReader(PathsFunction paths = {}, std::string home = {});

  ConnectorKind kind() const override { return ConnectorKind::codex; }
  // Throws the error of nativeTaskId, ConnectorError "没找到 Codex 历史库" without a history
  // database, and SQLiteError when it cannot be read.
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override;
  // The same, blocking.
  TranscriptPage page(const std::string &taskId, int limit) const;

  static std::optional<TranscriptEntry> entry(const SQLiteDatabase::Row &row,
                                              const std::string &home);
  struct Content {
    std::optional<std::string> text;
    std::vector<ImageSource> images;
  };
  static Content content(std::string_view type, const std::optional<std::string> &json,
                         const std::string &home);
  static std::optional<std::string> text(std::string_view type, const JSONValue &object);
  // Codex's "…_at_ms" columns as a time; none for one the wall clock cannot hold (before 1677 or
  // after 2262), whose conversion to its nanoseconds would overflow.
  static std::optional<WallTime> timeOfMilliseconds(std::int64_t milliseconds);

private:
  PathsFunction paths_;
  std::string home_;
};

} // namespace kestro::codex
