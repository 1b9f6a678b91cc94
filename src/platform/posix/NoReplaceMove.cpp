#include "platform/NoReplaceMove.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::System {

int moveWithoutReplacing(int fromFolder, const std::string &fromName, int toFolder,
                         const std::string &toName) {
  if (::renameat2(fromFolder, fromName.c_str(), toFolder, toName.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  int code = errno;
  if (code != EINVAL && code != ENOSYS) {
    return code;
  }
  // No RENAME_NOREPLACE here: a second name for the file, then the first removed. linkat never
  // replaces an existing name. Folders cannot be linked, so they keep the original error.
  struct stat seen {};
  if (::fstatat(fromFolder, fromName.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(seen.st_mode)) {
    return code;
  }
  if (::linkat(fromFolder, fromName.c_str(), toFolder, toName.c_str(), 0) != 0) {
    return errno;
  }
  ::unlinkat(fromFolder, fromName.c_str(), 0);
  return 0;
}

} // namespace kestro::System
