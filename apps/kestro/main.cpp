#include "host_kit/cli/HostCLI.hpp"

int main(int argc, char **argv) { return kestro::ConsoleEntry::main(argc, argv); }
