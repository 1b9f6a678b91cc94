#pragma once

// The running processes of this user with their command lines and environments, and the local
// TCP ports a process listens on; for finding local services that announce their port nowhere.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Environment.hpp"

namespace kestro::ProcessListing {

struct Process {
  std::int32_t pid = 0;
  // The command line, program first.
  std::vector<std::string> arguments;
  Environment environment;
};

// Processes owned by this user's uid, in ascending pid order. A process whose command line or
// environment cannot be read is left out, as is one that ends while it is read.
std::vector<Process> ownProcesses();

// The TCP ports the process listens on at 127.0.0.1 or 0.0.0.0, ascending: listening sockets
// owned by this user's uid whose inode is among the process's open descriptors. Empty when the
// process or the socket table cannot be read.
std::vector<std::int64_t> listeningPorts(std::int32_t pid);

} // namespace kestro::ProcessListing
