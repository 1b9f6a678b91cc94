/*
 * Thin process helpers over getpid, getppid and the System functions; an interrupt is a SIGINT to
 * the process tree, sent only for a positive id.
 */
#include "platform/PlatformProcess.hpp"

#include <csignal>
#include <unistd.h>

#include "platform/SystemSupport.hpp"

namespace kestro::PlatformProcess {

int currentPID() { return static_cast<int>(::getpid()); }

int parentPID() { return static_cast<int>(::getppid()); }

bool exists(int processId) { return System::processExists(processId); }

void interrupt(int processId) {
  if (processId > 0) {
    System::terminateProcessTree(processId, SIGINT);
  }
}

} // namespace kestro::PlatformProcess
