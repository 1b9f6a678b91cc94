#pragma once

// The whole state the phone loads: hosts, tasks, projects, recent results and pages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/AgentInfo.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/TaskMessages.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

// All or nothing: one bad element of any list rejects the snapshot.
struct Snapshot {
  std::vector<AgentInfo> agents{};
  std::vector<TaskRecord> tasks{};
  std::vector<Project> projects{};
  std::vector<CommandResult> recentResults{};
  // Absent on the wire reads as empty; always written.
  std::vector<TaskMessages> recentMessages{};
  std::int64_t seq = 0;
  std::string generatedAt{};

  bool operator==(const Snapshot &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static Snapshot fromJSON(const JSONReader &in);
};

} // namespace kestro
