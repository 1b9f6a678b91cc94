#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/MemoryTuning.hpp"

namespace kestro {
namespace {

// Resident kilobytes of this test program's read-only, executable mappings.
long residentCodeKiB() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  long total = 0;
  bool counting = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    if (range.find('-') != std::string::npos && permissions.size() == 4) {
      counting = permissions == "r-xp" && line.ends_with(program);
    } else if (counting && line.starts_with("Rss:")) {
      total += std::stol(line.substr(4));
    }
  }
  return total;
}

int counter = 41;
int twice(int value) { return 2 * value; }
int thrice(int value) { return 3 * value; }
// Relocated at load time into the program's read-only-after-relocation data.
int (*const operations[])(int) = {twice, thrice};

TEST(MemoryTuning, ReleasingResidentCodeDropsCodePagesAndKeepsWhatWasWritten) {
  ++counter;
  const long before = residentCodeKiB();
  ASSERT_GT(before, 0);
  MemoryTuning::releaseResidentCode();
  const long after = residentCodeKiB();
  EXPECT_LT(after, before);
  // Data and relocated tables are untouched; code comes back as it runs.
  EXPECT_EQ(counter, 42);
  EXPECT_EQ(operations[0](counter), 84);
  EXPECT_EQ(operations[1](counter), 126);
  MemoryTuning::releaseFreeMemory();
  std::string grown(1 << 20, 'x');
  EXPECT_EQ(grown.size(), 1u << 20);
}

} // namespace
} // namespace kestro
