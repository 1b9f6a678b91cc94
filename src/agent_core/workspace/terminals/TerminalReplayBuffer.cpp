#include "agent_core/workspace/terminals/TerminalReplayBuffer.hpp"

#include <algorithm>

namespace kestro {

void TerminalReplayBuffer::append(std::string_view bytes) {
  storage_.append(bytes);
  if (storage_.size() > 2 * capacity_) {
    storage_ = storage_.substr(storage_.size() - capacity_);
    trimmed_ = true;
  }
}

std::string TerminalReplayBuffer::snapshot() const {
  if (!trimmed_ && storage_.size() <= capacity_) {
    return storage_;
  }
  const std::string_view all(storage_);
  const std::string_view tail = all.substr(all.size() - std::min(all.size(), capacity_));
  const std::string_view window = tail.substr(0, std::min(tail.size(), scanWindow));
  std::size_t start = 0;
  if (const auto lineFeed = window.find('\n'); lineFeed != std::string_view::npos) {
    start = lineFeed + 1;
  } else if (const auto escape = window.find('\x1b'); escape != std::string_view::npos) {
    start = escape;
  } else {
    const auto isContinuation = [](char byte) {
      const auto value = static_cast<unsigned char>(byte);
      return value >= 0x80 && value <= 0xBF;
    };
    while (start < std::min<std::size_t>(3, tail.size()) && isContinuation(tail[start])) {
      ++start;
    }
  }
  return std::string(tail.substr(start));
}

std::vector<std::string> TerminalReplayBuffer::chunks(std::string_view bytes, std::size_t size) {
  std::vector<std::string> slices;
  for (std::size_t offset = 0; offset < bytes.size(); offset += size) {
    slices.emplace_back(bytes.substr(offset, size));
  }
  return slices;
}

} // namespace kestro
