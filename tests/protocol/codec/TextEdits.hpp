#pragma once

// Small random changes of a well-formed text, for reading it both ways.

#include <cstddef>
#include <random>
#include <string>

namespace kestro::fixtures {

// `text` after one to three edits at random places: a byte of `bytes` inserted or written over
// one, or a byte removed.
inline std::string randomlyEdited(std::string text, const std::string &bytes,
                                  std::mt19937 &random) {
  for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
    const std::size_t at = random() % (text.size() + 1);
    const char byte = bytes[random() % bytes.size()];
    switch (random() % 3) {
    case 0:
      text.insert(at, 1, byte);
      break;
    case 1:
      if (at < text.size()) {
        text[at] = byte;
      }
      break;
    default:
      if (at < text.size()) {
        text.erase(at, 1);
      }
    }
  }
  return text;
}

} // namespace kestro::fixtures
