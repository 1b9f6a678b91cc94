#pragma once

// How the process's heap gives memory back to the system: a long-running process keeps some
// room at the top of its heap through bursts of large frames, and hands all freed memory back
// while it is idle.

namespace kestro::MemoryTuning {

// Allocator settings for the daemon, applied once at start: a few megabytes kept at the top of
// the heap, and buffers of up to a few megabytes (large events, frames and snapshots) taken from
// the heap rather than mapped one by one, so that a burst of large frames does not map and fault
// in fresh pages for each frame; and two allocator arenas for all threads, so that the threads
// of the blocking pools do not each keep an arena of freed memory.
void applyForLongRunningProcess();

// Returns the heap memory freed so far (the kept top room included) to the system. Cheap when
// there is none; meant for moments of rest.
void releaseFreeMemory();

} // namespace kestro::MemoryTuning
