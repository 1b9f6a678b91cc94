/*
 * Moves one file or folder into a trash on its own file system, in the freedesktop.org layout of a
 * "files" and an "info" folder. The home trash is tried first, then one at the top of the item's
 * file system; mount points and unsuitable file systems are refused. The record is created
 * exclusively and synced before the item moves, which reserves the name and keeps the original
 * path known. Work goes through open folder descriptors, so that a folder renamed meanwhile does
 * not redirect it.
 */
#include "platform/FreedesktopTrash.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <optional>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/Environment.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/NoReplaceMove.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/WorkspaceDisk.hpp"
#include "util/Hex.hpp"

namespace kestro::FreedesktopTrash {
namespace {

using WorkspaceDisk::Refusal;

// The default argument is evaluated at each call, so it picks up errno as the failed call left it.
// Pass the code explicitly when cleanup runs in between.
[[noreturn]] void fail(const char *call, int code = errno) { throw System::Failure(call, code); }

// For items that cannot go to a trash, as opposed to a system call that failed unexpectedly.
[[noreturn]] void refuse(const std::string &why) {
  throw Refusal(Refusal::Reason::noTrash, "not recyclable: " + why);
}

FileDescriptor openFolder(const std::string &path) {
  FileDescriptor folder(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!folder) {
    fail("open");
  }
  return folder;
}

// The owner-only folder `name` in `parent`, made when missing; nothing when it is a link, not a
// folder, or not this user's alone.
std::optional<FileDescriptor> privateFolder(int parent, const char *name, std::uint32_t uid) {
  // An existing folder is fine here; the checks below decide whether it may be used.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
    return std::nullopt;
  }
  FileDescriptor folder(
      ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat seen {};
  // The checks look at the opened descriptor, not at the path again, so the folder checked is the
  // one returned. The mask 077 rejects any group or other permission: 0700 passes, 0750 does not.
  if (!folder || ::fstat(folder.get(), &seen) != 0 || !S_ISDIR(seen.st_mode) ||
      seen.st_uid != uid || (seen.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return folder;
}

// File systems that are no place for a trash of their own: memory, network and kernel ones.
bool refusesTopTrash(const struct statfs &system) {
  switch (static_cast<unsigned long>(system.f_type)) {
  case TMPFS_MAGIC:
  case RAMFS_MAGIC:
  case NFS_SUPER_MAGIC:
  case SMB_SUPER_MAGIC:
  case 0xFF534D42UL: // CIFS
  case 0xFE534D42UL: // SMB2
  case PROC_SUPER_MAGIC:
  case SYSFS_MAGIC:
  case DEVPTS_SUPER_MAGIC:
  case CGROUP_SUPER_MAGIC:
  case CGROUP2_SUPER_MAGIC:
  case DEBUGFS_MAGIC:
  case TRACEFS_MAGIC:
  case SECURITYFS_MAGIC:
  case BPF_FS_MAGIC:
  case HUGETLBFS_MAGIC:
  case 0x19800202UL: // mqueue
  case PSTOREFS_MAGIC:
  case AUTOFS_SUPER_MAGIC:
    return true;
  default:
    return false;
  }
}

// The longest name an item may have in the trash: its record adds ".trashinfo" to it, and both
// must fit the 255 bytes a name may hold.
constexpr std::size_t maxTrashNameBytes = 255 - std::string_view(".trashinfo").size();

// The name cut to fit the trash: the part before its first dot (past a leading one) loses bytes
// from its end, whole UTF-8 characters at a time, so that the numbering and a short extension
// stay; with a long extension the whole name is cut. The record keeps the full original path.
std::string fittedTrashName(const std::string &name) {
  if (name.size() <= maxTrashNameBytes) {
    return name;
  }
  // The search starts at 1 so that the leading dot of a hidden file does not make the whole name
  // an extension.
  std::size_t dot = name.find('.', 1);
  if (dot != std::string::npos && name.size() - dot > 64) {
    dot = std::string::npos;
  }
  const std::string tail = dot == std::string::npos ? std::string() : name.substr(dot);
  // The tail has at most 64 bytes, so at least 245 - 64 = 181 remain and the subtraction cannot
  // wrap.
  std::size_t keep = maxTrashNameBytes - tail.size();
  // The byte at keep is the first one cut. While it is a UTF-8 continuation byte (10xxxxxx), the
  // cut lies inside a character and moves back to its start.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return name.substr(0, keep) + tail;
}

// "/a/b" gives "/a", and "/a" gives "/" rather than an empty string.
std::string parentOf(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string localDeletionDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

// An open trash folder together with its path: the descriptor is used for the work, the path is
// what the caller gets back.
struct TrashFolder {
  FileDescriptor folder;
  std::string path;
  // The top folder whose trash this is; empty for the home trash (paths are then absolute).
  std::string top;
};

// Gives nothing when the data folder is unusable or on another device, which sends the caller on
// to the top trash. A "Trash" that exists but is not private throws instead, so there is no
// fallback in that case.
std::optional<TrashFolder> homeTrash(const Settings &settings, dev_t device) {
  if (settings.dataHome.empty() || settings.dataHome.front() != '/') {
    return std::nullopt;
  }
  // Errors are ignored because a folder that could not be made fails to open below.
  std::error_code ignored;
  if (!std::filesystem::exists(settings.dataHome, ignored)) {
    std::filesystem::create_directories(settings.dataHome, ignored);
    ::chmod(settings.dataHome.c_str(), 0700);
  }
  FileDescriptor data(
      ::open(settings.dataHome.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  struct stat seen {};
  // A rename cannot cross file systems, so the trash must be on the item's device.
  if (!data || ::fstat(data.get(), &seen) != 0 || seen.st_dev != device) {
    return std::nullopt;
  }
  auto trash = privateFolder(data.get(), "Trash", settings.userId);
  if (!trash) {
    refuse("the home trash is not a private folder");
  }
  return TrashFolder{std::move(*trash), settings.dataHome + "/Trash", {}};
}

TrashFolder topTrash(const std::string &realParent, dev_t device, std::uint32_t uid) {
  // The top of the file system: the highest folder above the item still on its device.
  std::string top = realParent;
  // With a volume mounted at /mnt/usb, "/mnt/usb/docs" climbs to "/mnt/usb" and stops, since
  // "/mnt" is on another device.
  while (top != "/") {
    std::string up = parentOf(top);
    struct stat seen {};
    if (::stat(up.c_str(), &seen) != 0 || seen.st_dev != device) {
      break;
    }
    top = up;
  }
  FileDescriptor topFolder = openFolder(top);
  // Empty for the root, so that the joined path does not begin with two slashes.
  std::string prefix = top == "/" ? std::string() : top;
  std::string own = std::to_string(uid);
  FileDescriptor shared(::openat(topFolder.get(), ".Trash",
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat seen {};
  // A shared ".Trash" counts only as a real folder with the sticky bit, which keeps users from
  // removing each other's entries. Otherwise, or when no private subfolder can be had in it, the
  // user's own folder is used, such as ".Trash-1000".
  if (shared && ::fstat(shared.get(), &seen) == 0 && S_ISDIR(seen.st_mode) &&
      (seen.st_mode & S_ISVTX) != 0) {
    if (auto mine = privateFolder(shared.get(), own.c_str(), uid)) {
      return {std::move(*mine), prefix + "/.Trash/" + own, top};
    }
  }
  std::string name = ".Trash-" + own;
  auto mine = privateFolder(topFolder.get(), name.c_str(), uid);
  if (!mine) {
    refuse("no private trash folder can be made in " + top);
  }
  return {std::move(*mine), prefix + "/" + name, top};
}

} // namespace

Settings Settings::current() {
  Settings settings;
  auto environment = System::currentEnvironment();
  // A relative value is ignored, as if the variable were not set.
  if (auto data = environment.find("XDG_DATA_HOME");
      data != environment.end() && !data->second.empty() && data->second.front() == '/') {
    settings.dataHome = data->second;
  } else {
    settings.dataHome = System::homeDirectory() + "/.local/share";
  }
  settings.userId = System::currentUserId();
  return settings;
}

// Works on bytes, so a two-byte UTF-8 letter becomes two escapes. The slash stays plain because
// whole paths are encoded.
std::string percentEncoded(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(upperHexDigit(c >> 4));
      out.push_back(upperHexDigit(c));
    }
  }
  return out;
}

// The number goes before the first dot, so "a.tar.gz" with 2 becomes "a.2.tar.gz" and keeps its
// extensions. A name without a dot gets it at the end.
std::string numberedName(std::string_view name, int n) {
  std::string suffix = "." + std::to_string(n);
  auto dot = name.find('.');
  if (dot == std::string_view::npos) {
    return std::string(name) + suffix;
  }
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

Trashed moveToTrash(const std::string &path, const Settings &settings) {
  auto slash = path.rfind('/');
  // The order matters: the first two tests ensure that a slash was found. "/" and paths ending in
  // a slash name no item.
  if (path.empty() || path.front() != '/' || slash + 1 >= path.size()) {
    throw Refusal(Refusal::Reason::invalid, "no item to trash: " + path);
  }
  std::string name = path.substr(slash + 1);
  FileDescriptor parent = openFolder(parentOf(path));
  struct stat folder {};
  if (::fstat(parent.get(), &folder) != 0) {
    fail("fstat");
  }
  struct statx item {};
  // The item is looked at without following it, so a symbolic link is trashed itself.
  if (::statx(parent.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &item) != 0) {
    fail("lstat");
  }
  dev_t device = makedev(item.stx_dev_major, item.stx_dev_minor);
  // A bind mount can have the same device as its parent, which the device comparison misses. The
  // mask tells whether the kernel reports this attribute at all.
  bool mountRoot = (item.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                   (item.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (mountRoot || device != folder.st_dev) {
    refuse("a mount point");
  }

  std::optional<TrashFolder> trash = homeTrash(settings, device);
  if (!trash) {
    struct statfs system {};
    if (::fstatfs(parent.get(), &system) != 0) {
      fail("fstatfs");
    }
    if (refusesTopTrash(system)) {
      refuse("a memory, network or system file system");
    }
    std::string realParent = System::finalPathOfDescriptor(parent.get()).value_or(parentOf(path));
    trash = topTrash(realParent, device, settings.userId);
  }
  auto files = privateFolder(trash->folder.get(), "files", settings.userId);
  auto info = privateFolder(trash->folder.get(), "info", settings.userId);
  if (!files || !info) {
    refuse("the trash folders are not private");
  }

  std::string recorded = path;
  if (!trash->top.empty()) {
    std::string realParent = System::finalPathOfDescriptor(parent.get()).value_or(parentOf(path));
    std::string full = (realParent == "/" ? std::string() : realParent) + "/" + name;
    // The record in a top trash is relative to its top: with "/mnt/usb", the item
    // "/mnt/usb/docs/a" is recorded as "docs/a".
    recorded = trash->top == "/" ? full.substr(1) : full.substr(trash->top.size() + 1);
  }
  std::string record = "[Trash Info]\nPath=" + percentEncoded(recorded) +
                       "\nDeletionDate=" + localDeletionDate() + "\n";

  for (int n = 1; n <= 10000; ++n) {
    std::string candidate = fittedTrashName(n == 1 ? name : numberedName(name, n));
    std::string infoName = candidate + ".trashinfo";
    // O_EXCL makes the record file the reservation: of two processes trying one name, a single one
    // succeeds and the other goes on to the next number.
    FileDescriptor reserved(::openat(info->get(), infoName.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!reserved) {
      if (errno == EEXIST) {
        continue;
      }
      fail("open");
    }
    auto drop = [&] { ::unlinkat(info->get(), infoName.c_str(), 0); };
    if (::write(reserved.get(), record.data(), record.size()) !=
            static_cast<ssize_t>(record.size()) ||
        ::fsync(reserved.get()) != 0) {
      // Saved first, because removing the record may overwrite errno.
      int code = errno;
      drop();
      fail("write", code);
    }
    int code = System::moveWithoutReplacing(parent.get(), name, files->get(), candidate);
    // The record name was free but "files" already holds such an item. The reservation is given up
    // and the next number tried.
    if (code == EEXIST) {
      drop();
      continue;
    }
    if (code != 0) {
      drop();
      fail("rename", code);
    }
    ::fsync(files->get());
    ::fsync(info->get());
    return {trash->path, candidate};
  }
  fail("rename", EEXIST);
}

} // namespace kestro::FreedesktopTrash
