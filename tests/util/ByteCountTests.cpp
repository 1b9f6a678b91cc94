/*
 * Checks that byte counts are written in units of 1024, with one decimal from KB upwards.
 */
#include <gtest/gtest.h>

#include "util/ByteCount.hpp"

namespace kestro {
namespace {

TEST(ByteCount, WritesSizesIn1024BasedUnits) {
  // 1048525 bytes are about 1023.9502 KB, which one decimal would turn into 1024.0 KB, so the next
  // unit is expected.
  const std::pair<std::uint64_t, const char *> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {10485760, "10.0 MB"},
      {10485761, "10.0 MB"},
      {67108864, "64.0 MB"},
      {1073741824, "1.0 GB"},
      // Just under a unit, where one decimal rounds up to it.
      {1048524, "1023.9 KB"},
      {1048525, "1.0 MB"},
      {1048575, "1.0 MB"},
      {1073741823, "1.0 GB"},
      {18446744073709551615ULL, "16.0 EB"},
  };
  for (const auto &[bytes, text] : cases) {
    EXPECT_EQ(ByteCount::format(bytes), text) << bytes;
  }
}

} // namespace
} // namespace kestro
