#include "platform/MemoryTuning.hpp"

#include <malloc.h>

namespace kestro::MemoryTuning {

void applyForLongRunningProcess() {
  constexpr int keptTopRoom = 4 * 1024 * 1024;
  // Setting any of these fixes the allocator's mapping threshold at its 128 KiB start (it no
  // longer rises by itself), so it is set here: a frame buffer under it comes from the heap,
  // where its pages stay mapped for the next frame, instead of a fresh mapping that is faulted
  // in page by page and unmapped again when the buffer goes.
  constexpr int mappedFrom = 4 * 1024 * 1024;
  // Freed room at the top is handed back at once only past twice the kept room; the rest goes
  // back at rest (releaseFreeMemory).
  constexpr int trimmedFrom = 2 * keptTopRoom;
  mallopt(M_TOP_PAD, keptTopRoom);
  mallopt(M_MMAP_THRESHOLD, mappedFrom);
  mallopt(M_TRIM_THRESHOLD, trimmedFrom);
  mallopt(M_ARENA_MAX, 2);
}

void releaseFreeMemory() { malloc_trim(0); }

} // namespace kestro::MemoryTuning
