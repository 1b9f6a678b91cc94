#pragma once

// Starting a program on a new pseudo-terminal: the master and slave are opened close-on-exec,
// the slave gets the kernel's default modes plus IUTF8 and the start size, and a forked child
// takes a new session with the slave as its controlling terminal and standard streams before it
// changes folder and execs. Everything the child needs is prepared before the fork; the child
// itself makes only async-signal-safe calls. Synchronous; the terminal class builds on it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/FileDescriptor.hpp"

namespace kestro {

struct PseudoTerminalSpawnOptions {
  // The program's full path.
  std::string executable;
  // The argument vector, its first element included (the name the program sees); empty gives the
  // executable alone.
  std::vector<std::string> arguments;
  // The working folder.
  std::string directory;
  // The program's complete environment.
  Environment environment;
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

// A started program. The master reads the terminal's output and takes its input; the program is
// also the leader of its session and of its process group. Both descriptors close on exec.
struct SpawnedPseudoTerminal {
  int processId = 0;
  FileDescriptor master;
  FileDescriptor pidfd; // readable once the program has ended
};

namespace System {

// The largest size a terminal is given; larger values are capped.
inline constexpr std::uint16_t maxTerminalDimension = 32767;

// Opens a pseudo-terminal and starts the program on it. Throws Failure with the failed call
// ("posix_openpt", "grantpt", "unlockpt", "ptsname_r", "open", "tcgetattr", "tcsetattr",
// "ioctl", "pipe", "fork", "pidfd_open", and from the child "setsid", "chdir", "execve") and its
// errno. Nothing of a failed start stays behind: the child has been collected, every descriptor
// closed.
SpawnedPseudoTerminal spawnInPseudoTerminal(const PseudoTerminalSpawnOptions &options);

// Whether this system can open pseudo-terminals (the multiplexer device opens).
bool pseudoTerminalsAvailable();

// Sets a terminal's size through any of its descriptors, each dimension capped at
// maxTerminalDimension. False when the call fails (a closed terminal, say).
bool setTerminalSize(int fd, std::uint16_t columns, std::uint16_t rows);

// A terminal's size as {columns, rows}; {0, 0} when it cannot be read.
std::pair<std::uint16_t, std::uint16_t> terminalSize(int fd);

// How many bytes a terminal's master holds ready to be read; 0 when it cannot be asked.
std::size_t readableBytes(int fd);

// The process groups of every live (not yet ended) process of a session, ascending, each once.
std::vector<int> sessionProcessGroups(int sessionId);

} // namespace System
} // namespace kestro
