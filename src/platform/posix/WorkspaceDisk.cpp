#include "platform/WorkspaceDisk.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/NoReplaceMove.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::WorkspaceDisk {
namespace {

// The process's umask, read without changing it (umask(2) would, for every thread at once).
mode_t processUmask() {
  if (std::FILE *status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) {
      return static_cast<mode_t>(mask & 0777);
    }
  }
  return 022;
}

[[noreturn]] void fail(const char *call, int code = errno) { throw System::Failure(call, code); }

std::int64_t millis(const struct timespec &time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

EntryType typeOf(mode_t mode) {
  if (S_ISREG(mode)) {
    return EntryType::regular;
  }
  if (S_ISDIR(mode)) {
    return EntryType::directory;
  }
  return EntryType::other;
}

Stamp stampOf(const struct stat &seen) {
  return {millis(seen.st_mtim), static_cast<std::int64_t>(seen.st_size)};
}

// The folder part and the last component of a checked absolute path; nothing for "/".
struct Split {
  std::string parent;
  std::string name;
};
std::optional<Split> split(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    return std::nullopt;
  }
  return Split{slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

Split requireSplit(const std::string &path) {
  auto parts = split(path);
  if (!parts) {
    throw Refusal(Refusal::Reason::invalid, "no parent folder: " + path);
  }
  return *parts;
}

// The folder itself, links in its path followed; never blocks on a FIFO.
FileDescriptor openFolder(const std::string &path) {
  FileDescriptor folder(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!folder) {
    fail("open");
  }
  return folder;
}

void writeAll(int fd, std::string_view bytes, off_t offset, bool positioned) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t piece = std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30);
    ssize_t wrote =
        positioned ? ::pwrite(fd, bytes.data() + done, piece, offset + static_cast<off_t>(done))
                   : ::write(fd, bytes.data() + done, piece);
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(positioned ? "pwrite" : "write");
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void syncFolder(const FileDescriptor &folder) {
  // A folder that cannot be flushed (some network file systems) keeps the entry all the same.
  ::fsync(folder.get());
}

// What a link found in `folder` may be followed to, by the rule the kernel keeps for shared
// folders (fs.protected_symlinks): a link in a sticky folder anyone may write to (/tmp) is
// followed only when this user or the folder's owner made it. Another local user could
// otherwise plant one there and have a write of ours land wherever it points.
void requireFollowableLink(const std::string &folder, const struct stat &link) {
  struct stat shared {};
  if (::stat(folder.c_str(), &shared) != 0) {
    fail("stat");
  }
  const bool sticky = (shared.st_mode & S_ISVTX) != 0 && (shared.st_mode & S_IWOTH) != 0;
  if (sticky && link.st_uid != ::geteuid() && link.st_uid != shared.st_uid) {
    fail("stat", EACCES);
  }
}

// The path with every link in it resolved, one link at a time, each held to
// requireFollowableLink; the path's last entry must exist. Throws System::Failure ("stat").
std::string resolveLinks(const std::string &path) {
  std::vector<std::string> pending; // the components still to walk, the next one last
  auto push = [&pending](std::string_view rest) {
    const std::vector<std::string> parts = PlatformPath::components(rest);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::string resolved;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      resolved.resize(resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    std::string next = resolved + "/" + name;
    struct stat seen {};
    if (::lstat(next.c_str(), &seen) != 0) {
      fail("stat");
    }
    if (!S_ISLNK(seen.st_mode)) {
      if (!S_ISDIR(seen.st_mode) && !pending.empty()) {
        fail("stat", ENOTDIR);
      }
      resolved = std::move(next);
      continue;
    }
    // As many links as the kernel follows in one lookup.
    if (++links > 40) {
      fail("stat", ELOOP);
    }
    requireFollowableLink(resolved.empty() ? "/" : resolved, seen);
    // Some file systems give a link a size of 0.
    std::string target(std::max<std::size_t>(static_cast<std::size_t>(seen.st_size), PATH_MAX) + 1,
                       '\0');
    ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length < 0) {
      fail("readlink");
    }
    if (static_cast<std::size_t>(length) >= target.size()) {
      // Replaced by a longer link meanwhile.
      fail("readlink", EAGAIN);
    }
    target.resize(static_cast<std::size_t>(length));
    if (target.starts_with('/')) {
      resolved.clear();
    }
    push(target);
  }
  return resolved.empty() ? std::string("/") : resolved;
}

// The extended attributes of the file at `from`, its access list among them, set on the new
// file `to` that takes its place. What cannot be set (another user's security label, a file
// system without them) is left out, as are file capabilities, which a write drops anyway.
void copyExtendedAttributes(const std::string &from, int to) {
  std::string names;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size <= 0) {
      return;
    }
    names.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = ::listxattr(from.c_str(), names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    names.clear();
    if (errno != ERANGE) {
      return;
    }
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty() || name == "security.capability") {
      continue;
    }
    const ssize_t size = ::getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      continue;
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) {
      ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0);
    }
  }
}

