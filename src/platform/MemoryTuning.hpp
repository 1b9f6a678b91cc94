#pragma once

// How the process's heap gives memory back to the system: a long-running process keeps some
// room at the top of its heap through bursts of large frames, and hands all freed memory back
// while it is idle.

namespace kestro::MemoryTuning {

// Allocator settings for the daemon, applied once at start: a few megabytes kept at the top of
// the heap, so that a burst of large frames does not map and fault in fresh pages for each
// frame, and two allocator arenas for all threads, so that the threads of the blocking pools do
// not each keep an arena of freed memory.
void applyForLongRunningProcess();

// Returns the heap memory freed so far (the kept top room included) to the system. Cheap when
// there is none; meant for moments of rest.
void releaseFreeMemory();

// Unmaps the resident pages of the program's and its libraries' read-only segments (code and
// constants). Most of them served start-up only; they stay in the system's file cache, and any
// page the process needs again maps back in on first touch, as after the system reclaimed it.
// Writable segments are left alone, as is everything while a debugger is attached (its
// breakpoints are private copies of code pages). Meant for moments of rest.
void releaseResidentCode();

} // namespace kestro::MemoryTuning
