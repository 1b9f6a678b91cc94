#pragma once

// What a session observer polls: an agent family's own history (a state database, a folder of
// session files) read into task records and projects.

#include <string>
#include <vector>

#include "protocol/records/Project.hpp"
#include "protocol/records/TaskRecord.hpp"
#include "util/Error.hpp"

namespace kestro {

// One read of a history: the recent tasks and their projects.
struct SessionSnapshot {
  std::vector<TaskRecord> tasks;
  std::vector<Project> projects;
};

class SessionSnapshotSource {
public:
  virtual ~SessionSnapshotSource() = default;
  // Reads the history for this computer's agent id. Blocking (disk, database) and run off the
  // main context, so it must be safe to call from another thread. Throws
  // SessionSourceUnavailable when the history is simply not there, anything else on failure.
  virtual SessionSnapshot read(const std::string &agentId) = 0;
};

// The history is not there (agent not installed, no database yet): a state, not a failure. Its
// message is the user-facing status text.
class SessionSourceUnavailable : public Error {
public:
  explicit SessionSourceUnavailable(std::string message)
      : Error("session source unavailable", std::move(message)) {}

  const std::string &message() const { return ownUserMessage(); }
  bool operator==(const SessionSourceUnavailable &other) const {
    return message() == other.message();
  }
};

} // namespace kestro
