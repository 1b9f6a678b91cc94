#include "host_kit/install/UserPath.hpp"

#include "platform/PlatformPath.hpp"

namespace kestro::UserPath {

namespace fs = std::filesystem;

namespace {

std::string normalText(const fs::path &path) {
  return PlatformPath::normalized(path.lexically_normal().string());
}

} // namespace

fs::path commandFolder(const fs::path &home) { return home / ".local" / "bin"; }

bool pointsInto(std::string_view target, const fs::path &linkFolder,
                const fs::path &programFolder) {
  if (target.empty()) {
    return false;
  }
  fs::path named(target);
  if (named.is_relative()) {
    named = linkFolder / named;
  }
  const std::string entry = normalText(named);
  const std::string folder = normalText(programFolder);
  return PlatformPath::same(entry, folder) ||
         PlatformPath::same(fs::path(entry).parent_path().string(), folder);
}

bool remove(const fs::path &commandFolder, const fs::path &programFolder) {
  bool removed = false;
  std::error_code error;
  for (fs::directory_iterator entry(commandFolder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code linkError;
    if (!entry->is_symlink(linkError) || linkError) {
      continue;
    }
    const fs::path target = fs::read_symlink(entry->path(), linkError);
    if (linkError || !pointsInto(target.string(), commandFolder, programFolder)) {
      continue;
    }
    // Removing a link never touches what it names.
    removed = fs::remove(entry->path(), linkError) || removed;
  }
  return removed;
}

} // namespace kestro::UserPath
