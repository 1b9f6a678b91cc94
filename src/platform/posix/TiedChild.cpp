#include "platform/TiedChild.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <linux/close_range.h>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/DaemonSupport.hpp"
#include "platform/LogFile.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/posix/ProcessTable.hpp"
#include "platform/posix/SpawnSupport.hpp"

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
  ExecBlocks blocks(options);
  char *const *argv = blocks.argv();
  char **childEnvironment = blocks.environment();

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
    ::execve(argv[0], argv, childEnvironment);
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

// The thread every tied child is forked from. It is never ended (nor destroyed) before this
// process ends, so the kernel's "parent died" signal comes only with the process. It runs with
// every signal blocked, so that none meant for the process is taken by it.
class ForkingThread {
public:
  static ForkingThread &instance() {
    static std::mutex made;
    static ForkingThread *thread = nullptr;
    const std::lock_guard lock(made);
    // A copy of this process made by fork has the object but not its thread: it makes its own
    // (the old object is left as it is, its lock may be held by a thread that is not there).
    if (thread == nullptr || thread->owner_ != ::getpid()) {
      thread = new ForkingThread();
    }
    return *thread;
  }

  // Runs `job` on the thread and waits for it; its exception comes back here.
  void run(const std::function<void()> &job) {
    Job entry{&job};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&entry);
    changed_.notify_all();
    changed_.wait(lock, [&] { return entry.done; });
    if (entry.failure) {
      std::rethrow_exception(entry.failure);
    }
  }

private:
  struct Job {
    const std::function<void()> *work;
    bool done = false;
    std::exception_ptr failure{};
  };

  ForkingThread() : owner_(::getpid()) {
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      Job *job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      try {
        (*job->work)();
      } catch (...) {
        job->failure = std::current_exception();
      }
      lock.lock();
      job->done = true;
      changed_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job *> jobs_;
};

} // namespace

SpawnedProcess spawnProcessTiedToThisProcess(const SpawnOptions &options, int deathSignal) {
  if (options.arguments.empty() || options.arguments.front().empty()) {
    throw Failure("posix_spawn", EINVAL);
  }
  ignoreBrokenPipeSignal();
  keepChildStatuses();
  // Everything the child needs is prepared here: after the fork only async-signal-safe calls.
  const std::string program = programPath(options);
  ExecBlocks blocks(options);
  char *const *argv = blocks.argv();
  char **childEnvironment = blocks.environment();
  const std::string folder = options.workingDirectory ? options.workingDirectory->string() : "";

  SpawnedProcess spawned;
  // What each standard stream of the child becomes; none leaves it inherited.
  FileDescriptor childEnds[3];
  pipeStandardStreams(options, spawned, childEnds);
  for (int stream = 0; stream < 3; ++stream) {
    if (streamChoice(options, stream) == SpawnOptions::Stream::null) {
      childEnds[stream].reset(::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!childEnds[stream]) {
        throw Failure("open", errno);
      }
      childEnds[stream] = movedAboveStandardStreams(std::move(childEnds[stream]));
    }
  }
  if (options.outputFile) {
    FileDescriptor log = movedAboveStandardStreams(openLogFile(*options.outputFile));
    childEnds[2].reset(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
    if (!childEnds[2]) {
      throw Failure("open", errno);
    }
    childEnds[1] = std::move(log);
  }
  int targets[3] = {childEnds[0].get(), childEnds[1].get(), childEnds[2].get()};
  // The errno of the step that failed in the child comes back through this pipe; a successful
  // exec closes it empty.
  auto [reportRead, reportWrite] = highPipe();
  rlimit files{};
  const int highest = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536))
                          : 65536;
  const int report = reportWrite.get();

  pid_t pid = -1;
  int forkError = 0;
  ForkingThread::instance().run([&] {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
      forkError = errno;
      return;
    }
    if (pid != 0) {
      return;
    }
    auto fail = [report](int code) {
      [[maybe_unused]] auto written = ::write(report, &code, sizeof code);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0) {
      fail(errno);
    }
    // This process may have died before the request took effect; then no signal would come.
    if (::getppid() != parent) {
      ::_exit(1);
    }
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) {
        ::sigaction(signal, &defaults, nullptr);
      }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int stream = 0; stream < 3; ++stream) {
      if (targets[stream] >= 0 && ::dup2(targets[stream], stream) < 0) {
        fail(errno);
      }
    }
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      fail(errno);
    }
    // Nothing but the three standard streams reaches the program, whoever forgot close-on-exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int descriptor = 3; descriptor < highest; ++descriptor) {
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
      }
    }
    ::execve(program.c_str(), argv, childEnvironment);
    fail(errno);
  });
  if (pid < 0) {
    throw Failure("fork", forkError);
  }
  reportWrite.reset();
  for (auto &end : childEnds) {
    end.reset();
  }
  int code = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    collectExitStatus(pid, true);
    throw Failure("posix_spawn", code);
  }
  spawned.processId = static_cast<int>(pid);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int failure = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    collectExitStatus(spawned.processId, true);
    throw Failure("pidfd_open", failure);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  spawned.pidfd.reset(pidfd);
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
