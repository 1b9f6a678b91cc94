#include "platform/SocketSupport.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/SystemSupport.hpp"

namespace kestro::System {

std::size_t unixSocketPathLimit() { return sizeof(sockaddr_un::sun_path) - 1; }

std::optional<std::uint32_t> peerUserId(int socketDescriptor) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials || credentials.pid == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(credentials.uid);
}

EntryStatus entryStatus(const std::filesystem::path &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return {};
    }
    throw Failure("lstat", errno);
  }
  EntryStatus status;
  if (S_ISREG(info.st_mode)) {
    status.kind = EntryStatus::Kind::file;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = EntryStatus::Kind::directory;
  } else if (S_ISSOCK(info.st_mode)) {
    status.kind = EntryStatus::Kind::socket;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = EntryStatus::Kind::link;
  } else {
    status.kind = EntryStatus::Kind::other;
  }
  status.owner = static_cast<std::uint32_t>(info.st_uid);
  status.device = static_cast<std::uint64_t>(info.st_dev);
  status.inode = static_cast<std::uint64_t>(info.st_ino);
  return status;
}

} // namespace kestro::System
