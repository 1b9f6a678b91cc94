/*
 * Starts child processes with posix_spawn, signals them and collects how they ended. spawnProcess
 * first gathers the stream redirections and attributes, then spawns, and returns the process id
 * together with a pidfd and the parent's side of any pipes. The child starts as leader of its own
 * process group, so signalProcessGroup and processGroupHasLiveMembers can reach it and its
 * descendants in that group through its id. An exit status can be fetched only once, by the
 * collectExitStatus call that reaps the child.
 */
#include "platform/ProcessSpawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/LogFile.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/posix/ProcessTable.hpp"
#include "platform/posix/SpawnSupport.hpp"

namespace kestro {

std::string ExitStatus::description() const {
  return (kind == Kind::exited ? "exit code " : "signal ") + std::to_string(code);
}

namespace System {

namespace {

class FileActions {
public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t *get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
public:
  Attributes() { ::posix_spawnattr_init(&attributes_); }
  ~Attributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t *get() { return &attributes_; }

private:
  posix_spawnattr_t attributes_;
};

} // namespace

SpawnedProcess spawnProcess(const SpawnOptions &options) {
  // The first argument must be there and not be empty; this is reported like a failed spawn,
  // before anything is opened.
  if (options.arguments.empty() || options.arguments.front().empty()) {
    throw Failure("posix_spawn", EINVAL);
  }
  ignoreBrokenPipeSignal();
  keepChildStatuses();
  std::string program = programPath(options);

  // The child runs these actions in the order they are added. The closing of descriptors from 3 up
  // therefore has to come last, after the duplications that read from them.
  FileActions actions;
  SpawnedProcess spawned;
  FileDescriptor childEnds[3];
  pipeStandardStreams(options, spawned, childEnds);
  for (int stream = 0; stream < 3; ++stream) {
    switch (streamChoice(options, stream)) {
    case SpawnOptions::Stream::pipe:
      ::posix_spawn_file_actions_adddup2(actions.get(), childEnds[stream].get(), stream);
      break;
    case SpawnOptions::Stream::null:
      ::posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case SpawnOptions::Stream::inherit:
      break;
    }
  }
  // Opened here rather than in the child, so that a link in the log's place is refused.
  FileDescriptor outputFile;
  // Added after the loop, these duplications replace whatever was chosen for streams 1 and 2;
  // stream 0 keeps its choice.
  if (options.outputFile) {
    outputFile = openLogFile(*options.outputFile);
    ::posix_spawn_file_actions_adddup2(actions.get(), outputFile.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), outputFile.get(), 2);
  }
  if (options.workingDirectory) {
    ::posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory->c_str());
  }
  // Nothing but the three standard streams reaches the child, whoever forgot close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  // Ignored signals and the signal mask survive an exec, so both are reset for the child. Process
  // group 0 means a new group whose id is the child's own pid.
  Attributes attributes;
  sigset_t defaults, empty;
  ::sigfillset(&defaults);
  ::sigdelset(&defaults, SIGKILL);
  ::sigdelset(&defaults, SIGSTOP);
  ::sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                   POSIX_SPAWN_SETSIGMASK);

  ExecBlocks blocks(options);

  pid_t pid = 0;
  int result = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), blocks.argv(),
                             blocks.environment());
  // posix_spawn returns the error number itself and does not report through errno.
  if (result != 0) {
    throw Failure("posix_spawn", result);
  }
  spawned.processId = static_cast<int>(pid);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // The kill calls below may overwrite errno, so it is kept first. Without a pidfd the child is
    // not handed out: it is killed and then reaped, or it would stay behind as a zombie.
    int code = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    collectExitStatus(spawned.processId, true);
    throw Failure("pidfd_open", code);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  spawned.pidfd.reset(pidfd);
  return spawned;
}

std::optional<ExitStatus> collectExitStatus(int processId, bool block) {
  int status = 0;
  while (true) {
    pid_t result = ::waitpid(processId, &status, block ? 0 : WNOHANG);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    // Zero means that a child polled with WNOHANG is still running; a negative result is an error,
    // such as no such child. Callers get nullopt for both.
    if (result <= 0) {
      return std::nullopt;
    }
    break;
  }
  if (WIFSIGNALED(status)) {
    return ExitStatus{ExitStatus::Kind::signaled, WTERMSIG(status)};
  }
  return ExitStatus{ExitStatus::Kind::exited, WEXITSTATUS(status)};
}

bool signalProcessGroup(int groupId, int signal) {
  // kill gives small ids a special meaning: -1 reaches every process this one may signal, and 0
  // its own group. The own group is refused by its id as well.
  if (groupId <= 1 || groupId == static_cast<int>(::getpgrp())) {
    return false;
  }
  return ::kill(-groupId, signal) == 0;
}

bool signalProcess(int processId, int signal) {
  if (processId <= 1 || processId == static_cast<int>(::getpid())) {
    return false;
  }
  return ::kill(processId, signal) == 0;
}

bool processGroupHasLiveMembers(int groupId) {
  // Signal 0 only tests whether the group can be signalled. Zombies still count for kill, so the
  // process table is searched for a member in another state than Z or X.
  if (groupId <= 1 || ::kill(-groupId, 0) != 0) {
    return false;
  }
  for (const auto &entry : ProcessTable::snapshot()) {
    if (entry.groupId == groupId && entry.state != 'Z' && entry.state != 'X') {
      return true;
    }
  }
  return false;
}

} // namespace System
} // namespace kestro
