#pragma once

// The one way byte counts are written in user texts: 1024-based units, one decimal above a
// kibibyte ("512 B", "1.5 KB", "10.0 MB").

#include <cstdint>
#include <string>

namespace kestro::ByteCount {

std::string format(std::uint64_t bytes);

} // namespace kestro::ByteCount
