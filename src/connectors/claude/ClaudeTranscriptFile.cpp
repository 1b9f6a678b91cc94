/*
 * Opens a transcript as a regular file and returns all its bytes or just its end, with nothing
 * when the open fails.
 */
#include "connectors/claude/ClaudeTranscriptFile.hpp"

#include <limits>

#include "platform/RegularFile.hpp"

namespace kestro::claude {

std::optional<std::string> readWholeTranscript(const std::string &path) {
  auto file = System::openRegularFile(path);
  if (!file) {
    return std::nullopt;
  }
  return System::readToEnd(*file, std::numeric_limits<std::uint64_t>::max());
}

std::optional<TranscriptTail> readTranscriptTail(const std::string &path, std::uint64_t count) {
  auto file = System::openRegularFile(path);
  if (!file) {
    return std::nullopt;
  }
  // Keeps the unsigned subtraction from wrapping: size 100 with count 30 starts at 70, count 200
  // starts at 0.
  std::uint64_t start = file->size > count ? file->size - count : 0;
  auto bytes = System::readAt(*file, start, file->size - start);
  if (!bytes) {
    return std::nullopt;
  }
  return TranscriptTail{std::move(*bytes), file->size};
}

} // namespace kestro::claude
