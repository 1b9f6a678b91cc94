#pragma once

// Children bound to this process's life. For the launcher that runs the daemon: the child gets
// SIGTERM when this process dies, however it dies, and whatever the child leaves behind is
// adopted by this process (a child subreaper) and ended once the child is gone. For an agent
// program the daemon drives: the child gets a chosen signal when the daemon dies, so that a
// program that would go on after losing its daemon (asking its model again) does not.

#include <chrono>
#include <optional>

#include "platform/ProcessSpawn.hpp"

namespace kestro::System {

// Descendants orphaned from now on are reparented to this process instead of to init.
void becomeChildSubreaper();

// Starts `options.arguments` (the program by path) in a process group of its own, with
// standard input from the null device and its output appended to `options.outputFile` (else
// inherited), in `options.environment` (else this one's). Between fork and exec the child asks
// for SIGTERM on this process's death and checks that this process is still its parent. Throws
// Failure ("fork", "open" or the errno of a failed exec, as "exec"). With `forwardSignals`, the
// termination signals this process receives are passed on to the child from the fork on (none
// is lost in between; see `forwardTerminationSignals`).
SpawnedProcess spawnTiedProcess(const SpawnOptions &options, bool forwardSignals);

// Starts the child as `spawnProcess` does (the same streams, process group, signal handling and
// failures, all thrown as Failure "posix_spawn" with the errno of the step that failed, or "fork",
// "pipe", "open", "pidfd_open"), and has the kernel send it `deathSignal` when this process dies,
// however it dies. The fork runs on a thread of its own that lasts as long as this process: the
// kernel sends the signal when the thread that forked the child ends, not the process.
SpawnedProcess spawnProcessTiedToThisProcess(const SpawnOptions &options, int deathSignal);

// Waits for the child `processId` to end and returns how it ended, reaping meanwhile every other
// child that ends (orphans a subreaper adopted must not linger as zombies). Absent when this
// process has no such child.
std::optional<ExitStatus> waitReapingOthers(int processId);

// Ends what is left below this process: SIGTERM to every remaining child and to the process
// group `groupId`, SIGKILL to what still lives after `grace`, and reaps them all (also those
// orphaned meanwhile).
void endLeftoverChildren(int groupId, std::chrono::milliseconds grace);

} // namespace kestro::System
