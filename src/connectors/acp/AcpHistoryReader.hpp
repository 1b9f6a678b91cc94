#pragma once

// The history an agent keeps of its own sessions on this computer (a database of its own), read
// beside the protocol: the connector of such an agent lists its sessions from it, serves
// transcript pages of sessions without a running turn from it, and asks it whether the user is
// working in a session on the computer before it sends a follow-up. Agents without such a
// reader are served from the protocol alone.

#include <optional>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::acp {

class AcpHistoryReader {
public:
  virtual ~AcpHistoryReader() = default;

  struct Scan {
    // Newest update first.
    std::vector<TaskRecord> tasks;
    // How far back a full scan reached; nothing when it reached every recent session.
    std::optional<WallTime> coverageStart;
  };

  // Whether the history exists on this computer at all (the agent has run here).
  virtual bool exists() const = 0;
  // The recent sessions as task records. Throws when the history cannot be read. Blocks: run it
  // with `runBlocking`; it may run on any thread.
  virtual Scan scan(WallTime now) const = 0;
  // The newest page of a session's transcript. Throws when it cannot be read.
  virtual Awaitable<TranscriptPage> entries(std::string taskId, int limit) = 0;
};

} // namespace kestro::acp
