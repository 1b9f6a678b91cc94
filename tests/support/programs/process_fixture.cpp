// A child process with scripted behaviour, for the process tests.
//   exit <code>            end at once with that code
//   echo                   copy standard input to standard output until it closes
//   env <name>             print the variable's value, or "<unset>"
//   cwd                    print the working folder
//   stderr <bytes>         write that many "x" and then "END" to standard error, then exit 0
//   hang [ignore-term]     print "ready" and wait for a signal
//   tree [ignore-term|escape]
//                          start a grandchild, print "<child> <grandchild>", and wait; with
//                          escape the grandchild moves to a session (and group) of its own
//   orphan                 start a grandchild, print its id, and end at once
//   holder                 start a grandchild that keeps standard output open, print its id, and
//                          end at once
//   signals                print "pipe=<handler> mask=<empty|blocked>"
//   fds                    print the open descriptor numbers
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

void waitForever(bool ignoreTerm) {
  if (ignoreTerm) {
    std::signal(SIGTERM, SIG_IGN);
  }
  while (true) {
    ::pause();
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return 64;
  }
  std::string mode = argv[1];
  bool ignoreTerm = argc > 2 && std::strcmp(argv[2], "ignore-term") == 0;
  bool escape = argc > 2 && std::strcmp(argv[2], "escape") == 0;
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
  if (mode == "env" && argc > 2) {
    const char *value = std::getenv(argv[2]);
    std::printf("%s\n", value ? value : "<unset>");
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    std::printf("%s\n", ::getcwd(buffer, sizeof buffer));
    return 0;
  }
  if (mode == "stderr" && argc > 2) {
    std::string text(static_cast<std::size_t>(std::atol(argv[2])), 'x');
    text += "END";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
  }
  if (mode == "hang") {
    std::printf("ready\n");
    std::fflush(stdout);
    waitForever(ignoreTerm);
  }
  if (mode == "tree" || mode == "orphan") {
    if (ignoreTerm) {
      std::signal(SIGTERM, SIG_IGN);
    }
    int ready[2];
    if (::pipe(ready) != 0) {
      return 70;
    }
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The grandchild keeps no pipe of its parent open, as a daemonising helper would not.
      ::close(0);
      ::close(1);
      ::close(2);
      if (escape) {
        ::setsid();
      }
      ::close(ready[0]);
      (void)::write(ready[1], "r", 1);
      ::close(ready[1]);
      waitForever(ignoreTerm);
    }
    ::close(ready[1]);
    char byte;
    (void)::read(ready[0], &byte, 1);
    ::close(ready[0]);
    if (mode == "orphan") {
      std::printf("%d\n", grandchild);
      return 0;
    }
    std::printf("%d %d\n", static_cast<int>(::getpid()), static_cast<int>(grandchild));
    std::fflush(stdout);
    waitForever(ignoreTerm);
  }
  if (mode == "holder") {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      waitForever(false);
    }
    std::printf("%d\n", static_cast<int>(grandchild));
    return 0;
  }
  if (mode == "signals") {
    struct sigaction action {};
    ::sigaction(SIGPIPE, nullptr, &action);
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool blocked = false;
    for (int s = 1; s < 32; ++s) {
      blocked = blocked || ::sigismember(&mask, s) == 1;
    }
    std::printf("pipe=%s mask=%s\n", action.sa_handler == SIG_IGN ? "ignored" : "default",
                blocked ? "blocked" : "empty");
    return 0;
  }
  if (mode == "fds") {
    DIR *dir = ::opendir("/proc/self/fd");
    int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
        std::printf("%s ", entry->d_name);
      }
    }
    std::printf("\n");
    ::closedir(dir);
    return 0;
  }
  return 64;
}
