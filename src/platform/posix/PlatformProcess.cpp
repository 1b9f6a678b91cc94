#include "platform/PlatformProcess.hpp"

#include <csignal>
#include <unistd.h>

#include "platform/SystemSupport.hpp"

namespace kestro::PlatformProcess {

int currentPID() { return static_cast<int>(::getpid()); }

int parentPID() { return static_cast<int>(::getppid()); }

bool exists(int processID) { return System::processExists(processID); }

void interrupt(int processID) {
  if (processID > 0) {
    System::terminateProcessTree(processID, SIGINT);
  }
}

} // namespace kestro::PlatformProcess
