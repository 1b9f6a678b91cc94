#include "tools/StandardIO.hpp"

#include <iostream>
#include <thread>

namespace kestro::tools::StandardIO {

void writeLine(const std::string &text, std::FILE *stream) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

AsyncQueue<std::string> inputLines() {
  auto lines = AsyncQueue<std::string>::unbounded();
  // The reader blocks in the read of standard input, so it is a thread of its own; it ends at
  // end of input, which is also when the tools process ends.
  std::thread reader([lines] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (!lines.push(line)) {
        break;
      }
    }
    lines.finish();
  });
  reader.detach();
  return lines;
}

} // namespace kestro::tools::StandardIO
