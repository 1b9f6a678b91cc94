/*
 * Low-level support for a long-running process: a lock file that also carries text, passing
 * termination signals on to another process, and a crash report on standard error. The lock
 * functions share nothing but the descriptor that openLockFile returns. The crash reporter is set
 * up once; its handler composes the report in fixed memory, writes it and then restores the
 * signal's default action. describeCodeAddress formats an address the same way the report does.
 */
#include "platform/DaemonSupport.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/Hex.hpp"

namespace kestro::System {

// Failure is told through `error` (0 on success) rather than thrown, and the returned descriptor
// then holds -1. Only the writing form creates the file.
FileDescriptor openLockFile(const std::filesystem::path &path, bool write, int &error) {
  const int flags = write ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
  const int fd = ::open(path.c_str(), flags, 0600);
  error = fd < 0 ? errno : 0;
  return FileDescriptor(fd);
}

// False covers both a lock held elsewhere and any other error. The lock belongs to the open file,
// so duplicates of the descriptor and forked children share it.
bool tryLockExclusive(int fd) {
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

void unlockFile(int fd) { ::flock(fd, LOCK_UN); }

// Reads at offset 0 without moving the file position. A file shorter than `length` gives a shorter
// text, an empty one an empty text; absent means that the read failed.
std::optional<std::string> readFileStart(int fd, std::size_t length) {
  std::string bytes(length, '\0');
  const ssize_t got = ::pread(fd, bytes.data(), length, 0);
  if (got < 0) {
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

// Rewrites the file in place instead of renaming a new one over it, so a flock held on this
// descriptor still applies to the file at that path. Errors end it silently, leaving what was
// written so far.
void replaceFileText(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) {
    return;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

void writeStandardError(std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

std::vector<int> terminationSignals() { return {SIGTERM, SIGHUP}; }

int interruptSignal() { return SIGINT; }

void ignoreInterrupt() { ::signal(SIGINT, SIG_IGN); }

namespace {

// Atomic because the signal handler reads it; 0 means there is no process to forward to.
std::atomic<int> forwardedTo{0};

void forwardSignal(int signal) {
  const int process = forwardedTo.load();
  // kill treats 0 as the caller's own process group and negative numbers as other groups, so
  // neither may get through.
  if (process > 0) {
    ::kill(process, signal);
  }
}

} // namespace

void forwardTerminationSignals(int processId) {
  // Stored before the handlers are set, so the first signal they catch already finds its target.
  forwardedTo = processId;
  ::signal(SIGTERM, forwardSignal);
  ::signal(SIGHUP, forwardSignal);
  ::signal(SIGINT, SIG_IGN);
}

namespace {

std::atomic<bool> installed{false};
// Caps the frames printed, the faulting one included. The handler collects 8 more than this to
// make up for its own frames, which it skips.
constexpr int maxFrames = 40;
// A fault this close to the interrupted stack pointer is taken for a stack overflow.
constexpr std::uintptr_t stackOverflowReach = 64 * 1024;

// Fixed-size text built without allocating, for use inside the signal handler.
struct ReportBuffer {
  char data[8192];
  std::size_t length = 0;

  // Text that no longer fits is cut, so `length` never passes the end of `data` and a long report
  // just loses its tail.
  void add(std::string_view text) {
    const std::size_t n = std::min(text.size(), sizeof(data) - length);
    std::memcpy(data + length, text.data(), n);
    length += n;
  }
  // Digits come out lowest first and are added in reverse: 0x25 is stored as '5', '2' and added as
  // "25". The do loop makes zero print as "0".
  void addHex(std::uintptr_t value) {
    char digits[2 * sizeof(value)];
    int count = 0;
    do {
      digits[count++] = hexDigit(static_cast<unsigned>(value & 0xf));
      value >>= 4;
    } while (value != 0);
    while (count > 0) {
      add(std::string_view(&digits[--count], 1));
    }
  }
  // For values from 0 up; a negative remainder would not give a digit.
  void addDecimal(int value) {
    char digits[12];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) {
      add(std::string_view(&digits[--count], 1));
    }
  }
  // Prints the module's file name and the offset from its load address, which stays the same
  // wherever the module is loaded: 0x7f0000401234 in a module loaded at 0x7f0000400000 ends in
  // "+0x1234". An address in no known module is printed whole.
  void addAddress(std::uintptr_t address) {
    if (address == 0) {
      add("?");
      return;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(address), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fbase != nullptr) {
      const char *name = std::strrchr(info.dli_fname, '/');
      add(name != nullptr ? name + 1 : info.dli_fname);
      add("+0x");
      addHex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
      return;
    }
    add("0x");
    addHex(address);
  }
};

// Gives 0 on other processors, which the report shows as "?".
std::uintptr_t instructionPointer(const void *context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(
      static_cast<const ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<const ucontext_t *>(context)->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

std::uintptr_t stackPointer(const void *context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(
      static_cast<const ucontext_t *>(context)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<const ucontext_t *>(context)->uc_mcontext.sp);
#else
  (void)context;
  return 0;
#endif
}

// Reports SIGILL, and SIGSEGV only when it looks like a stack overflow; for other faults `code`
// stays 0 and nothing is written.
void crashHandler(int signal, siginfo_t *info, void *context) {
  const int savedErrno = errno;
  std::uint32_t code = 0;
  if (signal == SIGILL) {
    code = 0xc000001d;
  } else if (signal == SIGSEGV && info != nullptr && context != nullptr) {
    const auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t sp = stackPointer(context);
    // The fault may lie on either side of the stack pointer, and unsigned subtraction must not
    // wrap. With the pointer at 0x7ffc00010000, a fault at 0x7ffc0000fff8 is 8 bytes away and
    // counts as an overflow; a null pointer access is far outside the reach.
    const std::uintptr_t distance = fault > sp ? fault - sp : sp - fault;
    if (sp != 0 && distance < stackOverflowReach) {
      code = 0xc00000fd;
    }
  }
  if (code != 0) {
    // Static to keep its 8 KiB off the small alternate stack.
    static ReportBuffer report;
    report.length = 0;
    const std::uintptr_t faulting = context != nullptr ? instructionPointer(context) : 0;
    report.add("kestro: 崩溃 0x");
    report.addHex(code);
    report.add(" @ ");
    report.addAddress(faulting);
    report.add("\n");

    // Frame 0 is the faulting instruction; the rest are the frames the unwinder finds above the
    // signal frame (the handler's own frames are skipped up to the faulting one).
    void *frames[maxFrames + 8];
    // After a stack overflow the stack is not unwound, so the report ends with frame 0.
    const int found = code == 0xc00000fd ? 0 : ::backtrace(frames, maxFrames + 8);
    // If the faulting address is not among the frames found, the loop below prints none of them.
    // If it is at index 2, printing goes on from index 3.
    int start = found;
    for (int i = 0; i < found; ++i) {
      if (reinterpret_cast<std::uintptr_t>(frames[i]) == faulting) {
        start = i + 1;
        break;
      }
    }
    int index = 0;
    auto addFrame = [&](std::uintptr_t address) {
      report.add("  #");
      report.addDecimal(index++);
      report.add(" ");
      report.addAddress(address);
      report.add("\n");
    };
    if (faulting != 0) {
      addFrame(faulting);
    }
    for (int i = start; i < found && index < maxFrames; ++i) {
      addFrame(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    std::size_t written = 0;
    while (written < report.length) {
      const ssize_t n = ::write(STDERR_FILENO, report.data + written, report.length - written);
      if (n <= 0) {
        break;
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // The fault happens again with the default action, which ends the process as it would have.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  errno = savedErrno;
}

} // namespace

void installCrashReporter() {
  // The exchange lets exactly one caller through, even when several threads call at once.
  if (installed.exchange(true)) {
    return;
  }
  // The unwinder loads its library on first use; do that now, not inside the handler.
  void *warmUp[1];
  ::backtrace(warmUp, 1);

  // A stack overflow leaves no stack to run the handler on: it gets one of its own.
  static char alternateStack[64 * 1024];
  stack_t stack{};
  // Static memory, as the kernel keeps using it after this function returns. sigaltstack registers
  // it for the calling thread alone.
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof(alternateStack);
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = crashHandler;
  // SA_ONSTACK moves the handler to the alternate stack; SA_SIGINFO passes it the fault address
  // and the registers it reads.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGILL, &action, nullptr);
  ::sigaction(SIGSEGV, &action, nullptr);
}

bool crashReporterInstalled() { return installed.load(); }

std::string describeCodeAddress(std::uintptr_t address) {
  ReportBuffer buffer;
  buffer.addAddress(address);
  return std::string(buffer.data, buffer.length);
}

} // namespace kestro::System
