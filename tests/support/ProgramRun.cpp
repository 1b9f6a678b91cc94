/*
 * Runs programs for tests and collects their output through one pipe that carries both output
 * streams. The unprivileged variant only puts setpriv in front of the command and uses the same
 * path.
 */
#include "support/ProgramRun.hpp"

#include "platform/PlatformProcess.hpp"

#include <cerrno>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestro::testing {

ProgramResult runProgram(const std::vector<std::string> &arguments) {
  ProgramResult result;
  int ends[2];
  // An empty command or a failed pipe returns the default result: exit code -1 and no output.
  if (arguments.empty() || ::pipe(ends) != 0) {
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], 1);
    ::dup2(ends[1], 2);
    ::close(ends[0]);
    ::close(ends[1]);
    std::vector<char *> argv;
    for (const auto &argument : arguments) {
      argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  char buffer[4096];
  ssize_t got;
  // Read to the end before waiting: a child with more output than the pipe holds would block and
  // not exit. The end comes once every copy of the write end is closed, including those of the
  // child's own children.
  while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed exec shows as 127, a death by signal as -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string readToEnd(const FileDescriptor &fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

bool runningAsRoot() { return ::geteuid() == 0; }

ProgramResult runUnprivileged(const std::vector<std::string> &arguments) {
  if (!runningAsRoot()) {
    return runProgram(arguments);
  }
  std::vector<std::string> wrapped = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups"};
  wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
  return runProgram(wrapped);
}

bool processEndsWithin(int processId, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (PlatformProcess::exists(processId)) {
    // Checked after the look at the process, so even a zero bound gets one look.
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace kestro::testing
