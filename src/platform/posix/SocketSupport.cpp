/*
 * Supports Unix domain sockets: the path length limit, the user at the other end, the kind and
 * identity of a file system entry, and the owner-only folder for a socket. prepareSocketFolder
 * creates the folder if needed, opens it without following a link, and checks and corrects it
 * through that one descriptor. Its refusals are thrown as SocketFolderRefused, which carries an
 * English text and a separate one for the user.
 */
#include "platform/SocketSupport.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/FileDescriptor.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::System {

// One byte is kept for the closing NUL: Linux has 108 bytes in sun_path, so 107 remain for the
// path.
std::size_t unixSocketPathLimit() { return sizeof(sockaddr_un::sun_path) - 1; }

std::optional<std::uint32_t> peerUserId(int socketDescriptor) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // A socket without a peer can still answer successfully, with pid 0 and no real user id, so the
  // pid is tested too.
  if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials || credentials.pid == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(credentials.uid);
}

EntryStatus entryStatus(const std::filesystem::path &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing entry, or a parent that is not a folder, yields the default status; other errors,
    // such as a denied search, are thrown.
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

namespace {

std::string englishProblem(SocketFolderProblem problem) {
  switch (problem) {
  case SocketFolderProblem::link:
    return "the socket folder is a link";
  case SocketFolderProblem::notAFolder:
    return "the socket folder is not a folder";
  case SocketFolderProblem::otherUser:
    return "the socket folder belongs to another user";
  case SocketFolderProblem::cannotMake:
    break;
  }
  return "the socket folder cannot be made owner-only";
}

std::string userProblem(SocketFolderProblem problem, const std::string &folder, int code) {
  switch (problem) {
  case SocketFolderProblem::link:
    return std::string(PlatformTexts::socketFolderIsALink) + folder;
  case SocketFolderProblem::notAFolder:
    return std::string(PlatformTexts::socketFolderIsNoFolder) + folder;
  case SocketFolderProblem::otherUser:
    return std::string(PlatformTexts::socketFolderOfAnotherUser) + folder;
  case SocketFolderProblem::cannotMake:
    break;
  }
  return std::string(PlatformTexts::socketFolderCannotBeMade) + folder + "：" + errorMessage(code);
}

} // namespace

SocketFolderRefused::SocketFolderRefused(SocketFolderProblem problem,
                                         const std::filesystem::path &folder, int code)
    : Error(englishProblem(problem) + ": " + folder.string() +
                (code != 0 ? " (" + std::string(std::strerror(code)) + ")" : std::string()),
            userProblem(problem, folder.string(), code)),
      problem_(problem) {}

void prepareSocketFolder(const std::filesystem::path &folder) {
  // Throws every time, so the code after a call to it runs only when the check has passed.
  const auto refuse = [&folder](SocketFolderProblem problem, int code = 0) {
    throw SocketFolderRefused(problem, folder, code);
  };
  if (folder.has_parent_path()) {
    std::error_code error;
    // The error is dropped on purpose of the next step: if the parent is still missing, mkdir
    // fails and reports it.
    std::filesystem::create_directories(folder.parent_path(), error);
  }
  // EEXIST says only that something has this name, perhaps a link or a file, so the checks below
  // run for old and new folders alike.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    refuse(SocketFolderProblem::cannotMake, errno);
  }
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    // Kept before lstat can change errno. Linux reports ENOTDIR for a link as well with these open
    // flags, so lstat has to tell a link from a plain file.
    const int code = errno;
    struct stat seen {};
    if (::lstat(folder.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode)) {
      refuse(SocketFolderProblem::link);
    }
    refuse(code == ENOTDIR ? SocketFolderProblem::notAFolder : SocketFolderProblem::cannotMake,
           code);
  }
  struct stat seen {};
  if (::fstat(opened.get(), &seen) != 0) {
    refuse(SocketFolderProblem::cannotMake, errno);
  }
  if (seen.st_uid != ::geteuid()) {
    refuse(SocketFolderProblem::otherUser);
  }
  // The mask includes the set-id and sticky bits: a folder that inherited setgid has 02700,
  // differs from 0700 and is corrected, just as 0755 is.
  if ((seen.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0) {
    refuse(SocketFolderProblem::cannotMake, errno);
  }
}

} // namespace kestro::System
