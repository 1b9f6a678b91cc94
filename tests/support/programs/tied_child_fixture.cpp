// Starts a child tied to this process, from a thread that ends right after, and shows that the
// child outlived that thread: once the thread is gone (its entry left /proc/self/task), a line
// written to the child comes back. Then prints the child's id and its echoed line, and waits
// until it is killed. The child echoes one line and then sleeps for 10 minutes, whatever
// becomes of its input: it ends early only by a signal.
//
//   tied_child_fixture SIGNAL   (the signal number the child gets when this process dies)
//
// Exit 2 when the child does not echo (it ended with the thread), 3 on a start failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/ProcessSpawn.hpp"
#include "platform/TiedChild.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    return 64;
  }
  const int signal = std::atoi(argv[1]);
  kestro::SpawnedProcess child;
  pid_t threadId = 0;
  bool started = false;
  std::thread starter([&] {
    threadId = static_cast<pid_t>(::syscall(SYS_gettid));
    try {
      kestro::SpawnOptions options;
      options.arguments = {"/bin/sh", "-c",
                           "IFS= read -r line; printf '%s\\n' \"$line\"; exec sleep 600"};
      options.standardError = kestro::SpawnOptions::Stream::null;
      child = kestro::System::spawnProcessTiedToThisProcess(options, signal);
      started = true;
    } catch (const std::exception &error) {
      std::fprintf(stderr, "%s\n", error.what());
    }
  });
  starter.join();
  if (!started) {
    return 3;
  }
  // The kernel has done with the thread's end once its entry is gone.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(threadId);
  while (std::filesystem::exists(task)) {
    std::this_thread::yield();
  }
  const std::string line = "still here\n";
  if (::write(child.standardInput.get(), line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    return 2;
  }
  std::string echoed;
  char byte = 0;
  while (echoed.size() < line.size() && ::read(child.standardOutput.get(), &byte, 1) == 1) {
    echoed += byte;
  }
  if (echoed != line) {
    return 2;
  }
  std::printf("%d %s", child.processId, echoed.c_str());
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
