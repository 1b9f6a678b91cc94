// Stands in for the console program beside kestrow in the windowless entry's tests. Appends one
// line to the file named by RECORD_FILE: its arguments joined by blanks. Exits with RECORD_EXIT
// (0 when unset). With RECORD_LINGER set it instead starts a child in a session of its own (a
// leftover that escapes its process group), appends "pids <own> <child>" and waits to be
// signalled. With RECORD_ORPHAN set it leaves an orphan that ends at once (a grandchild whose
// parent is gone), appends "orphan <pid>" and waits to be signalled.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const char *recordFile = std::getenv("RECORD_FILE");
  std::FILE *record = recordFile ? std::fopen(recordFile, "a") : nullptr;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  if (record) {
    std::fprintf(record, "%s\n", line.c_str());
    std::fflush(record);
  }
  if (std::getenv("RECORD_ORPHAN")) {
    int ends[2];
    if (::pipe(ends) != 0) {
      return 1;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t parent = ::getpid();
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        // Ends only once its parent is gone, so that it is an orphan when it ends.
        while (::getppid() == parent) {
          ::usleep(1000);
        }
        ::_exit(0);
      }
      [[maybe_unused]] auto wrote = ::write(ends[1], &grandchild, sizeof grandchild);
      ::_exit(0);
    }
    pid_t orphan = 0;
    [[maybe_unused]] auto got = ::read(ends[0], &orphan, sizeof orphan);
    ::waitpid(middle, nullptr, 0);
    if (record) {
      std::fprintf(record, "orphan %d\n", static_cast<int>(orphan));
      std::fclose(record);
    }
    for (;;) {
      ::pause();
    }
  }
  if (std::getenv("RECORD_LINGER")) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      for (;;) {
        ::pause();
      }
    }
    if (record) {
      std::fprintf(record, "pids %d %d\n", static_cast<int>(::getpid()), static_cast<int>(child));
      std::fclose(record);
    }
    for (;;) {
      ::pause();
    }
  }
  if (record) {
    std::fclose(record);
  }
  const char *code = std::getenv("RECORD_EXIT");
  return code ? std::atoi(code) : 0;
}
