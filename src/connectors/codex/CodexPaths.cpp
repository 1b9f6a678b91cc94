/*
 * Finds databases and programs through the injected `Files` functions. A database lookup lists the
 * home folder, turns each name into a number and keeps the highest. A program lookup returns the
 * first hit among its places in order, and the Windows one ends with the newest copy in a folder
 * of versions. Windows paths are built as text, so that search does not depend on the system it
 * runs on.
 */
#include "connectors/codex/CodexPaths.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "platform/PlatformPath.hpp"
#include "platform/WindowsPath.hpp"

namespace kestro::codex {

namespace {

// The number between "<prefix>_" and ".sqlite": decimal, an optional sign, within 64 bits.
std::optional<std::int64_t> databaseNumber(std::string_view name, std::string_view prefix) {
  // For the prefix "state", "state_12.sqlite" gives 12, while "state_12.sqlite-wal" fails on its
  // ending.
  constexpr std::string_view ending = ".sqlite";
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '_' ||
      !name.ends_with(ending) || name.size() < prefix.size() + 1 + ending.size()) {
    return std::nullopt;
  }
  std::string_view digits =
      name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - ending.size());
  // `from_chars` takes a minus sign but no plus, so a plus is removed by hand. "+-7" is refused
  // here because the rest would otherwise read as -7.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) {
      return std::nullopt;
    }
  }
  std::int64_t number = 0;
  const char *end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, number);
  // The whole text must be used up: "12a" stops early and a number beyond 64 bits sets the error,
  // so both are refused.
  if (digits.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return number;
}

std::string joined(std::string_view base, std::string_view component, CodexPaths::PathStyle style) {
  return style == CodexPaths::PathStyle::windows ? WindowsPath::join(base, component)
                                                 : PlatformPath::join(base, component);
}

bool isExecutable(const std::string &path, const CodexPaths::Files &files,
                  CodexPaths::PathStyle style) {
  return style == CodexPaths::PathStyle::windows
             ? WindowsPath::isExecutableFile(path, files.access)
             : PlatformPath::isExecutableFile(path, files.access);
}

// An unset function and a folder that cannot be listed both give an empty list, so callers simply
// loop over nothing.
std::vector<std::string> listing(const CodexPaths::Files &files, const std::string &folder) {
  if (!files.contents) {
    return {};
  }
  return files.contents(folder).value_or(std::vector<std::string>{});
}

// A variable set to empty text is returned as such; only an absent one gives nothing and lets the
// caller's default apply.
std::optional<std::string> variable(const Environment &environment, const std::string &name) {
  auto found = environment.find(name);
  if (found == environment.end()) {
    return std::nullopt;
  }
  return found->second;
}

} // namespace

const CodexPaths::Files &CodexPaths::Files::live() {
  // Built once on first use and kept until the program ends, so the returned reference can serve
  // as a default argument.
  static const Files files{
      FileSystemAccess::live(),
      [](const std::string &folder) -> std::optional<std::vector<std::string>> {
        std::error_code error;
        std::filesystem::directory_iterator entries(folder, error);
        if (error) {
          return std::nullopt;
        }
        std::vector<std::string> names;
        for (const auto &entry : entries) {
          names.push_back(entry.path().filename().string());
        }
        return names;
      },
      [](const std::string &path) -> std::optional<std::filesystem::file_time_type> {
        std::error_code error;
        auto time = std::filesystem::last_write_time(path, error);
        if (error) {
          return std::nullopt;
        }
        return time;
      }};
  return files;
}

std::optional<std::filesystem::path> CodexPaths::latestDatabase(std::string_view prefix,
                                                                const Files &files) const {
  std::optional<std::string> chosen;
  std::int64_t highest = 0;
  for (const auto &name : listing(files, codexHome.string())) {
    auto number = databaseNumber(name, prefix);
    // The first match is taken whatever its number, so a negative one is not lost against the
    // starting 0. Numbers decide, not text: of "state_9.sqlite" and "state_12.sqlite" the second
    // is chosen.
    if (number && (!chosen || *number > highest)) {
      chosen = name;
      highest = *number;
    }
  }
  if (!chosen) {
    return std::nullopt;
  }
  return codexHome / *chosen;
}

std::optional<std::string> CodexPaths::detectCodexBinary(const Files &files,
                                                         const AgentBinary::Context &context) {
  return AgentBinary::detect("codex", {}, files.access, context);
}

std::optional<std::string>
CodexPaths::detectWindowsCodexBinary(const Files &files, const AgentBinary::Context &context) {
  const Environment &environment = context.environment;
  const std::string roaming =
      variable(environment, "APPDATA").value_or(context.home + "\\AppData\\Roaming");
  const std::string local =
      variable(environment, "LOCALAPPDATA").value_or(context.home + "\\AppData\\Local");

  const std::string vendored = roaming + "\\npm\\node_modules\\@openai\\codex\\vendor\\"
                                         "x86_64-pc-windows-msvc\\codex\\codex.exe";
  if (WindowsPath::isExecutableFile(vendored, files.access)) {
    return vendored;
  }

  // The list is built with the common folders first, then nvm's, then those of the PATH; repeats
  // are kept.
  std::vector<std::string> folders =
      AgentBinary::windowsCommonDirectories(context.home, environment);
  for (auto &folder : AgentBinary::windowsNvmBinDirectories(environment)) {
    folders.push_back(std::move(folder));
  }
  if (auto path = WindowsPath::searchPath(environment)) {
    for (auto &folder : WindowsPath::splitSearchPath(*path)) {
      folders.push_back(std::move(folder));
    }
  }
  if (auto found = WindowsPath::findExecutable("codex", folders, files.access)) {
    return found;
  }
  return newestBinary(local + "\\OpenAI\\Codex\\bin", "codex.exe", files, PathStyle::windows);
}

std::optional<std::string> CodexPaths::newestBinary(const std::string &folder,
                                                    const std::string &executable,
                                                    const Files &files, PathStyle style) {
  std::optional<std::string> newest;
  std::filesystem::file_time_type newestTime = std::filesystem::file_time_type::min();
  for (const auto &name : listing(files, folder)) {
    std::string path = joined(joined(folder, name, style), executable, style);
    if (!isExecutable(path, files, style)) {
      continue;
    }
    std::optional<std::filesystem::file_time_type> time;
    if (files.modificationTime) {
      time = files.modificationTime(path);
    }
    auto stamp = time.value_or(std::filesystem::file_time_type::min());
    // An unreadable time equals the starting value of `newestTime`, so `!newest` is needed to
    // accept a first program without a time. With equal times the greater path wins, which makes
    // the result independent of listing order: folder "b" beats folder "a" whichever is listed
    // first.
    if (!newest || stamp > newestTime || (stamp == newestTime && path > *newest)) {
      newest = std::move(path);
      newestTime = stamp;
    }
  }
  return newest;
}

std::optional<std::string> CodexPaths::detectCodexBinary(const std::filesystem::path &bundle,
                                                         const Files &files) {
  const std::filesystem::path resources = bundle / "Contents" / "Resources";
  // The first hit wins, so the nested program hides the plain one when both are executable.
  for (const char *candidate : {"codex-cli/bin/codex", "codex"}) {
    std::string path = (resources / candidate).string();
    if (PlatformPath::isExecutableFile(path, files.access)) {
      return path;
    }
  }
  return std::nullopt;
}

} // namespace kestro::codex
