// Stands in for the console program beside kestrow in the windowless entry's tests. Appends one
// line to the file named by RECORD_FILE: its arguments joined by blanks. Exits with RECORD_EXIT
// (0 when unset). With RECORD_LINGER set it instead starts a child in a session of its own (a
// leftover that escapes its process group), appends "pids <own> <child>" and waits to be
// signalled.
#include <cstdio>
#include <cstdlib>
#include <string>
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
