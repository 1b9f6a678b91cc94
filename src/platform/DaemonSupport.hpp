#pragma once

// What the daemon needs of the system besides the shared helpers: the advisory lock on its
// instance file, and the crash report written when the process dies of an illegal instruction or
// a stack overflow.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.hpp"

namespace kestro::System {

// Opens the lock file, closing on exec: for writing (created 0600 when missing) or for reading
// only (an existing file). Invalid on failure, with the errno in `error`.
FileDescriptor openLockFile(const std::filesystem::path &path, bool write, int &error);
// An exclusive `flock` that does not wait; false while another open file description holds it.
bool tryLockExclusive(int fd);
void unlockFile(int fd);
// Up to `length` bytes from the start of the file, without moving its position; nothing on a
// read error.
std::optional<std::string> readFileStart(int fd, std::size_t length);
// Cuts the file to nothing and writes `text` at its start; errors ignored. Not flushed to disk:
// the text names the running process, which a restart of the computer ends anyway.
void replaceFileText(int fd, std::string_view text);

// The whole text on standard error, in as few writes as the system allows (one for a short text);
// errors are ignored.
void writeStandardError(std::string_view text);

// The signals that ask a daemon to stop in order (SIGTERM, SIGHUP), and the terminal's interrupt
// (SIGINT).
std::vector<int> terminationSignals();
int interruptSignal();
// This process ignores the terminal's interrupt from now on.
void ignoreInterrupt();
// From now on the termination signals this process receives are passed on to `processId` (0: no
// longer), and the terminal's interrupt is ignored.
void forwardTerminationSignals(int processId);

// Installs, once per process, the handler that writes a crash report to standard error when the
// process dies of an illegal instruction (a run-time trap) or overflows a thread's stack, then
// lets the fault end the process as it would have. Other faults are left alone, without output.
//
//   kestro: 崩溃 0x<code> @ <where>
//     #0 <where>
//     #1 <where> …                 (at most 40 frames; frame 0 is the faulting instruction)
//
// <code> is c000001d for an illegal instruction and c00000fd for a stack overflow; <where> is the
// file name of the loaded module and the offset in it ("kestro+0x1a2b"), "0x" and the address
// outside any module, or "?" for none.
void installCrashReporter();
// Whether the handler is installed.
bool crashReporterInstalled();
// The description of one address, as the report writes it.
std::string describeCodeAddress(std::uintptr_t address);

} // namespace kestro::System
