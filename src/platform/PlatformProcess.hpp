#pragma once

namespace kestro::PlatformProcess {

// This process's id.
int currentPID();
// The id of this process's parent.
int parentPID();
// Whether a live process has this id; false for ids of 0 or less without asking the system.
bool exists(int processId);
// Interrupts the process and its descendants (SIGINT), as Ctrl-C would; nothing for ids of 0 or
// less.
void interrupt(int processId);

} // namespace kestro::PlatformProcess
