#pragma once

// The windowless program's `daemon` mode, the form in which the logon unit and the command line
// start the daemon: it runs the console program as `kestro daemon --background …` with its output
// appended to daemon.log (rotated above 10 MiB first unless a daemon runs), waits for it and
// exits with its code. A termination signal the launcher receives (the user manager stopping the
// unit) is passed on to the daemon, which then stops in order. The daemon runs in a process group
// of its own and gets SIGTERM when the launcher dies; once it has exited, whatever it left below
// the launcher (the launcher is a child subreaper in `kestrow daemon`) is ended.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host_kit/paths/HostPaths.hpp"

namespace kestro::DaemonLauncher {

// `arguments` are the words after `daemon`; `consoleProgram` is the console program to run (by
// default "kestro" beside the running program). Returns 1 at once, logging nothing, when that
// program is missing; 1 after a log line when it cannot be started; otherwise the daemon's exit
// code, a non-zero one logged as "kestro daemon 退出码 <c>（0x<hex>）". A daemon.log that cannot
// be opened leaves the daemon the launcher's own output instead.
int run(const std::vector<std::string> &arguments, const HostPaths &paths,
        std::optional<std::filesystem::path> consoleProgram = std::nullopt);

// Rotates daemon.log above its limit, but only while no daemon holds the instance lock: a running
// daemon writes through the file it has open, and a rename would carry its output away from the
// log that `kestro logs` reads into the older generation, where nothing ever rotates it again.
void rotateLog(const HostPaths &paths);

// "<ISO-8601 UTC time> <program>: <message>" appended to daemon.log; dropped when it cannot be
// written.
void appendLog(const std::string &message, const HostPaths &paths,
               std::string_view program = "kestrow");

} // namespace kestro::DaemonLauncher
