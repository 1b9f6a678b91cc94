#include "connectors/claude/ClaudeSessionPresence.hpp"

#include <string_view>
#include <system_error>

namespace kestro::ClaudeSessionPresence {

namespace fs = std::filesystem;

std::optional<std::set<std::string>> transcriptIDs(const fs::path &projectsDirectory) {
  constexpr std::string_view extension = ".jsonl";
  std::error_code error;
  fs::directory_iterator projects(projectsDirectory, error);
  if (error) {
    return std::nullopt;
  }
  std::set<std::string> ids;
  for (; projects != fs::directory_iterator(); projects.increment(error)) {
    std::error_code lookError;
    if (projects->symlink_status(lookError).type() != fs::file_type::directory || lookError) {
      continue;
    }
    std::error_code listError;
    fs::directory_iterator folder(projects->path(), listError);
    if (listError) {
      return std::nullopt;
    }
    for (; folder != fs::directory_iterator(); folder.increment(listError)) {
      std::string name = folder->path().filename().string();
      if (name.ends_with(extension)) {
        ids.insert(name.substr(0, name.size() - extension.size()));
      }
    }
    if (listError) {
      return std::nullopt;
    }
  }
  if (error) {
    return std::nullopt;
  }
  return ids;
}

} // namespace kestro::ClaudeSessionPresence
