#include "platform/FileRemoval.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/FileDescriptor.hpp"

namespace kestro::FileRemoval {

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in an open folder, "." and ".." left out. The descriptor stays open.
std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return names;
  }
  DIR *listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent *entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(listing);
  return names;
}

// Removes `name` in the open folder `parent`, with everything below it.
bool removeEntry(int parent, const std::string &name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) {
    return true;
  }
  if (errno != EISDIR && errno != EPERM) {
    return false;
  }
  // A folder: opened without following a link, so a link put in its place fails here.
  FileDescriptor folder(::openat(parent, name.c_str(), folderFlags));
  if (!folder) {
    return errno == ENOENT;
  }
  bool emptied = true;
  for (const auto &child : namesIn(folder.get())) {
    emptied = removeEntry(folder.get(), child) && emptied;
  }
  folder.reset();
  return emptied && (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// The folder holding `path` and the last component's name; the parent's own path is followed as
// usual.
FileDescriptor openParent(const std::filesystem::path &path, std::string &name) {
  const std::filesystem::path normal = path.lexically_normal();
  const std::filesystem::path last =
      normal.has_filename() ? normal : normal.parent_path(); // a trailing "/"
  name = last.filename().string();
  std::filesystem::path parent = last.parent_path();
  if (parent.empty()) {
    parent = ".";
  }
  return FileDescriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

bool removeTree(const std::filesystem::path &path) {
  std::string name;
  FileDescriptor parent = openParent(path, name);
  if (!parent) {
    return errno == ENOENT;
  }
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  return removeEntry(parent.get(), name);
}

bool removeFilesIn(const std::filesystem::path &folder,
                   const std::function<bool(std::string_view name)> &select) {
  std::string name;
  FileDescriptor parent = openParent(folder, name);
  if (!parent) {
    return errno == ENOENT;
  }
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  FileDescriptor opened(::openat(parent.get(), name.c_str(), folderFlags));
  if (!opened) {
    return errno == ENOENT;
  }
  for (const auto &entry : namesIn(opened.get())) {
    if (select(entry)) {
      // Without AT_REMOVEDIR a folder of that name stays.
      ::unlinkat(opened.get(), entry.c_str(), 0);
    }
  }
  opened.reset();
  // Only an empty folder goes; anything else of the user's keeps it.
  return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

} // namespace kestro::FileRemoval
