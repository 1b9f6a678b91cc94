/*
 * Makes and recognises the two name patterns an update leaves in the program folder, and deletes
 * matching entries. The recognisers check length, fixed characters and hexadecimal digits, so a
 * change to either generator must be matched in its recogniser and in the tail length.
 */
#include "host_kit/install/OldCopies.hpp"

#include <cctype>
#include <vector>

#include "connector_kit/store/UUID.hpp"
#include "util/Text.hpp"

namespace kestro::OldCopies {

std::string nameFor(std::string_view name) {
  // The first eight characters of a UUID's text are its first group, so the cut contains no
  // hyphen.
  return std::string(name) + "." + text::asciiUppercased(UUID::random().text().substr(0, 8)) +
         ".old";
}

namespace {
constexpr std::size_t tail = 1 + 8 + 4; // ".XXXXXXXX.old"
} // namespace

bool isOldCopyName(std::string_view name) {
  // For "tool.1A2B3C4D.old", 17 characters, the 13-character tail starts at index 4. A name of 13
  // characters or fewer has no original name before the tail.
  if (name.size() <= tail) {
    return false;
  }
  const std::string_view end = name.substr(name.size() - tail);
  if (end[0] != '.' || !text::asciiEqualsIgnoringCase(end.substr(9), ".old")) {
    return false;
  }
  for (char c : end.substr(1, 8)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string stagingName() {
  return ".kestro-update-" + text::asciiUppercased(UUID::random().text());
}

bool isStagingName(std::string_view name) {
  constexpr std::string_view prefix = ".kestro-update-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 36) {
    return false;
  }
  name.remove_prefix(prefix.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    // Hyphens separate the UUID's 8-4-4-4-12 groups, hence these four offsets within 36
    // characters.
    const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
    if (hyphen ? name[at] != '-' : !std::isxdigit(static_cast<unsigned char>(name[at]))) {
      return false;
    }
  }
  return true;
}

void removeIn(const std::filesystem::path &folder) {
  // Paths are gathered first and deleted after the loop, so the folder does not change while it is
  // being listed.
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (isStagingName(name)) {
      found.push_back(entry->path());
    }
    if (!isOldCopyName(name)) {
      continue;
    }
    // Without the entry it was replaced by, the old copy is the only one left.
    std::error_code statusError;
    // The link itself is examined, so a dangling link still counts as the replacement. If the
    // status cannot be read, exists gives false and the old copy stays.
    const auto replacement =
        std::filesystem::symlink_status(folder / name.substr(0, name.size() - tail), statusError);
    if (std::filesystem::exists(replacement)) {
      found.push_back(entry->path());
    }
  }
  if (error) {
    return;
  }
  for (const auto &path : found) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

} // namespace kestro::OldCopies
