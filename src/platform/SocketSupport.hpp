#pragma once

// What the local socket servers need of the system beyond Asio: the identity of a connected
// peer, entries looked at without following links, and the size limit of a socket path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/Error.hpp"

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

// Why a folder for sockets cannot be used.
enum class SocketFolderProblem { link, notAFolder, otherUser, cannotMake };

// A socket folder refused: the problem and the folder. Its user text says why in the user's
// words (PlatformTexts).
class SocketFolderRefused : public Error {
public:
  SocketFolderRefused(SocketFolderProblem problem, const std::filesystem::path &folder,
                      int code = 0);
  SocketFolderProblem problem() const { return problem_; }

private:
  SocketFolderProblem problem_;
};

// Makes `folder` (with its missing parents) the owner-only folder of this user's sockets, in a
// place others may write to as well (/tmp): created 0700 when missing; otherwise opened without
// following a link, and checked and set to 0700 through that same open folder, so that nothing
// swapped in at its name between the steps is used. A link, something that is not a folder, or a
// folder of another user is refused; so is a folder that cannot be made (`cannotMake`, with the
// system's error). Throws SocketFolderRefused.
void prepareSocketFolder(const std::filesystem::path &folder);

} // namespace kestro::System
