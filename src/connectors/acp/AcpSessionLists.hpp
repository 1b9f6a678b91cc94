#pragma once

// The sessions the sources outside this host show: the agent's last session list, the records of
// the last scan of the agent's own history, and which known sessions a source has shown at least
// once. It refreshes them, forgets the sessions a source no longer shows, and makes the task list
// of the agent from them, the archive of earlier runs and the sessions in memory.
//
// A part of `AcpConnector`, which owns it: its coroutines hold the connector, and with it this
// part, alive.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connectors/acp/AcpMessages.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::acp {

class AcpConnector;

class AcpSessionLists {
public:
  explicit AcpSessionLists(AcpConnector &connector) : connector_(connector) {}
  AcpSessionLists(const AcpSessionLists &) = delete;
  AcpSessionLists &operator=(const AcpSessionLists &) = delete;

  // Asks the agent for its sessions (starting it when needed); never fails.
  Awaitable<void> refresh();
  // Scans the agent's own history, for the agents that keep one; never fails.
  Awaitable<void> refreshLocal();
  // Forgets the known sessions that a source showed before and no longer shows (`present` is
  // what it shows now), updated in [since, until) and not in use. True when any was forgotten.
  Awaitable<bool> forgetDeleted(std::set<std::string> present, WallTime since, WallTime until);
  // Marks sessions as shown by a source.
  Awaitable<void> noteSeen(std::set<std::string> ids);
  // Every task of this agent: listed, archived, in memory and from its own history.
  Awaitable<std::vector<TaskRecord>> tasks();
  // Whether the task list is complete enough for the phone to be notified of its changes.
  bool isBaselined() const;

private:
  std::map<std::string, WallTime> knownSessionTimes() const;
  TaskRecord listedRecord(const AcpSessionInfo &info) const;

  AcpConnector &connector_;
  // The agent's last session list (sessions of the last 7 days or without a time).
  std::map<std::string, AcpSessionInfo> listed_;
  bool listedOnce_ = false;
  // Known sessions that a source listing has shown at least once.
  std::set<std::string> seenInSource_;
  // The records of the last scan of the agent's own history.
  std::vector<TaskRecord> localTasks_;
  bool localBaselined_ = false;
  std::optional<WallTime> localCoverageStart_;
};

} // namespace kestro::acp
