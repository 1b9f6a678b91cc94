/*
 * Opens a log for appending and writes whole byte ranges to it. What was opened is checked through
 * its descriptor before use, so it must be a regular file.
 */
#include "platform/LogFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::System {

FileDescriptor openLogFile(const std::filesystem::path &file) {
  int fd = -1;
  do {
    // O_NONBLOCK keeps a FIFO put in the log's place from holding the open.
    fd = ::open(file.c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw Failure("open", errno);
  }
  FileDescriptor log(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw Failure("open", errno);
  }
  if (!S_ISREG(info.st_mode)) {
    throw Failure("open", EINVAL);
  }
  // The creation mode does not affect an existing file, so an own log with wider permissions is
  // narrowed here.
  if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::fchmod(fd, 0600) != 0) {
    throw Failure("open", errno);
  }
  // Non-blocking mode was needed for the open alone.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return log;
}

// Continues after partial writes; on failure, part of the bytes may already be in the log.
bool appendToLog(const FileDescriptor &log, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(log.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

} // namespace kestro::System
