#pragma once

// Opening a file named by outside input (an agent's text, a phone request) safely: only a regular
// file is opened, a link in the last place is not followed, and the open never blocks on a FIFO
// or a device. Check the path lexically against its root before calling this.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/FileDescriptor.hpp"

namespace kestro::System {

struct RegularFile {
  FileDescriptor descriptor; // open for reading, closes on exec
  std::uint64_t size = 0;
  std::uint32_t permissions = 0; // the permission bits of its mode (07777)
  // The last modification, in nanoseconds since 1970.
  std::int64_t modifiedNanoseconds = 0;
  // Where the open file lies, every link resolved, as the kernel reports it.
  std::optional<std::string> finalPath;
};

// The regular file at `path`, opened for reading. Nothing when the entry is missing, is not a
// regular file (a folder, link, FIFO, device or socket), cannot be opened for reading, or was
// swapped for another entry between the look and the open. Links in earlier components are
// followed; compare `finalPath` with the expected path to rule them out.
std::optional<RegularFile> openRegularFile(const std::string &path);

// What one open of a path gave: the descriptor and what `fstat` says of it, or the errno of a
// failed open (ELOOP for a link in the last place).
struct OpenedEntry {
  enum class Type { regular, directory, other };
  FileDescriptor descriptor;
  Type type = Type::other;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
};
struct OpenOutcome {
  std::optional<OpenedEntry> entry;
  int error = 0;
};

// Opens the path once, without following a link in the last place, and decides on that
// descriptor: a regular file or a folder is then opened for reading through it, while anything
// else (a FIFO, a device, a socket) is only looked at, never opened, so nothing on its other end
// sees an open (its entry's descriptor reads nothing). A swap after the open changes nothing of
// what is read.
OpenOutcome openNoFollow(const std::string &path);

// The regular file of an opened entry, its final path filled in; nothing for other types.
std::optional<RegularFile> regularFile(OpenedEntry entry);

// A folder opened to serve as the root of `openBeneath`, links in its path followed; the errno of
// a failed open, or ENOTDIR when the path names no folder.
OpenOutcome openDirectory(const std::string &path);

// Opens `relative` (no leading "/") beneath the open folder `root` in one step: no component may
// be a link or leave the folder (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), and, as with
// openNoFollow, only a regular file or a folder is opened for reading; `fstat` then tells what was
// found. An empty `relative` opens the folder itself again.
OpenOutcome openBeneath(const FileDescriptor &root, const std::string &relative);

// The bytes of an opened file from its current position to its end; nothing on a read error or
// when there are more than `limit`.
std::optional<std::string> readToEnd(const RegularFile &file, std::uint64_t limit);

// Up to `length` bytes from `offset`, fewer where the file ends first; nothing on a read error.
// Leaves the file's position alone.
std::optional<std::string> readAt(const RegularFile &file, std::uint64_t offset,
                                  std::uint64_t length);

} // namespace kestro::System
