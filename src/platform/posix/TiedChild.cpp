#include "platform/TiedChild.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/DaemonSupport.hpp"
#include "platform/LogFile.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/posix/ProcessTable.hpp"

extern char **environ;

namespace kestro::System {

void becomeChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

// Holds the termination signals back while it lives; they arrive when it ends.
class HeldSignals {
public:
  explicit HeldSignals(bool hold) : hold_(hold) {
    if (hold_) {
      sigset_t signals;
      ::sigemptyset(&signals);
      for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        ::sigaddset(&signals, signal);
      }
      ::pthread_sigmask(SIG_BLOCK, &signals, &previous_);
    }
  }
  ~HeldSignals() {
    if (hold_) {
      ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

private:
  bool hold_;
  sigset_t previous_{};
};

} // namespace

SpawnedProcess spawnTiedProcess(const SpawnOptions &options, bool forwardSignals) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> environmentTexts;
  if (options.environment) {
    for (const auto &[name, value] : *options.environment) {
      environmentTexts.push_back(name + "=" + value);
    }
  }
  std::vector<char *> argv;
  for (const auto &argument : options.arguments) {
    argv.push_back(const_cast<char *>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &text : environmentTexts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  char **childEnvironment = options.environment ? envp.data() : environ;

  FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input) {
    throw Failure("open", errno);
  }
  FileDescriptor output;
  if (options.outputFile) {
    output = openLogFile(*options.outputFile);
  }
  // The exec's errno comes back through this pipe; a successful exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw Failure("pipe", errno);
  }
  FileDescriptor reportRead(report[0]), reportWrite(report[1]);

  const HeldSignals held(forwardSignals);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw Failure("fork", errno);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the request took effect; then no signal would come.
    if (::getppid() != parent) {
      ::_exit(1);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signal : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGCHLD}) {
      ::signal(signal, SIG_DFL);
    }
    ::dup2(input.get(), 0);
    if (output) {
      ::dup2(output.get(), 1);
      ::dup2(output.get(), 2);
    }
    ::execve(argv[0], argv.data(), childEnvironment);
    const int code = errno;
    [[maybe_unused]] auto written = ::write(reportWrite.get(), &code, sizeof code);
    ::_exit(127);
  }
  reportWrite.reset();
  int code = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw Failure("exec", code);
  }
  if (forwardSignals) {
    forwardTerminationSignals(pid);
  }
  SpawnedProcess spawned;
  spawned.processId = pid;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    spawned.pidfd.reset(pidfd);
  }
  return spawned;
}

namespace {

// Reaps every ended child without waiting; false when this process has no child left.
bool reapEnded() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      continue;
    }
    if (pid < 0 && errno == EINTR) {
      continue;
    }
    return !(pid < 0 && errno == ECHILD);
  }
}

void signalLeftovers(int groupId, int signal) {
  if (groupId > 1 && groupId != ::getpgrp()) {
    ::kill(-groupId, signal);
  }
  const pid_t self = ::getpid();
  for (const auto &entry : ProcessTable::snapshot()) {
    if (entry.parentId == self && entry.state != 'Z') {
      ::kill(entry.processId, signal);
    }
  }
}

} // namespace

std::optional<ExitStatus> waitReapingOthers(int processId) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) {
      continue;
    }
    if (ended < 0) {
      return std::nullopt;
    }
    if (ended == processId) {
      if (WIFSIGNALED(status)) {
        return ExitStatus{ExitStatus::Kind::signaled, WTERMSIG(status)};
      }
      return ExitStatus{ExitStatus::Kind::exited, WEXITSTATUS(status)};
    }
  }
}

void endLeftoverChildren(int groupId, std::chrono::milliseconds grace) {
  signalLeftovers(groupId, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (reapEnded()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      signalLeftovers(groupId, SIGKILL);
    } else {
      // Orphans adopted meanwhile get their SIGTERM too.
      signalLeftovers(groupId, SIGTERM);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace kestro::System
