#pragma once

// What the command line needs to know about its standard streams and its own program file.

#include <optional>
#include <string>

namespace kestro::System {

// Whether the descriptor is a terminal (0 standard input, 1 standard output, 2 standard error).
bool isTerminal(int fd);

// The absolute path of the running program file as the kernel reports it; absent when it
// cannot be read.
std::optional<std::string> runningProgramPath();

} // namespace kestro::System
