#include "platform/AppendFile.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestro::System {

void AppendFile::append(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (!fd_) {
    int fd = -1;
    do {
      fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      throw Failure("open", errno);
    }
    fd_.reset(fd);
  }
  // Whatever fails, the next append starts from a fresh open.
  struct CloseOnFailure {
    FileDescriptor &fd;
    bool done = false;
    ~CloseOnFailure() {
      if (!done) {
        fd.reset();
      }
    }
  } closer{fd_};
  if (const int simulated = simulatedWriteError(file_.parent_path())) {
    throw Failure("write", simulated);
  }
  constexpr std::size_t maxPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), std::min(bytes.size(), maxPiece));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      throw Failure("write", written < 0 ? errno : EIO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fdatasync(fd_.get()) != 0) {
    throw Failure("fsync", errno);
  }
  closer.done = true;
}

void AppendFile::close() {
  std::lock_guard guard(lock_);
  fd_.reset();
}

} // namespace kestro::System
