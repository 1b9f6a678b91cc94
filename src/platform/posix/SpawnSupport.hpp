#pragma once

// What both ways of starting a child (posix_spawn and the tied fork) prepare the same way: the
// program found on the child's PATH, pipes whose ends stay clear of the standard streams, the
// pipes of the piped standard streams, the exit statuses kept, and the argument and environment
// blocks handed to the exec.

#include <string>
#include <utility>
#include <vector>

#include "platform/FileDescriptor.hpp"
#include "platform/ProcessSpawn.hpp"

namespace kestro::System {

// The descriptor moved above 0, 1 and 2 (close-on-exec), so that placing it on a standard
// stream always goes through a real dup2, which clears close-on-exec.
FileDescriptor movedAboveStandardStreams(FileDescriptor descriptor);

// A close-on-exec pipe (read end, write end) whose ends are never 0, 1 or 2.
std::pair<FileDescriptor, FileDescriptor> highPipe();

// What the options make of standard stream 0, 1 or 2.
SpawnOptions::Stream streamChoice(const SpawnOptions &options, int stream);

// A pipe for each standard stream the options pipe: its child's end in `childEnds[stream]`, the
// other end (the write end of the input, the read end of an output) in the matching stream of
// `spawned`. The streams not piped are left alone.
void pipeStandardStreams(const SpawnOptions &options, SpawnedProcess &spawned,
                         FileDescriptor (&childEnds)[3]);

// The program to exec: the first argument when it holds "/", otherwise the first match on the
// child's PATH (its environment's, or this process's); Failure "posix_spawn" ENOENT when none.
std::string programPath(const SpawnOptions &options);

// An ignored SIGCHLD (inherited from whoever started this process) makes the kernel reap
// children itself, and their exit statuses are lost; restores the default.
void keepChildStatuses();

// The argv and environment blocks of an exec, made before the child starts (after a fork only
// async-signal-safe calls may run). The pointers point into the options and into this object.
class ExecBlocks {
public:
  explicit ExecBlocks(const SpawnOptions &options);
  ExecBlocks(const ExecBlocks &) = delete;
  ExecBlocks &operator=(const ExecBlocks &) = delete;

  char *const *argv() { return argv_.data(); }
  // The options' environment, or this process's own when they give none.
  char **environment() { return environment_; }

private:
  std::vector<char *> argv_;
  std::vector<std::string> environmentTexts_;
  std::vector<char *> envp_;
  char **environment_;
};

} // namespace kestro::System
