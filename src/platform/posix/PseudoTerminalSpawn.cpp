#include "platform/PseudoTerminalSpawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/posix/ProcessTable.hpp"

namespace kestro::System {

namespace {

// What the child reports through the error pipe when it cannot exec: the step and its errno.
enum ChildStep : int {
  stepSetsid = 1,
  stepControllingTerminal,
  stepStreams,
  stepChdir,
  stepExecve
};

struct ChildFailure {
  int step;
  int code;
};

const char *childStepCall(int step) {
  switch (step) {
  case stepSetsid:
    return "setsid";
  case stepControllingTerminal:
  case stepStreams:
    return "ioctl";
  case stepChdir:
    return "chdir";
  default:
    return "execve";
  }
}

std::uint16_t capped(std::uint16_t value) { return std::min(value, maxTerminalDimension); }

// Blocks every signal in the calling thread while it lives, so that the child starts with no
// handler of this process running before it has reset them.
class AllSignalsBlocked {
public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked &) = delete;
  AllSignalsBlocked &operator=(const AllSignalsBlocked &) = delete;

private:
  sigset_t previous_;
};

// Writes the failure to the pipe and ends the child. Async-signal-safe.
[[noreturn]] void failInChild(int errorPipe, int step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(errorPipe, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from `from` up to and including `to` (-1: all above `from`);
// `highest` bounds the one-by-one fallback for kernels without close_range. Async-signal-safe.
void closeRange(int from, int to, int highest) {
  if (to >= 0 && from > to) {
    return;
  }
  unsigned last = to < 0 ? ~0U : static_cast<unsigned>(to);
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), last, 0) == 0) {
    return;
  }
  for (int fd = from; fd <= (to < 0 ? highest : to); ++fd) {
    ::close(fd);
  }
}

// The child between fork and exec: async-signal-safe calls only, on data prepared before the
// fork.
[[noreturn]] void runChild(int slave, int errorPipe, int highestDescriptor, const char *executable,
                           char *const *argv, char *const *envp, const char *directory) {
  // Every signal back to its default (this process ignores SIGPIPE, for one), then an empty
  // mask.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      ::sigaction(signal, &defaults, nullptr);
    }
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (::setsid() < 0) {
    failInChild(errorPipe, stepSetsid);
  }
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) {
    failInChild(errorPipe, stepControllingTerminal);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(slave, stream) < 0) {
      failInChild(errorPipe, stepStreams);
    }
  }
  // Nothing but the terminal reaches the program; the error pipe closes itself on exec.
  closeRange(3, errorPipe - 1, highestDescriptor);
  closeRange(errorPipe + 1, -1, highestDescriptor);
  if (::chdir(directory) < 0) {
    failInChild(errorPipe, stepChdir);
  }
  ::execve(executable, argv, envp);
  failInChild(errorPipe, stepExecve);
}

int highestDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= 1 << 20) {
    return static_cast<int>(limit.rlim_cur) - 1;
  }
  return 65535;
}

// A close-on-exec descriptor that is not 0, 1 or 2, so that the child's dup2 calls onto the
// standard streams never overwrite it.
FileDescriptor aboveStandardStreams(int fd, const char *call) {
  FileDescriptor owned(fd);
  if (owned.get() <= 2) {
    int moved = ::fcntl(owned.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      throw Failure(call, errno);
    }
    owned.reset(moved);
  }
  return owned;
}

} // namespace

SpawnedPseudoTerminal spawnInPseudoTerminal(const PseudoTerminalSpawnOptions &options) {
  // Everything the child uses, prepared before the fork.
  std::vector<std::string> arguments = options.arguments;
  if (arguments.empty()) {
    arguments.push_back(options.executable);
  }
  std::vector<char *> argv;
  for (auto &argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto &[name, value] : options.environment) {
    entries.push_back(name + "=" + value);
  }
  std::vector<char *> envp;
  for (auto &entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const int highestDescriptor = highestDescriptorLimit();

  int masterFD = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (masterFD < 0) {
    throw Failure("posix_openpt", errno);
  }
  FileDescriptor master = aboveStandardStreams(masterFD, "posix_openpt");
  if (::grantpt(master.get()) != 0) {
    throw Failure("grantpt", errno);
  }
  if (::unlockpt(master.get()) != 0) {
    throw Failure("unlockpt", errno);
  }
  char slaveName[128];
  if (int result = ::ptsname_r(master.get(), slaveName, sizeof slaveName); result != 0) {
    throw Failure("ptsname_r", result);
  }
  int slaveFD = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveFD < 0) {
    throw Failure("open", errno);
  }
  FileDescriptor slave = aboveStandardStreams(slaveFD, "open");

  // The kernel's default modes, plus IUTF8 so that erasing a multi-byte character removes all of
  // its bytes (the program's environment is UTF-8).
  struct termios modes {};
  if (::tcgetattr(slave.get(), &modes) != 0) {
    throw Failure("tcgetattr", errno);
  }
  modes.c_iflag |= IUTF8;
  if (::tcsetattr(slave.get(), TCSANOW, &modes) != 0) {
    throw Failure("tcsetattr", errno);
  }
  if (!setTerminalSize(master.get(), options.columns, options.rows)) {
    throw Failure("ioctl", errno);
  }

  int errorEnds[2];
  if (::pipe2(errorEnds, O_CLOEXEC) != 0) {
    throw Failure("pipe", errno);
  }
  FileDescriptor errorRead = aboveStandardStreams(errorEnds[0], "pipe");
  FileDescriptor errorWrite = aboveStandardStreams(errorEnds[1], "pipe");

  ignoreBrokenPipeSignal();
  pid_t pid;
  {
    AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      runChild(slave.get(), errorWrite.get(), highestDescriptor, options.executable.c_str(),
               argv.data(), envp.data(), options.directory.c_str());
    }
  }
  if (pid < 0) {
    throw Failure("fork", errno);
  }
  // The child holds the slave now; this process must not, or the end of output never comes.
  slave.reset();
  errorWrite.reset();

  SpawnedPseudoTerminal spawned;
  spawned.processId = static_cast<int>(pid);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int pidfdError = pidfd < 0 ? errno : 0;

  // The error pipe closes on a successful exec; a failure arrives as one record before that.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(errorRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got > 0 || pidfd < 0) {
    if (pidfd >= 0) {
      ::close(pidfd);
    }
    ::kill(pid, SIGKILL);
    collectExitStatus(spawned.processId, true);
    if (got > 0) {
      throw Failure(childStepCall(failure.step), failure.code);
    }
    throw Failure("pidfd_open", pidfdError);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  spawned.pidfd.reset(pidfd);
  spawned.master = std::move(master);
  return spawned;
}

bool pseudoTerminalsAvailable() {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

bool setTerminalSize(int fd, std::uint16_t columns, std::uint16_t rows) {
  struct winsize size {};
  size.ws_col = capped(columns);
  size.ws_row = capped(rows);
  return ::ioctl(fd, TIOCSWINSZ, &size) == 0;
}

std::pair<std::uint16_t, std::uint16_t> terminalSize(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return {0, 0};
  }
  return {size.ws_col, size.ws_row};
}

std::size_t readableBytes(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) {
    return 0;
  }
  return static_cast<std::size_t>(count);
}

std::vector<int> sessionProcessGroups(int sessionId) {
  std::vector<int> groups;
  if (sessionId <= 1) {
    return groups;
  }
  for (const auto &entry : ProcessTable::snapshot()) {
    if (entry.sessionId == sessionId && entry.state != 'Z' && entry.state != 'X') {
      groups.push_back(entry.groupId);
    }
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

} // namespace kestro::System
