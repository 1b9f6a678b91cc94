#include "platform/MemoryTuning.hpp"

#include <malloc.h>

namespace kestro::MemoryTuning {

void applyForLongRunningProcess() {
  constexpr int keptTopRoom = 4 * 1024 * 1024;
  mallopt(M_TOP_PAD, keptTopRoom);
  mallopt(M_ARENA_MAX, 2);
}

void releaseFreeMemory() { malloc_trim(0); }

} // namespace kestro::MemoryTuning
