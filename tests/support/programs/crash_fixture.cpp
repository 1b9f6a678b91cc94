// A program that dies on purpose after installing the crash reporter: "trap" (an illegal
// instruction), "trap-thread" (the same on another thread), "overflow" (endless recursion) or
// "segv" (a null write, which gets no report).

#include <cstring>
#include <thread>

#include "platform/DaemonSupport.hpp"

namespace {

// Never set: a way out the compiler cannot rule out, so it neither warns of the endless
// recursion nor turns it into a loop.
volatile bool stopRecursing = false;

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (stopRecursing) {
    return pad[0];
  }
  return recurse(depth + 1) + pad[0];
}

} // namespace

int main(int argc, char **argv) {
  kestro::System::installCrashReporter();
  kestro::System::installCrashReporter();
  const char *mode = argc > 1 ? argv[1] : "trap";
  if (std::strcmp(mode, "trap") == 0) {
    __builtin_trap();
  }
  if (std::strcmp(mode, "trap-thread") == 0) {
    std::thread([] { __builtin_trap(); }).join();
  }
  if (std::strcmp(mode, "overflow") == 0) {
    return recurse(0);
  }
  if (std::strcmp(mode, "segv") == 0) {
    *static_cast<volatile int *>(nullptr) = 1;
  }
  return 0;
}
