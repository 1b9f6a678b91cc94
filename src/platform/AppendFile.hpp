#pragma once

// A private file kept open for appending, each append on disk before it returns: for logs of
// changes that a crash may not lose, where rewriting the whole file would cost what the file is,
// and written often enough that opening the file for every append would cost as much again.
//
// The file keeps zeroed room ahead of what it holds: an append then overwrites blocks the file
// already has, and its sync is the data alone, not also the file system's record of a longer
// file (which on a journalling file system is a commit of its own, about half as much again per
// sync). The owner grows the room a piece at a time while no append waits (`growRoom`); an
// append that does not fit grows it by a piece itself. What the file holds ends at its last byte
// that is not zero; a reader takes the zeros after it as no content (a log of lines sees a last
// line of zeros only). Content must therefore not end in zero bytes.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/FileDescriptor.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::System {

class AppendFile {
public:
  // The zeroed room the file is grown by at a time. A piece costs a sync of its own, with the
  // file's new size (about 1.4 ms on a virtual disk, against 3.4 ms for a MiB), and a disk busy
  // with it delays the syncs of other files little more than that.
  static constexpr std::uint64_t roomBytes = 256 << 10;

  explicit AppendFile(std::filesystem::path file) : file_(std::move(file)) {}

  // Appends the bytes after what the file holds (created with mode 0600 when missing, opened on
  // first use) and flushes them to disk before returning. A failure may leave part of the bytes
  // there, and closes the file. Throws Failure with the call "open", "read", "write" or "fsync".
  void append(std::string_view bytes);
  // With less than `wanted` bytes of room left, grows the room by `roomBytes` and syncs it (the
  // file opened on first use). Returns whether it grew. A disk too full for the room, or any
  // failure, leaves the room as it is and returns false: the next append grows what it needs,
  // or reports the failure.
  bool growRoom(std::uint64_t wanted);
  // Closes the file, so that the next append opens the path again: after the file was replaced.
  void close();

  // Where the content of the open file `fd` of `size` bytes ends: after its last byte that is
  // not zero.
  static std::uint64_t contentEnd(int fd, std::uint64_t size);
  // The last byte of what the file at `file` holds (its room left out); none when it holds
  // nothing. Throws Failure with the call "open" or "read".
  static std::optional<char> lastContentByte(const std::filesystem::path &file);

private:
  void open();
  void writeAt(std::string_view bytes, std::uint64_t offset);
  // Zeros from the file's size up to a piece of room after `from`, at a page's end; false when
  // the disk (or a limit on the file's size) takes only part of them.
  bool writeRoomAfter(std::uint64_t from);

  std::mutex lock_;
  const std::filesystem::path file_;
  FileDescriptor fd_;
  // Where the content ends, and the size of the file with its room.
  std::uint64_t end_ = 0;
  std::uint64_t size_ = 0;
};

} // namespace kestro::System
