#pragma once

// A git worktree made for a phone-started task.

#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

struct ManagedWorktree {
  // The worktree's folder.
  std::string path{};
  // The folder of the main repository it belongs to.
  std::string repository{};
  // The branch made for the task, the branch it was made from (a merge goes back there) and
  // the commit the task's branch started at.
  std::string branch{};
  std::string baseBranch{};
  std::string baseCommit{};

  // The worktree's folder itself or a path below it (this host's path rules).
  bool contains(std::string_view other) const;

  bool operator==(const ManagedWorktree &) const = default;
  Json toJSON() const;
  static ManagedWorktree fromJSON(const JSONReader &in);
};

} // namespace kestro
