#include "platform/posix/SpawnSupport.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "platform/Environment.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"

extern char **environ;

namespace kestro::System {

FileDescriptor movedAboveStandardStreams(FileDescriptor descriptor) {
  if (descriptor.get() > 2) {
    return descriptor;
  }
  const int moved = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    throw Failure("pipe", errno);
  }
  return FileDescriptor(moved);
}

std::pair<FileDescriptor, FileDescriptor> highPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw Failure("pipe", errno);
  }
  return {movedAboveStandardStreams(FileDescriptor(ends[0])),
          movedAboveStandardStreams(FileDescriptor(ends[1]))};
}

SpawnOptions::Stream streamChoice(const SpawnOptions &options, int stream) {
  return stream == 0   ? options.standardInput
         : stream == 1 ? options.standardOutput
                       : options.standardError;
}

void pipeStandardStreams(const SpawnOptions &options, SpawnedProcess &spawned,
                         FileDescriptor (&childEnds)[3]) {
  FileDescriptor *parentEnds[3] = {&spawned.standardInput, &spawned.standardOutput,
                                   &spawned.standardError};
  for (int stream = 0; stream < 3; ++stream) {
    if (streamChoice(options, stream) != SpawnOptions::Stream::pipe) {
      continue;
    }
    auto [read, write] = highPipe();
    childEnds[stream] = stream == 0 ? std::move(read) : std::move(write);
    *parentEnds[stream] = stream == 0 ? std::move(write) : std::move(read);
  }
}

std::string programPath(const SpawnOptions &options) {
  const std::string &program = options.arguments.front();
  if (program.find('/') != std::string::npos) {
    return program;
  }
  const std::optional<std::string> path = options.environment
                                              ? PlatformPath::searchPath(*options.environment)
                                              : environmentValue("PATH");
  auto found = PlatformPath::findExecutable(
      program, PlatformPath::splitSearchPath(path.value_or("/usr/local/bin:/usr/bin:/bin")));
  if (!found) {
    throw Failure("posix_spawn", ENOENT);
  }
  return *found;
}

void keepChildStatuses() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 &&
      (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0)) {
    ::signal(SIGCHLD, SIG_DFL);
  }
}

ExecBlocks::ExecBlocks(const SpawnOptions &options) : environment_(environ) {
  for (const auto &argument : options.arguments) {
    argv_.push_back(const_cast<char *>(argument.c_str()));
  }
  argv_.push_back(nullptr);
  if (options.environment) {
    for (const auto &[name, value] : *options.environment) {
      environmentTexts_.push_back(name + "=" + value);
    }
    for (auto &text : environmentTexts_) {
      envp_.push_back(text.data());
    }
    envp_.push_back(nullptr);
    environment_ = envp_.data();
  }
}

} // namespace kestro::System