// Opens an upload's temporary file for writing, never through a link, and checks that it is
// still the file that was created.
FileDescriptor reopenTemporary(const std::string &path, const FileIdentity &identity) {
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    int code = errno;
    if (code == ENOENT || code == ELOOP || code == ENXIO || code == EISDIR) {
      throw Refusal(Refusal::Reason::uploadGone, "upload file gone: " + path);
    }
    fail("open", code);
  }
  struct stat seen {};
  if (::fstat(file.get(), &seen) != 0) {
    fail("fstat");
  }
  if (!S_ISREG(seen.st_mode) || seen.st_dev != identity.device || seen.st_ino != identity.inode) {
    throw Refusal(Refusal::Reason::uploadGone, "upload file replaced: " + path);
  }
  return file;
}

} // namespace

Probe probe(const std::string &path, bool followLinks) {
  struct stat seen {};
  int result = followLinks ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen);
  if (result != 0) {
    fail(followLinks ? "stat" : "lstat");
  }
  Probe out;
  out.link = S_ISLNK(seen.st_mode);
  out.type = typeOf(seen.st_mode);
  out.size = static_cast<std::int64_t>(seen.st_size);
  out.mtimeMs = millis(seen.st_mtim);
  out.device = static_cast<std::uint64_t>(seen.st_dev);
  out.inode = static_cast<std::uint64_t>(seen.st_ino);
  return out;
}

FolderNames readFolderNames(const std::string &path) {
  FolderNames out;
  out.folder = openFolder(path);
  int walkFd = ::dup(out.folder.get());
  if (walkFd < 0) {
    fail("dup");
  }
  DIR *walk = ::fdopendir(walkFd);
  if (walk == nullptr) {
    int code = errno;
    ::close(walkFd);
    fail("fdopendir", code);
  }
  int code = 0;
  while (true) {
    errno = 0;
    struct dirent *entry = ::readdir(walk);
    if (entry == nullptr) {
      code = errno;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    FolderNames::Kind kind = FolderNames::Kind::unknown;
    if (entry->d_type == DT_DIR) {
      kind = FolderNames::Kind::directory;
    } else if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
      kind = FolderNames::Kind::notDirectory;
    }
    out.names.push_back({std::move(name), kind});
  }
  ::closedir(walk);
  if (code != 0) {
    fail("readdir", code);
  }
  return out;
}

