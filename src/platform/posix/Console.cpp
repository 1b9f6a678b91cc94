#include "platform/Console.hpp"

#include <climits>
#include <vector>

#include <unistd.h>

namespace kestro::System {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<std::string> runningProgramPath() {
  std::vector<char> buffer(PATH_MAX);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

} // namespace kestro::System
