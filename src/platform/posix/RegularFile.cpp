#include "platform/RegularFile.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/SystemSupport.hpp"

namespace kestro::System {

std::optional<RegularFile> openRegularFile(const std::string &path) {
  if (path.empty()) {
    return std::nullopt;
  }
  // Look first, so that FIFOs and devices are never opened at all.
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) {
    return std::nullopt;
  }
  // Should the entry have been swapped meanwhile, O_NOFOLLOW refuses a link and O_NONBLOCK keeps
  // a FIFO from blocking; fstat then tells what was opened.
  FileDescriptor descriptor(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!descriptor) {
    return std::nullopt;
  }
  struct stat opened {};
  if (::fstat(descriptor.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return std::nullopt;
  }
  // Regular files ignore O_NONBLOCK; clear it anyway so readers see an ordinary descriptor.
  int flags = ::fcntl(descriptor.get(), F_GETFL);
  if (flags >= 0) {
    ::fcntl(descriptor.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  RegularFile file;
  file.size = static_cast<std::uint64_t>(opened.st_size);
  file.permissions = static_cast<std::uint32_t>(opened.st_mode & 07777);
  file.modifiedNanoseconds =
      static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1'000'000'000 + opened.st_mtim.tv_nsec;
  file.finalPath = finalPathOfDescriptor(descriptor.get());
  file.descriptor = std::move(descriptor);
  return file;
}

namespace {

// What `fstat` says of a freshly opened descriptor.
OpenOutcome describeOpened(FileDescriptor descriptor) {
  OpenOutcome outcome;
  struct stat opened {};
  if (::fstat(descriptor.get(), &opened) != 0) {
    outcome.error = errno;
    return outcome;
  }
  OpenedEntry entry;
  entry.type = S_ISREG(opened.st_mode)   ? OpenedEntry::Type::regular
               : S_ISDIR(opened.st_mode) ? OpenedEntry::Type::directory
                                         : OpenedEntry::Type::other;
  if (entry.type == OpenedEntry::Type::regular) {
    // Regular files ignore O_NONBLOCK; clear it so readers see an ordinary descriptor.
    int flags = ::fcntl(descriptor.get(), F_GETFL);
    if (flags >= 0) {
      ::fcntl(descriptor.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  entry.size = static_cast<std::uint64_t>(opened.st_size);
  entry.modifiedNanoseconds =
      static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1'000'000'000 + opened.st_mtim.tv_nsec;
  entry.descriptor = std::move(descriptor);
  outcome.entry = std::move(entry);
  return outcome;
}

// Opens for reading what the O_PATH descriptor `found` names when it is a regular file or a
// folder, through that very descriptor; anything else is described from `found` and never
// opened, so a device or a FIFO sees no open it could act on (a serial port raising its lines, a
// waiting writer let through). A link found in the last place is ELOOP.
OpenOutcome openLooked(FileDescriptor found) {
  struct stat seen {};
  if (::fstat(found.get(), &seen) != 0) {
    OpenOutcome outcome;
    outcome.error = errno;
    return outcome;
  }
  if (S_ISLNK(seen.st_mode)) {
    OpenOutcome outcome;
    outcome.error = ELOOP;
    return outcome;
  }
  if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
    return describeOpened(std::move(found));
  }
  const std::string reopen = "/proc/self/fd/" + std::to_string(found.get());
  FileDescriptor descriptor(::open(reopen.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!descriptor) {
    OpenOutcome outcome;
    outcome.error = errno;
    return outcome;
  }
  return describeOpened(std::move(descriptor));
}

} // namespace

OpenOutcome openDirectory(const std::string &path) {
  OpenOutcome outcome;
  FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptor) {
    outcome.error = errno;
    return outcome;
  }
  return describeOpened(std::move(descriptor));
}

OpenOutcome openBeneath(const FileDescriptor &root, const std::string &relative) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string name = relative.empty() ? std::string(".") : relative;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, root.get(), name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    OpenOutcome outcome;
    outcome.error = errno;
    return outcome;
  }
  return openLooked(FileDescriptor(static_cast<int>(fd)));
}

OpenOutcome openNoFollow(const std::string &path) {
  OpenOutcome outcome;
  if (path.empty()) {
    outcome.error = ENOENT;
    return outcome;
  }
  FileDescriptor found(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found) {
    outcome.error = errno;
    return outcome;
  }
  return openLooked(std::move(found));
}

std::optional<RegularFile> regularFile(OpenedEntry entry) {
  if (entry.type != OpenedEntry::Type::regular) {
    return std::nullopt;
  }
  struct stat opened {};
  if (::fstat(entry.descriptor.get(), &opened) != 0) {
    return std::nullopt;
  }
  RegularFile file;
  file.size = entry.size;
  file.permissions = static_cast<std::uint32_t>(opened.st_mode & 07777);
  file.modifiedNanoseconds = entry.modifiedNanoseconds;
  file.finalPath = finalPathOfDescriptor(entry.descriptor.get());
  file.descriptor = std::move(entry.descriptor);
  return file;
}

std::optional<std::string> readToEnd(const RegularFile &file, std::uint64_t limit) {
  std::string bytes;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(file.descriptor.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      return bytes;
    }
    if (bytes.size() + static_cast<std::uint64_t>(got) > limit) {
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> readAt(const RegularFile &file, std::uint64_t offset,
                                  std::uint64_t length) {
  std::string bytes;
  char buffer[16384];
  while (length > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buffer));
    ssize_t got = ::pread(file.descriptor.get(), buffer, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return bytes;
}

} // namespace kestro::System
