#include "platform/AppendFile.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestro::System {

void appendPrivateFile(std::string_view bytes, const std::filesystem::path &file) {
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw Failure("open", errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  constexpr std::size_t maxPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), maxPiece));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      throw Failure("write", written < 0 ? errno : EIO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fdatasync(fd) != 0) {
    throw Failure("fsync", errno);
  }
}

} // namespace kestro::System
