#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/FileDescriptor.hpp"

namespace kestro::testing {

struct ProgramResult {
  int exitCode = -1;  // -1 when the program could not be run or ended by a signal
  std::string output; // standard output and standard error together
};

// Runs a program (argv[0] is a path) to its end and captures what it prints.
ProgramResult runProgram(const std::vector<std::string> &arguments);

// What the descriptor gives until its end or a read that fails (a terminal's EIO once its
// program is gone).
std::string readToEnd(const FileDescriptor &fd);

// True when this process runs as root, where permission checks do not apply to it.
bool runningAsRoot();

// Runs the program as the unprivileged user "nobody" when this process is root (through
// setpriv), so that file permissions apply to it; as this user otherwise. Paths it needs must be
// reachable by others.
ProgramResult runUnprivileged(const std::vector<std::string> &arguments);

// Polls until no process has this ID; false when it is still there after `bound`.
bool processEndsWithin(int processId, std::chrono::seconds bound);

} // namespace kestro::testing
