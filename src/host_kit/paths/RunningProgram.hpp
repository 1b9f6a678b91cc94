#pragma once

// The running program's own path, which the daemon, the updater, the launcher and the windows
// read to find this program and the programs installed beside it.

#include <string>

namespace kestro::RunningProgram {

// Remembers the program's first argument, the fallback of `executablePath`. Called once by the
// entry before anything else runs.
void rememberProgramArgument(std::string argument);

// The absolute path of the running program: the kernel's record of it, or else the first
// program argument ("kestro" when there is none) taken as it is when absolute and below the
// current folder otherwise, with dot segments removed.
std::string executablePath();

// The console program "kestro" installed beside the running program (the running program
// itself when it is the console program).
std::string consoleProgramPath();

} // namespace kestro::RunningProgram
