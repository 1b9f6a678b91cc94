#include "platform/MemoryTuning.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace kestro::MemoryTuning {

void applyForLongRunningProcess() {
  constexpr int keptTopRoom = 4 * 1024 * 1024;
  mallopt(M_TOP_PAD, keptTopRoom);
  mallopt(M_ARENA_MAX, 2);
}

void releaseFreeMemory() { malloc_trim(0); }

namespace {

bool traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("TracerPid:")) {
      return line.find_first_not_of(" \t0", 10) != std::string::npos;
    }
  }
  return false;
}

// True when the object's code is patched at load time (text relocations): its read-only pages
// then hold private changes that must not be dropped.
bool hasTextRelocations(const dl_phdr_info &object) {
  for (ElfW(Half) i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr) &header = object.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) {
      continue;
    }
    const auto *entry = reinterpret_cast<const ElfW(Dyn) *>(object.dlpi_addr + header.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL ||
          (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0)) {
        return true;
      }
    }
  }
  return false;
}

// Runs with the loader's lock held, so no object is unloaded (and its addresses reused) while
// its pages are released.
int releaseObjectCode(dl_phdr_info *object, std::size_t, void *) {
  const auto vdso = static_cast<ElfW(Addr)>(getauxval(AT_SYSINFO_EHDR));
  if (vdso != 0 && object->dlpi_addr == vdso) {
    return 0;
  }
  if (hasTextRelocations(*object)) {
    return 0;
  }
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) {
      continue;
    }
    // Whole pages inside the segment only: a page it shares with a neighbour stays.
    const std::uintptr_t start = object->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + segment.p_memsz) & ~(page - 1);
    if (end > first) {
      // A range the system will not release (locked memory) simply stays.
      ::madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
    }
  }
  return 0;
}

} // namespace

void releaseResidentCode() {
  if (traced()) {
    return;
  }
  dl_iterate_phdr(releaseObjectCode, nullptr);
}

} // namespace kestro::MemoryTuning
