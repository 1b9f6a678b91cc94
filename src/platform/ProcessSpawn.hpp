#pragma once

// Starting child processes with posix_spawn: pipes for the standard streams, the child in a
// process group of its own, and a pidfd through which its end can be awaited without a SIGCHLD
// handler. Synchronous; the asynchronous child-process class builds on it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/FileDescriptor.hpp"

namespace kestro {

// How a child ended.
struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  int code = 0; // the exit code, or the signal number

  bool success() const { return kind == Kind::exited && code == 0; }
  bool operator==(const ExitStatus &) const = default;
  // "exit code 3" or "signal 9".
  std::string description() const;
};

struct SpawnOptions {
  enum class Stream { pipe, null, inherit };

  // The program first: a path (holding "/"), or a name searched on the child's PATH.
  std::vector<std::string> arguments;
  // The child's whole environment; absent means this process's own.
  std::optional<Environment> environment;
  std::optional<std::filesystem::path> workingDirectory;
  Stream standardInput = Stream::pipe;
  Stream standardOutput = Stream::pipe;
  Stream standardError = Stream::pipe;
  // When set, standard output and standard error both go to this file instead, appended to (as
  // `System::openLogFile` opens it: 0600, never through a link): the log of a background program.
  std::optional<std::filesystem::path> outputFile;
};

// A started child. The pipe ends are this process's ends: write to `standardInput`, read from
// the other two; each is invalid when its stream is not a pipe. All descriptors close on exec.
struct SpawnedProcess {
  int processId = 0;    // also the id of its process group
  FileDescriptor pidfd; // readable once the child has ended
  FileDescriptor standardInput;
  FileDescriptor standardOutput;
  FileDescriptor standardError;
};

namespace System {

// Starts the child. Throws Failure: "posix_spawn" (with ENOENT for a program not found on the
// PATH), "open" (the output file), "pipe" or "pidfd_open". Nothing is left running when it throws.
// Ignores SIGPIPE in this process; the child starts with default signal handling and an empty
// signal mask.
SpawnedProcess spawnProcess(const SpawnOptions &options);

// Collects the status of an ended child. With `block` false, absent while it still runs.
std::optional<ExitStatus> collectExitStatus(int processId, bool block);

// Sends a signal to every process of a group. False when the group no longer has a member.
bool signalProcessGroup(int groupId, int signal);

// Sends a signal to one process alone. False when it is gone (or is this process).
bool signalProcess(int processId, int signal);

// Whether the group still has a process that has not ended.
bool processGroupHasLiveMembers(int groupId);

} // namespace System
} // namespace kestro
