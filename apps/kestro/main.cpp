#include "agent_core/workspace/TerminalShell.hpp"
#include "host_kit/cli/HostCLI.hpp"

int main(int argc, char **argv) {
  // The hidden terminal sub-command ends the process before any other start-up work.
  kestro::PTYTrampoline::runIfRequested(argc, argv);
  return kestro::ConsoleEntry::main(argc, argv);
}
