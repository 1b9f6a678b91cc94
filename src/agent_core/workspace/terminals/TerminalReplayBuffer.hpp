#pragma once

// The recent output of one terminal, replayed to a phone that attaches later. It keeps between
// `capacity` and twice `capacity` bytes once it has trimmed (trimming in bulk keeps appends
// cheap) and hands out at most `capacity`, starting at a clean point of the byte stream.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

class TerminalReplayBuffer {
public:
  // How far into the replay the clean start is looked for.
  static constexpr std::size_t scanWindow = 4096;

  explicit TerminalReplayBuffer(std::size_t capacity) : capacity_(capacity) {}

  // Appends; past twice the capacity (strictly) only the last `capacity` bytes are kept.
  void append(std::string_view bytes);

  // The replay: the whole history while it never trimmed and fits the capacity; otherwise its
  // last `capacity` bytes starting after the first line feed of the scan window, else at its
  // first escape byte, else past at most 3 leading UTF-8 continuation bytes.
  std::string snapshot() const;

  // Consecutive slices of at most `size` bytes; none for empty bytes.
  static std::vector<std::string> chunks(std::string_view bytes, std::size_t size);

  std::size_t capacity() const { return capacity_; }
  std::size_t storedBytes() const { return storage_.size(); }
  bool trimmed() const { return trimmed_; }

private:
  std::size_t capacity_;
  std::string storage_;
  bool trimmed_ = false;
};

} // namespace kestro
