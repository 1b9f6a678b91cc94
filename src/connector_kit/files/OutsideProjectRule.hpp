#pragma once

// Decides whether an agent's working folder lies outside every project: the home folder, its
// Desktop, Downloads and Documents, the system's root and temporary folders, the folder where
// new projects are made, or an agent's own workspace. Only those folders themselves count, never
// folders below them, however a path to them is spelt. A pure test over texts; nothing on disk
// is consulted, so a link to one of them is not seen.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Environment.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

// Whose path rules a rule applies: this host's, or Windows' (drive letters, "\", any letter case).
enum class PathStyle { posix, windows };

struct OutsideProjectRule {
  std::string homeDirectory;
  std::map<TaskSource, std::string> agentWorkspaces;
  std::optional<std::string> projectsRoot;
  PathStyle style = PathStyle::posix;

  static constexpr std::array<std::string_view, 3> homeSubdirectories = {"Desktop", "Downloads",
                                                                         "Documents"};

  // The system folders that are never projects, built once per process from its environment.
  // This host: "/", "/tmp", "/var/tmp" and TMPDIR when set. Windows: SystemDrive (or "C:") with
  // "\", then TEMP and TMP when set.
  static const std::vector<std::string> &systemDirectories(PathStyle style = PathStyle::posix);
  static std::vector<std::string> systemDirectories(PathStyle style,
                                                    const Environment &environment);

  // Trimmed, a leading "~" expanded to `home` (when `home` is not empty), trailing separators
  // removed down to the root. A path of this host is also cut at a NUL and, when absolute, has
  // its "." and ".." steps and doubled separators resolved as text.
  static std::string normalized(std::string_view path, std::string_view home,
                                PathStyle style = PathStyle::posix);

  // True when the working folder is outside every project.
  bool contains(std::string_view workingDirectory) const;
  bool contains(std::string_view workingDirectory,
                const std::vector<std::string> &systemFolders) const;

  bool operator==(const OutsideProjectRule &) const = default;
};

} // namespace kestro