std::optional<DirectoryItem> describeEntry(const FileDescriptor &folder, std::string name) {
  struct stat own {};
  if (::fstatat(folder.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return DirectoryItem{std::move(name), false, std::nullopt, 0, 0};
  }
  DirectoryItem item;
  item.name = std::move(name);
  item.mtimeMs = millis(own.st_mtim);
  if (S_ISLNK(own.st_mode)) {
    item.link = true;
    struct stat target {};
    if (::fstatat(folder.get(), item.name.c_str(), &target, 0) == 0) {
      item.type = typeOf(target.st_mode);
      item.size = static_cast<std::int64_t>(target.st_size);
      item.mtimeMs = millis(target.st_mtim);
    }
  } else {
    item.type = typeOf(own.st_mode);
    item.size = static_cast<std::int64_t>(own.st_size);
  }
  return item;
}

ReadableFile openForReading(const std::string &path) {
  // The entry is looked at through an O_PATH descriptor first, which opens nothing: a serial
  // port, a tape or a FIFO with a waiting writer never sees an open it would act on. Only a
  // regular file is then opened for reading, through that very descriptor, so what is read is
  // what was checked.
  FileDescriptor found(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!found) {
    fail("open");
  }
  struct stat seen {};
  if (::fstat(found.get(), &seen) != 0 || !S_ISREG(seen.st_mode)) {
    throw Refusal(Refusal::Reason::notRegularFile, "not a regular file: " + path);
  }
  const std::string reopen = "/proc/self/fd/" + std::to_string(found.get());
  FileDescriptor file(::open(reopen.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    fail("open");
  }
  if (::fstat(file.get(), &seen) != 0) {
    fail("fstat");
  }
  ReadableFile out;
  out.size = static_cast<std::int64_t>(seen.st_size);
  out.mtimeMs = millis(seen.st_mtim);
  out.finalPath = System::finalPathOfDescriptor(file.get()).value_or(path);
  out.descriptor = std::move(file);
  return out;
}

std::string readSome(const FileDescriptor &descriptor, std::size_t limit) {
  std::string buffer(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    ssize_t got = ::read(descriptor.get(), buffer.data() + filled, limit - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("read");
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  buffer.resize(filled);
  return buffer;
}

Stamp writeFile(const std::string &path, std::string_view content, bool mustExist,
                const std::function<void(const Stamp &current)> &beforeReplace,
                const std::string &temporaryName) {
  std::string target = path;
  struct stat old {};
  bool existed = ::lstat(path.c_str(), &old) == 0;
  if (!existed) {
    if (errno != ENOENT || mustExist) {
      fail("lstat");
    }
  } else if (S_ISLNK(old.st_mode)) {
    // Writing through a link writes its final target.
    target = resolveLinks(path);
    if (::stat(target.c_str(), &old) != 0) {
      fail("stat");
    }
  }
  if (existed && !S_ISREG(old.st_mode)) {
    throw Refusal(Refusal::Reason::notRegularFile, "not a regular file: " + target);
  }
  // The replace only needs the folder's permission; a file this user may not write (read-only,
  // or another user's) is refused as an editor's write in place would be.
  if (existed && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    fail("access");
  }
  Split parts = requireSplit(target);
  FileDescriptor folder = openFolder(parts.parent);

  FileDescriptor temporary(::openat(folder.get(), temporaryName.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!temporary) {
    fail("open");
  }
  bool placed = false;
  auto removeTemporary = [&] {
    if (!placed) {
      ::unlinkat(folder.get(), temporaryName.c_str(), 0);
    }
  };
  try {
    if (existed) {
      // The owner first: changing it may clear set-id bits, which the mode then restores.
      if (::fchown(temporary.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
        fail("fchown");
      }
      if (::fchmod(temporary.get(), old.st_mode & 07777) != 0) {
        fail("fchmod");
      }
      copyExtendedAttributes(target, temporary.get());
    }
    writeAll(temporary.get(), content, 0, false);
    if (::fsync(temporary.get()) != 0) {
      fail("fsync");
    }
    if (beforeReplace) {
      struct stat current {};
      if (::stat(target.c_str(), &current) != 0) {
        fail("stat");
      }
      beforeReplace(stampOf(current));
    }
    if (existed) {
      if (::renameat(folder.get(), temporaryName.c_str(), folder.get(), parts.name.c_str()) != 0) {
        fail("rename");
      }
    } else if (int code = System::moveWithoutReplacing(folder.get(), temporaryName, folder.get(),
                                                       parts.name);
               code != 0) {
      fail("rename", code);
    }
    placed = true;
  } catch (...) {
    removeTemporary();
    throw;
  }
  syncFolder(folder);
  struct stat written {};
  if (::fstat(temporary.get(), &written) != 0) {
    fail("fstat");
  }
  return stampOf(written);
}

void makeDirectory(const std::string &path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    fail("mkdir");
  }
}

void createFile(const std::string &path) {
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file) {
    fail("open");
  }
}

void rename(const std::string &from, const std::string &to, const std::string &intermediateName) {
  Split source = requireSplit(from);
  Split destination = requireSplit(to);
  FileDescriptor sourceFolder = openFolder(source.parent);
  FileDescriptor destinationFolder = openFolder(destination.parent);
  int code = System::moveWithoutReplacing(sourceFolder.get(), source.name, destinationFolder.get(),
                                          destination.name);
  if (code == 0) {
    return;
  }
  if (code != EEXIST) {
    fail("rename", code);
  }
  // The destination exists: only when it is the source itself (another spelling of the same
  // name) does the move go on, through an intermediate name.
  struct stat a {};
  struct stat b {};
  if (::fstatat(sourceFolder.get(), source.name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("lstat");
  }
  if (::fstatat(destinationFolder.get(), destination.name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("lstat");
  }
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    fail("rename", EEXIST);
  }
  code = System::moveWithoutReplacing(sourceFolder.get(), source.name, sourceFolder.get(),
                                      intermediateName);
  if (code != 0) {
    fail("rename", code);
  }
  code = System::moveWithoutReplacing(sourceFolder.get(), intermediateName, destinationFolder.get(),
                                      destination.name);
  if (code != 0) {
    System::moveWithoutReplacing(sourceFolder.get(), intermediateName, sourceFolder.get(),
                                 source.name);
    fail("rename", code);
  }
}

FileIdentity createTemporaryFile(const std::string &directory, const std::string &name) {
  FileDescriptor folder = openFolder(directory);
  FileDescriptor file(::openat(folder.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    fail("open");
  }
  struct stat seen {};
  if (::fstat(file.get(), &seen) != 0) {
    int code = errno;
    ::unlinkat(folder.get(), name.c_str(), 0);
    fail("fstat", code);
  }
  return {static_cast<std::uint64_t>(seen.st_dev), static_cast<std::uint64_t>(seen.st_ino)};
}

void writeChunk(const std::string &path, const FileIdentity &identity, std::int64_t offset,
                std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  FileDescriptor file = reopenTemporary(path, identity);
  writeAll(file.get(), bytes, static_cast<off_t>(offset), true);
}

bool land(const std::string &temporary, const FileIdentity &identity,
          const std::string &destination) {
  Split source = requireSplit(temporary);
  Split target = requireSplit(destination);
  FileDescriptor file = reopenTemporary(temporary, identity);
  if (::fchmod(file.get(), 0666 & ~processUmask()) != 0) {
    fail("fchmod");
  }
  if (::fsync(file.get()) != 0) {
    fail("fsync");
  }
  FileDescriptor sourceFolder = openFolder(source.parent);
  FileDescriptor targetFolder = target.parent == source.parent
                                    ? FileDescriptor(::dup(sourceFolder.get()))
                                    : openFolder(target.parent);
  if (!targetFolder) {
    fail("dup");
  }
  int code = System::moveWithoutReplacing(sourceFolder.get(), source.name, targetFolder.get(),
                                          target.name);
  if (code == EEXIST) {
    return false;
  }
  if (code == ENOENT) {
    throw Refusal(Refusal::Reason::uploadGone, "upload file gone: " + temporary);
  }
  if (code != 0) {
    fail("rename", code);
  }
  syncFolder(targetFolder);
  return true;
}

void remove(const std::string &path) { ::unlink(path.c_str()); }

Leftover removeLeftover(const std::string &path, std::int64_t minimumAge) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) {
    return Leftover::notOurs;
  }
  if (std::int64_t(::time(nullptr)) - std::int64_t(seen.st_mtime) < minimumAge) {
    return Leftover::tooRecent;
  }
  return ::unlink(path.c_str()) == 0 ? Leftover::removed : Leftover::notOurs;
}

} // namespace kestro::WorkspaceDisk
