#pragma once

// What the local socket servers need of the system beyond Asio: the identity of a connected
// peer, entries looked at without following links, and the size limit of a socket path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestro::System {

// The longest Unix-domain socket path in bytes (the address keeps one byte for its terminator).
std::size_t unixSocketPathLimit();

// The user id of the process at the other end of a connected Unix-domain socket, as the kernel
// recorded it at connect time; absent when it cannot be read.
std::optional<std::uint32_t> peerUserId(int socketDescriptor);

// An entry on disk as it stands, links not followed.
struct EntryStatus {
  enum class Kind { none, file, directory, socket, link, other };
  Kind kind = Kind::none;
  std::uint32_t owner = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // Whether both name the same entry on disk.
  bool sameEntry(const EntryStatus &other) const {
    return kind != Kind::none && kind == other.kind && device == other.device &&
           inode == other.inode;
  }
};

// Looks at `path` itself (lstat). A missing entry (or a missing folder on the way) is `none`;
// other errors throw Failure ("lstat").
EntryStatus entryStatus(const std::filesystem::path &path);

} // namespace kestro::System
