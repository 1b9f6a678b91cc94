/*
 * Builds ordered lists of folders, searches them for an agent's program and prepares the
 * environment such a program starts with. The search joins the caller's folders, the install
 * folders, the node version manager's folder and the PATH into one list, so the order of joining
 * decides which copy is found. The environment step takes a program's path and puts its folder
 * first on the PATH. The path structs at the end reuse the search with a fixed program name and
 * test whether their own folder exists.
 */
#include "connector_kit/process/AgentPaths.hpp"

#include <algorithm>
#include <fstream>

#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

namespace AgentBinary {

namespace {

// A variable that is set but empty comes back as an empty string, distinct from one that is not
// set.
std::optional<std::string> variable(const Environment &environment, const std::string &name) {
  auto found = environment.find(name);
  if (found == environment.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Treats an empty variable as unset so that value_or falls back: an empty BUN_INSTALL gives
// ~/.bun/bin, not "/bin".
std::optional<std::string> nonEmpty(const Environment &environment, const std::string &name) {
  auto value = variable(environment, name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// With home "/home/u", "~/x" becomes "/home/u/x", because substr(1) keeps the slash. A form such
// as "~bob/x" is returned unchanged.
std::string expandTilde(const std::string &path, const std::string &home) {
  if (path == "~") {
    return home;
  }
  if (path.starts_with("~/")) {
    return home + path.substr(1);
  }
  return path;
}

std::string trimmed(std::string text) {
  const char *blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The "prefix" setting of the user's npm configuration file, when it has one.
std::optional<std::string> npmrcPrefix(const std::string &home) {
  // A missing or unreadable file leaves the stream failed, so the loop does not run and the result
  // is empty.
  std::ifstream in(home + "/.npmrc");
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    auto equals = line.find('=');
    // The whole trimmed key must match, so a commented line such as ";prefix=/x" is skipped.
    if (equals == std::string::npos || trimmed(line.substr(0, equals)) != "prefix") {
      continue;
    }
    std::string value = trimmed(line.substr(equals + 1));
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // "${HOME}" is seven characters long and is replaced only at the start: "${HOME}/npm" becomes
    // the home folder plus "/npm".
    if (value.starts_with("${HOME}")) {
      value = home + value.substr(7);
    }
    value = expandTilde(value, home);
    // An empty value does not end the search; a later "prefix" line may still supply one.
    if (!value.empty()) {
      return value;
    }
  }
  return std::nullopt;
}

// "/usr/bin/pi" gives "/usr/bin", "/pi" gives "/" and a bare "pi" gives ".".
std::string directoryOf(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

Context Context::current() {
  return Context{System::homeDirectory(), System::currentEnvironment()};
}

std::vector<std::string> commonDirectories(const Context &context) {
  const std::string &home = context.home;
  const Environment &env = context.environment;
  // The upper-case variable wins over the lower-case one, and ~/.npmrc is read only when neither
  // has a value.
  std::optional<std::string> npmPrefix = nonEmpty(env, "NPM_CONFIG_PREFIX");
  if (!npmPrefix) {
    npmPrefix = nonEmpty(env, "npm_config_prefix");
  }
  if (!npmPrefix) {
    npmPrefix = npmrcPrefix(home);
  }
  std::string dataHome = nonEmpty(env, "XDG_DATA_HOME").value_or(home + "/.local/share");
  return {
      home + "/.local/bin",
      npmPrefix.value_or(home + "/.npm-global") + "/bin",
      nonEmpty(env, "BUN_INSTALL").value_or(home + "/.bun") + "/bin",
      nonEmpty(env, "VOLTA_HOME").value_or(home + "/.volta") + "/bin",
      nonEmpty(env, "PNPM_HOME").value_or(dataHome + "/pnpm"),
      "/usr/local/bin",
  };
}

std::vector<std::string> nvmBinDirectories(const Context &context) {
  if (auto bin = variable(context.environment, "NVM_BIN")) {
    return {*bin};
  }
  return {};
}

std::vector<std::string> windowsCommonDirectories(const std::string &home,
                                                  const Environment &environment) {
  std::string roaming = variable(environment, "APPDATA").value_or(home + "\\AppData\\Roaming");
  std::string local = variable(environment, "LOCALAPPDATA").value_or(home + "\\AppData\\Local");
  std::string programs = variable(environment, "ProgramFiles").value_or("C:\\Program Files");
  return {
      home + "\\.local\\bin",  roaming + "\\npm",     local + "\\Microsoft\\WinGet\\Links",
      home + "\\scoop\\shims", home + "\\.bun\\bin",  local + "\\Volta\\bin",
      local + "\\pnpm",        programs + "\\nodejs",
  };
}

std::vector<std::string> windowsNvmBinDirectories(const Environment &environment) {
  if (auto symlink = variable(environment, "NVM_SYMLINK")) {
    return {*symlink};
  }
  return {};
}

// Only the caller's folders get "~" expanded. Duplicates stay in the list, since only the first
// place of a folder matters when the first match wins.
std::optional<std::string> detect(const std::string &name, const std::vector<std::string> &extra,
                                  const FileSystemAccess &files, const Context &context) {
  std::vector<std::string> folders;
  for (const auto &folder : extra) {
    folders.push_back(expandTilde(folder, context.home));
  }
  for (auto &folder : commonDirectories(context)) {
    folders.push_back(std::move(folder));
  }
  for (auto &folder : nvmBinDirectories(context)) {
    folders.push_back(std::move(folder));
  }
  if (auto path = PlatformPath::searchPath(context.environment)) {
    for (auto &folder : PlatformPath::splitSearchPath(*path)) {
      folders.push_back(std::move(folder));
    }
  }
  return PlatformPath::findExecutable(name, folders, files);
}

// For "/usr/local/bin/pi" linking to "/opt/pi/bin/pi" the result is "/usr/local/bin", then
// "/opt/pi/bin". When the final path cannot be found, only the first folder is returned.
std::vector<std::string> pathDirectories(const std::string &executable) {
  std::vector<std::string> folders{directoryOf(executable)};
  if (auto resolved = System::finalPath(executable)) {
    std::string target = directoryOf(*resolved);
    if (std::find(folders.begin(), folders.end(), target) == folders.end()) {
      folders.push_back(target);
    }
  }
  return folders;
}

Environment environment(const std::string &executable, const Environment &adding,
                        const Environment &base) {
  Environment result = base;
  std::vector<std::string> front = pathDirectories(executable);
  std::vector<std::string> entries =
      PlatformPath::splitSearchPath(PlatformPath::searchPath(base).value_or(""));
  // Drops the old places of the program's folders so that each stands only at the front. For
  // "/opt/a/pi", when it is no link, the PATH "/usr/bin:/opt/a:/bin" becomes
  // "/opt/a:/usr/bin:/bin".
  std::erase_if(entries, [&](const std::string &entry) {
    return std::find(front.begin(), front.end(), entry) != front.end();
  });
  front.insert(front.end(), entries.begin(), entries.end());
  PlatformPath::setSearchPath(PlatformPath::joinSearchPath(front), result);
  // Runs after the PATH is set, so a search path given in `adding` under the same name replaces
  // the rebuilt one whole.
  for (const auto &[name, value] : adding) {
    result[name] = value;
  }
  return result;
}

} // namespace AgentBinary

namespace {
std::filesystem::path home() { return System::homeDirectory(); }
bool isFolder(const std::filesystem::path &path, const FileSystemAccess &files) {
  return files.kind(path.string()) == EntryKind::directory;
}
} // namespace

std::filesystem::path PiPaths::defaultAgentDirectory() { return home() / ".pi" / "agent"; }

bool PiPaths::hasPiHome(const FileSystemAccess &files) const {
  return isFolder(agentDirectory, files);
}

// Searches with this process's home and environment; a custom agentDirectory has no influence.
std::optional<std::string> PiPaths::detectPiBinary(const FileSystemAccess &files) {
  return AgentBinary::detect("pi", {}, files);
}

std::filesystem::path HermesPaths::defaultHermesHome() { return home() / ".hermes"; }

std::optional<std::filesystem::path> HermesPaths::stateDatabase() const {
  auto path = hermesHome / "state.db";
  // With an error code given, a failed lookup does not throw and counts as nothing there. Because
  // symlink_status does not follow links, a dangling link at the path still counts as existing.
  std::error_code ignored;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) {
    return path;
  }
  return std::nullopt;
}

bool HermesPaths::hasHermesHome(const FileSystemAccess &files) const {
  return isFolder(hermesHome, files);
}

std::optional<std::string> HermesPaths::detectHermesBinary(const FileSystemAccess &files) {
  return AgentBinary::detect("hermes", {}, files);
}

std::filesystem::path OpenClawPaths::defaultStateDirectory() { return home() / ".openclaw"; }

bool OpenClawPaths::hasStateDirectory(const FileSystemAccess &files) const {
  return isFolder(stateDirectory, files);
}

std::optional<std::string> OpenClawPaths::detectOpenClawBinary(const FileSystemAccess &files) {
  return AgentBinary::detect("openclaw", {}, files);
}

} // namespace kestro
