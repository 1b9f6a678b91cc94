#include "platform/FileDescriptor.hpp"

#include <unistd.h>

namespace kestro {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    ::close(fd_);
  }
  fd_ = fd;
}

} // namespace kestro
