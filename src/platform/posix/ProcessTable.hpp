#pragma once

#include <optional>
#include <vector>

namespace kestro::ProcessTable {

// One process as /proc/<pid>/stat shows it.
struct Entry {
  int processID = 0;
  int parentID = 0;
  int groupID = 0;
  int sessionID = 0;
  char state = '?';
};

// The entry of one process, absent when it is gone or cannot be read.
std::optional<Entry> read(int processID);

// Every process visible in /proc, in ascending id order.
std::vector<Entry> snapshot();

} // namespace kestro::ProcessTable
