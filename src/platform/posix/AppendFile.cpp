/*
 * Appends bytes to a file and syncs them, keeping the file longer than its content: the tail is
 * zeros written ahead, so later appends can land inside the existing size. `end_` marks where
 * content stops and `size_` how far the file is taken to reach. Opening measures both, and the
 * first append or growRoom does that on demand, holding `lock_`. A failed append drops the
 * descriptor, so the next call measures the file afresh.
 */
#include "platform/AppendFile.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::System {

// Walks back from `size` in 64 KiB blocks until one holds a non-zero byte. With size 70000 the
// first block covers 4464 to 69999; if that is all zeros, the next covers 0 to 4463. Trailing
// zeros count as room, so content must not end in a NUL byte.
std::uint64_t AppendFile::contentEnd(int fd, std::uint64_t size) {
  constexpr std::uint64_t block = 64 * 1024;
  std::string buffer;
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t start = end > block ? end - block : 0;
    buffer.resize(static_cast<std::size_t>(end - start));
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n =
          ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        throw Failure("read", errno);
      }
      if (n == 0) {
        break; // shorter than it was a moment ago: what is left counts
      }
      got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    const std::size_t last = buffer.find_last_not_of('\0');
    if (last != std::string::npos) {
      return start + last + 1;
    }
    end = start;
  }
  return 0;
}

// Works on a read-only descriptor of its own, so a missing file throws instead of being created.
// Absent when the file is empty or holds zeros alone.
std::optional<char> AppendFile::lastContentByte(const std::filesystem::path &file) {
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw Failure("open", errno);
  }
  FileDescriptor opened(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw Failure("read", errno);
  }
  const std::uint64_t end = contentEnd(fd, static_cast<std::uint64_t>(info.st_size));
  if (end == 0) {
    return std::nullopt;
  }
  char last = 0;
  if (::pread(fd, &last, 1, static_cast<off_t>(end - 1)) != 1) {
    throw Failure("read", errno);
  }
  return last;
}

void AppendFile::open() {
  int fd = -1;
  do {
    // Readable as well, because contentEnd reads through it. O_APPEND must stay out: on Linux
    // pwrite would then ignore its offset and write behind the room.
    fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw Failure("open", errno);
  }
  FileDescriptor opened(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw Failure("read", errno);
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
  end_ = contentEnd(fd, size_);
  fd_ = std::move(opened);
}

void AppendFile::writeAt(std::string_view bytes, std::uint64_t offset) {
  constexpr std::size_t maxPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd_.get(), bytes.data(), std::min(bytes.size(), maxPiece),
                                     static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // A write that takes nothing sets no errno; reporting EIO ends the loop instead of spinning.
      throw Failure("write", written < 0 ? errno : EIO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

// Rounds the new size up to a whole 4096: if `from + roomBytes` is 5000, `grown` is 8192. The
// rounding can exceed one buffer of zeros, hence the loop.
bool AppendFile::writeRoomAfter(std::uint64_t from) {
  const std::uint64_t grown = (from + roomBytes + 4095) / 4096 * 4096;
  const std::string zeros(
      static_cast<std::size_t>(std::min<std::uint64_t>(grown - size_, roomBytes)), '\0');
  try {
    for (std::uint64_t at = size_; at < grown;) {
      const std::uint64_t piece = std::min<std::uint64_t>(zeros.size(), grown - at);
      writeAt(std::string_view(zeros.data(), static_cast<std::size_t>(piece)), at);
      at += piece;
    }
  } catch (const Failure &failure) {
    if (failure.code() != ENOSPC && failure.code() != EDQUOT && failure.code() != EFBIG) {
      throw;
    }
    // `size_` keeps its old value, so zeros that did get written are simply overwritten later.
    return false;
  }
  size_ = grown;
  return true;
}

void AppendFile::append(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (!fd_) {
    open();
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
  const std::uint64_t end = end_ + bytes.size();
  writeAt(bytes, end_);
  // An append that fits in the room leaves the file's size alone, so the sync has no new size to
  // record.
  if (end > size_) {
    size_ = end;
    // Room for the next appends, as zeros written now: the sync below takes them to disk with
    // the file's new size. A disk too full for the room (or a limit on the file's size) still
    // takes the append itself.
    writeRoomAfter(end);
  }
  if (::fdatasync(fd_.get()) != 0) {
    throw Failure("fsync", errno);
  }
  // Moved only after the sync succeeded, so `end_` never covers bytes whose append was reported as
  // failed.
  end_ = end;
  closer.done = true;
}

bool AppendFile::growRoom(std::uint64_t wanted) {
  std::lock_guard guard(lock_);
  if (simulatedWriteError(file_.parent_path()) != 0) {
    return false;
  }
  try {
    if (!fd_) {
      open();
    }
    // Enough room already also gives false: true means that this call added some, by one step,
    // whatever `wanted` was.
    if (size_ - end_ >= wanted) {
      return false;
    }
    // On a failure, what did go in is zeros, no content: the next open measures the file again.
    if (!writeRoomAfter(size_) || ::fdatasync(fd_.get()) != 0) {
      fd_.reset();
      return false;
    }
    return true;
  } catch (const Failure &) {
    fd_.reset();
    return false;
  }
}

void AppendFile::close() {
  std::lock_guard guard(lock_);
  fd_.reset();
}

} // namespace kestro::System
