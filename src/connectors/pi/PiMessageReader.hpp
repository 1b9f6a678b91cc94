#pragma once

// The transcript reader of Pi tasks: the session's file read whole, its shown branch turned into
// entries (user messages with their images, assistant texts followed by one line per tool call,
// bash executions as "$ <command>"; tool results are not shown), the newest window of it, and the
// file-path candidates of the assistant's full texts inside that window.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connectors/pi/PiSessionFile.hpp"

namespace kestro::pi {

class PiMessageReader final : public MessageReader {
public:
  using PathsFunction = std::function<PiPaths()>;

  explicit PiMessageReader(PathsFunction paths) : paths_(std::move(paths)) {}

  ConnectorKind kind() const override { return ConnectorKind::pi; }

  // Read on the blocking pool. Throws ConnectorError "没找到这个 Pi 会话的记录文件",
  // "读不到会话记录文件" or "Pi 会话记录的格式认不出来"; a task id of another kind fails in
  // nativeTaskId.
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override;

  // The same for a sessions folder and a session id, blocking.
  static TranscriptPage page(const std::filesystem::path &sessionsFolder,
                             const std::string &sessionId, int limit);

  // The entries of a branch in branch order; dates fall back to `fallback`, else 1970.
  static std::vector<TranscriptEntry> entries(const std::vector<PiSessionFile::Entry> &branch,
                                              std::optional<WallTime> fallback);

private:
  PathsFunction paths_;
};

} // namespace kestro::pi
