#include "host_kit/install/ProgramFolder.hpp"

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
  return FileRemoval::removeFilesIn(folder, isInstalledFile);
}

} // namespace kestro::ProgramFolder
