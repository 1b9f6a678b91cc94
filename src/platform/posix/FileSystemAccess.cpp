#include "platform/FileSystemAccess.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

const FileSystemAccess &FileSystemAccess::live() {
  // Never destroyed: a PATH walk on a pool thread may still use it while the process exits.
  static const auto *access = new FileSystemAccess{
      [](const std::string &path) {
        struct stat info {};
        if (path.empty() || ::stat(path.c_str(), &info) != 0) {
          return EntryKind::none;
        }
        return S_ISDIR(info.st_mode) ? EntryKind::directory : EntryKind::file;
      },
      [](const std::string &path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }};
  return *access;
}

} // namespace kestro
