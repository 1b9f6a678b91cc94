#include "agent_core/workspace/terminals/TerminalShell.hpp"
#include "host_kit/cli/HostCLI.hpp"
#include "platform/MemoryTuning.hpp"

int main(int argc, char **argv) {
  // The hidden terminal sub-command ends the process before any other start-up work.
  kestro::PTYTrampoline::runIfRequested(argc, argv);
  // The daemon runs for days: its heap keeps room for bursts and gives memory back at rest.
  kestro::MemoryTuning::applyForLongRunningProcess();
  return kestro::ConsoleEntry::main(argc, argv);
}
