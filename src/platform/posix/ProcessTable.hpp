#pragma once

#include <optional>
#include <vector>

namespace kestro::ProcessTable {

// One process as /proc/<pid>/stat shows it.
struct Entry {
  int processId = 0;
  int parentId = 0;
  int groupId = 0;
  int sessionId = 0;
  char state = '?';
};

// The entry of one process, absent when it is gone or cannot be read.
std::optional<Entry> read(int processId);

// Every process visible in /proc, in ascending id order.
std::vector<Entry> snapshot();

} // namespace kestro::ProcessTable
