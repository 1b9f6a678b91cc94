#pragma once

// Reading Claude Code's transcript files, whose paths come from folder listings and from hook
// calls: only a regular file is read, a link in the last place is refused and a FIFO or device
// never blocks the read (each counts as unreadable). Blocking: call from the blocking pool.

#include <cstdint>
#include <optional>
#include <string>

namespace kestro::claude {

// The whole file.
std::optional<std::string> readWholeTranscript(const std::string &path);

struct TranscriptTail {
  std::string bytes;
  // The file's size when it was opened.
  std::uint64_t fileSize = 0;
};

// The last `count` bytes of the file (all of a smaller one).
std::optional<TranscriptTail> readTranscriptTail(const std::string &path, std::uint64_t count);

} // namespace kestro::claude
