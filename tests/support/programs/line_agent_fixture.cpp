// A line-oriented child for the agent-process tests.
//   stderr <text>          write the text to standard error ("\n" and "\e" decoded), exit 0
//   stderr-run <bytes>     write that many letters a…z, a…, without a line break, exit 0
//   exit <code>            end at once with that code
//   echo                   copy standard input to standard output until it closes
//   burst <lines> [keep]   write 80-byte "line <i>" lines to standard output (in a pipe large enough
//                          to hold them all) and end at once; with keep,
//                          first leave a grandchild that holds the output pipe open (it ends
//                          by itself after a minute, or when its group is terminated)
//   show <name>            print the working folder and the variable's value (or "<unset>")
//   flood                  write 64 KiB blocks of "x" to standard output until that fails (or a
//                          minute has passed)
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    return 64;
  }
  std::string mode = argv[1];
  if (mode == "stderr" && argc > 2) {
    std::string text;
    for (const char *c = argv[2]; *c != '\0'; ++c) {
      if (c[0] == '\\' && (c[1] == 'n' || c[1] == 'e')) {
        text += c[1] == 'n' ? '\n' : '\x1b';
        ++c;
      } else {
        text += *c;
      }
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
  }
  if (mode == "stderr-run" && argc > 2) {
    long count = std::atol(argv[2]);
    std::string text;
    for (long i = 0; i < count; ++i) {
      text += static_cast<char>('a' + i % 26);
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
  }
  if (mode == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  }
  if (mode == "echo") {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(0, buffer, sizeof buffer)) > 0) {
      if (::write(1, buffer, static_cast<std::size_t>(got)) != got) {
        return 3;
      }
    }
    return 0;
  }
  if (mode == "burst" && argc > 2) {
    if (argc > 3 && std::strcmp(argv[3], "keep") == 0 && ::fork() == 0) {
      ::alarm(60);
      while (true) {
        ::pause();
      }
    }
    // A pipe large enough for the whole burst: the child never waits for its reader, so its
    // end races the reading of its last lines.
    long count = std::atol(argv[2]);
    if (::fcntl(1, F_SETPIPE_SZ, 1 << 20) < count * 80) {
      return 70; // never block the reader's test on a pipe too small
    }
    for (long i = 1; i <= count; ++i) {
      std::printf("line %-74ld\n", i);
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (mode == "flood") {
    ::alarm(60);
    static const std::string block(64 * 1024, 'x');
    while (::write(1, block.data(), block.size()) > 0) {
    }
    return 0;
  }
  if (mode == "show" && argc > 2) {
    char folder[4096];
    const char *value = std::getenv(argv[2]);
    std::printf("%s\n%s\n", ::getcwd(folder, sizeof folder), value ? value : "<unset>");
    return 0;
  }
  return 64;
}
