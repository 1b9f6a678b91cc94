#pragma once

// The transcript reader of Hermes tasks: the `messages` table of Hermes' `state.db`, read-only,
// newest rows first in pages of 100 until the requested window is full, all pages in one read
// transaction so that Hermes writing meanwhile moves no row between pages. Each stored message
// gives its text (a user message with its images) and then one short line per tool call the
// assistant made.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connector_kit/process/AgentPaths.hpp"

namespace kestro::hermes {

class HermesMessageReader final : public MessageReader {
public:
  // Asked at every page request, from the blocking pool.
  using PathsFunction = std::function<HermesPaths()>;

  static constexpr std::size_t pageRows = 100;
  static constexpr std::size_t argumentLimit = 80;

  explicit HermesMessageReader(PathsFunction paths) : paths_(std::move(paths)) {}

  ConnectorKind kind() const override { return ConnectorKind::hermes; }

  // The newest page of the task's conversation, read on the blocking pool. Throws ConnectorError
  // "没找到 Hermes 数据库" without the file and "Hermes 数据库的 messages 表结构不认识" when a
  // needed column is missing; a task id of another kind fails in nativeTaskId; database errors
  // pass through.
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override;

  // The same for a database file and a session id, blocking.
  static TranscriptPage page(const std::string &databasePath, const std::string &sessionId,
                             int limit);

  // The entries of one result row, in display order: the message, then its tool calls.
  static std::vector<TranscriptEntry> entries(const SQLiteDatabase::Row &row);

private:
  PathsFunction paths_;
};

} // namespace kestro::hermes
