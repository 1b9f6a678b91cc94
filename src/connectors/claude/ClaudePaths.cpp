#include "connectors/claude/ClaudePaths.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "connectors/claude/ClaudeText.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/WindowsPath.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> nonEmptyValue(const Environment &environment, const std::string &name) {
  auto found = environment.find(name);
  if (found == environment.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second;
}

// Windows variable names ignore letter case.
std::optional<std::string> windowsValue(const Environment &environment, std::string_view name) {
  for (const auto &[key, value] : environment) {
    if (text::asciiEqualsIgnoringCase(key, name) && !value.empty()) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> sortedEntryNames(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    return names;
  }
  for (const auto &entry : entries) {
    names.push_back(entry.path().filename().string());
  }
  // The system lists in no particular order; name order makes ties come out the same each time.
  std::sort(names.begin(), names.end());
  return names;
}

// The integers of a name split at ".", empty pieces kept; none unless every piece is one (and,
// when a count is given, there are exactly that many).
std::optional<ClaudePaths::Version> versionNumbers(std::string_view name,
                                                   std::optional<std::size_t> count) {
  ClaudePaths::Version numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    auto number = claude::decimalInteger(name.substr(start, dot - start));
    if (!number) {
      return std::nullopt;
    }
    numbers.push_back(*number);
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (count && numbers.size() != *count) {
    return std::nullopt;
  }
  return numbers;
}

fs::file_time_type modificationTime(const std::string &path) {
  std::error_code error;
  auto time = fs::last_write_time(path, error);
  return error ? fs::file_time_type::min() : time;
}

} // namespace

ClaudePaths::ClaudePaths(fs::path home, std::optional<std::vector<fs::path>> desktopSessions,
                         const AgentBinary::Context &context)
    : claudeHome(std::move(home)) {
  if (desktopSessions) {
    desktopSessionsDirectories = std::move(*desktopSessions);
  } else if (PlatformPath::same(claudeHome.string(), defaultClaudeHome(context).string())) {
    desktopSessionsDirectories = defaultDesktopSessionsDirectories(context);
  }
}

fs::path ClaudePaths::defaultClaudeHome(const AgentBinary::Context &context) {
  if (auto configured = nonEmptyValue(context.environment, "CLAUDE_CONFIG_DIR");
      configured && PlatformPath::isAbsolute(*configured)) {
    return fs::path(*configured);
  }
  return fs::path(context.home) / ".claude";
}

std::vector<std::string> ClaudePaths::desktopDataRoots(const AgentBinary::Context &context) {
  std::string config;
  if (auto configured = nonEmptyValue(context.environment, "XDG_CONFIG_HOME");
      configured && PlatformPath::isAbsolute(*configured)) {
    config = *configured;
  } else {
    config = PlatformPath::join(context.home, ".config");
  }
  return {PlatformPath::join(config, "Claude")};
}

std::vector<std::string>
ClaudePaths::windowsDesktopDataRoots(const std::string &home, const Environment &environment,
                                     const std::vector<std::string> &packageNames) {
  std::string roaming = windowsValue(environment, "APPDATA").value_or(home + "\\AppData\\Roaming");
  std::string local = windowsValue(environment, "LOCALAPPDATA").value_or(home + "\\AppData\\Local");
  std::string packages = local + "\\Packages";
  std::vector<std::string> claudePackages;
  for (const auto &name : packageNames) {
    if (name.starts_with("Claude_")) {
      claudePackages.push_back(name);
    }
  }
  std::sort(claudePackages.begin(), claudePackages.end());
  std::vector<std::string> roots{roaming + "\\Claude"};
  for (const auto &name : claudePackages) {
    roots.push_back(packages + "\\" + name + "\\LocalCache\\Roaming\\Claude");
  }
  return roots;
}

std::vector<fs::path>
ClaudePaths::defaultDesktopSessionsDirectories(const AgentBinary::Context &context) {
  std::vector<fs::path> folders;
  for (const auto &root : desktopDataRoots(context)) {
    folders.push_back(fs::path(root) / "claude-code-sessions");
  }
  return folders;
}

std::vector<std::string> ClaudePaths::desktopClaudeCodeRoots(const AgentBinary::Context &context) {
  std::vector<std::string> roots;
  for (const auto &root : desktopDataRoots(context)) {
    roots.push_back(PlatformPath::join(root, "claude-code"));
  }
  return roots;
}

std::vector<std::string> ClaudePaths::installedBinaries(const AgentBinary::Context &context) {
  std::vector<std::string> binaries;
  if (auto found = AgentBinary::detect("claude", {}, FileSystemAccess::live(), context)) {
    binaries.push_back(*found);
  }
  for (const auto &root : desktopClaudeCodeRoots(context)) {
    if (auto copy = newestVersionedBinary(root, "claude")) {
      binaries.push_back(*copy);
    }
  }
  return binaries;
}

std::optional<std::string> ClaudePaths::newestVersionedBinary(const std::string &folder,
                                                              const std::string &executable) {
  std::vector<std::pair<std::string, Version>> versioned;
  for (auto &name : sortedEntryNames(folder)) {
    if (auto numbers = versionNumbers(name, std::nullopt)) {
      versioned.emplace_back(std::move(name), std::move(*numbers));
    }
  }
  std::stable_sort(versioned.begin(), versioned.end(),
                   [](const auto &a, const auto &b) { return b.second < a.second; });
  for (const auto &[name, numbers] : versioned) {
    std::string versionFolder = PlatformPath::join(folder, name);
    std::string direct = PlatformPath::join(versionFolder, executable);
    if (PlatformPath::isExecutableFile(direct)) {
      return direct;
    }
    std::optional<std::string> newest;
    fs::file_time_type newestTime;
    for (const auto &entry : sortedEntryNames(versionFolder)) {
      std::string nested = PlatformPath::join(PlatformPath::join(versionFolder, entry), executable);
      if (!PlatformPath::isExecutableFile(nested)) {
        continue;
      }
      auto time = modificationTime(nested);
      if (!newest || time > newestTime) {
        newest = nested;
        newestTime = time;
      }
    }
    if (newest) {
      return newest;
    }
  }
  return std::nullopt;
}

std::optional<ClaudePaths::Version> ClaudePaths::parseVersion(std::string_view text) {
  auto words = text::splitDroppingEmpty(text, " ");
  return versionNumbers(words.empty() ? std::string() : words.front(), 3);
}

std::optional<ClaudePaths::Version> ClaudePaths::versionInPath(std::string_view path) {
  auto pieces = text::splitDroppingEmpty(path, "/\\");
  std::size_t looked = 0;
  for (auto piece = pieces.rbegin(); piece != pieces.rend() && looked < 6; ++piece, ++looked) {
    if (auto version = parseVersion(*piece)) {
      return version;
    }
  }
  return std::nullopt;
}

} // namespace kestro
