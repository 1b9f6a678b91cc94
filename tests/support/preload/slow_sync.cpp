// Preloaded into a program (LD_PRELOAD), makes every fsync and fdatasync wait
// KESTRO_TEST_SYNC_DELAY_MS milliseconds before it syncs: a slow disk, on which a test can kill
// the program inside its syncs. The first delayed sync of each process appends "<pid>\n" to the
// file KESTRO_TEST_SYNC_NOTE names, so that the test can tell the delay reached the program.
//
// Built without sanitizers and with the C library alone: it is loaded into every program the
// preloaded one runs.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

void note() {
  static pid_t noted = 0;
  const pid_t self = ::getpid();
  const char *file = std::getenv("KESTRO_TEST_SYNC_NOTE");
  if (noted == self || file == nullptr) {
    return;
  }
  noted = self;
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  char line[32];
  const int length = std::snprintf(line, sizeof(line), "%d\n", static_cast<int>(self));
  if (length > 0 && ::write(fd, line, static_cast<std::size_t>(length)) < 0) {
    // Nothing to do: the note is a hint for the test.
  }
  ::close(fd);
}

void slowDown() {
  const char *text = std::getenv("KESTRO_TEST_SYNC_DELAY_MS");
  const long delay = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  if (delay <= 0) {
    return;
  }
  note();
  timespec rest{delay / 1000, (delay % 1000) * 1000000};
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

using Sync = int (*)(int);

Sync next(const char *name) { return reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" int fsync(int fd) {
  static const Sync real = next("fsync");
  slowDown();
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const Sync real = next("fdatasync");
  slowDown();
  return real(fd);
}
