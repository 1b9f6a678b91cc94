/*
 * Decides by name what in the program folder belongs to the host and deletes it. `remove` works in
 * two passes: it first collects leftover folders and takes them out whole, then hands
 * `isInstalledFile` to `FileRemoval::removeFilesIn` as the filter and returns its answer. An error
 * while listing ends the first pass but does not stop the second.
 */
#include "host_kit/install/ProgramFolder.hpp"

#include <vector>

#include "host_kit/install/OldCopies.hpp"
#include "platform/FileRemoval.hpp"

namespace kestro::ProgramFolder {

namespace {

// "<name>.so", optionally followed by version numbers: ".1", ".1.2.3".
bool isSharedLibrary(std::string_view name) {
  const auto suffix = name.find(".so");
  if (suffix == std::string_view::npos || suffix == 0) {
    return false;
  }
  std::string_view rest = name.substr(suffix + 3);
  // "libx.so.1.2" leaves ".1.2", and each round takes one dot and its digits until nothing is
  // left. "libx.so." fails on the size, "libx.so.1a" on the "a".
  while (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2) {
      return false;
    }
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      ++digits;
    }
    if (digits == 0) {
      return false;
    }
    rest.remove_prefix(digits);
  }
  return true;
}

} // namespace

bool isInstalledFile(std::string_view name) {
  if (name == "kestro" || name == "kestrow") {
    return true;
  }
  return isSharedLibrary(name) || OldCopies::isOldCopyName(name);
}

bool remove(const std::filesystem::path &folder) {
  // An update's leftovers that are folders (a killed update's staging folder, the old copy of
  // a folder) go whole first; files are never taken this way.
  std::vector<std::filesystem::path> leftovers;
  std::error_code error;
  const bool linked = std::filesystem::is_symlink(std::filesystem::symlink_status(folder, error));
  for (std::filesystem::directory_iterator entry(folder, error), end;
       !linked && !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::error_code statusError;
    if ((OldCopies::isStagingName(name) || OldCopies::isOldCopyName(name)) &&
        entry->symlink_status(statusError).type() == std::filesystem::file_type::directory) {
      leftovers.push_back(entry->path());
    }
  }
  // Deletion waits until the walk is over, because it is unspecified whether a directory iterator
  // sees changes made while it runs.
  for (const auto &leftover : leftovers) {
    FileRemoval::removeTree(leftover);
  }
  return FileRemoval::removeFilesIn(folder, isInstalledFile);
}

} // namespace kestro::ProgramFolder
