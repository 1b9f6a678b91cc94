#include "agent_core/workspace/terminals/TerminalShell.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/WindowsPath.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace TerminalShell {

namespace {

using text::asciiEqualsIgnoringCase;
using text::asciiLowercased;
using text::asciiUppercased;
using text::splitDroppingEmpty;

// A Windows variable: names match ignoring letter case; an empty value counts as absent. Of
// several spellings, the first in name order wins.
std::optional<std::string> windowsValue(const Environment &environment, std::string_view name) {
  for (const auto &[key, value] : environment) {
    if (asciiEqualsIgnoringCase(key, name) && !value.empty()) {
      return value;
    }
  }
  return std::nullopt;
}

std::string windowsJoin(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (joined.empty() || joined.back() != '\\') {
    joined.push_back('\\');
  }
  joined += name;
  return joined;
}

// The last piece of a path split at both slashes, or the whole text when there is none.
std::string lastPiece(std::string_view path, std::string_view separators) {
  auto pieces = splitDroppingEmpty(path, separators);
  return pieces.empty() ? std::string(path) : pieces.back();
}

bool refusesLogin(const std::string &shell) {
  std::string name = lastPiece(shell, "\\/");
  return name == "nologin" || name == "false";
}

} // namespace

std::string defaultShell() {
  ExecutableTest executable = [](const std::string &path) {
    return PlatformPath::isExecutableFile(path);
  };
  return loginShell(passwdShell(), System::currentEnvironment(), executable);
}

std::string windowsShell(const Environment &environment, const ExecutableTest &isExecutable) {
  const std::string systemRoot = windowsValue(environment, "SystemRoot").value_or("C:\\Windows");
  std::vector<std::string> candidates;
  for (const auto &piece :
       splitDroppingEmpty(windowsValue(environment, "PATH").value_or(""), ";")) {
    std::string_view folder = piece;
    while (!folder.empty() && folder.front() == '"') {
      folder.remove_prefix(1);
    }
    while (!folder.empty() && folder.back() == '"') {
      folder.remove_suffix(1);
    }
    std::string canonical = WindowsPath::canonical(folder);
    if (WindowsPath::isAbsolute(canonical)) {
      candidates.push_back(windowsJoin(canonical, "pwsh.exe"));
    }
  }
  if (auto programFiles = windowsValue(environment, "ProgramFiles")) {
    candidates.push_back(windowsJoin(*programFiles, "PowerShell\\7\\pwsh.exe"));
  }
  candidates.push_back(
      windowsJoin(systemRoot, "System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  if (auto comSpec = windowsValue(environment, "ComSpec")) {
    candidates.push_back(*comSpec);
  }
  for (const auto &candidate : candidates) {
    if (isExecutable(candidate)) {
      return candidate;
    }
  }
  return windowsJoin(systemRoot, "System32\\cmd.exe");
}

std::string loginShell(const std::optional<std::string> &passwd, const Environment &environment,
                       const ExecutableTest &isExecutable) {
  std::vector<std::string> candidates;
  if (passwd) {
    candidates.push_back(*passwd);
  }
  if (auto shell = environment.find("SHELL"); shell != environment.end()) {
    candidates.push_back(shell->second);
  }
  candidates.push_back("/bin/zsh");
  candidates.push_back("/bin/sh");
  for (const auto &candidate : candidates) {
    if (candidate.starts_with("/") && !refusesLogin(candidate) && isExecutable(candidate)) {
      return candidate;
    }
  }
  return "/bin/sh";
}

std::optional<std::string> passwdShell() { return System::userLoginShell(); }

std::string title(std::string_view shell, Flavor flavor) {
  if (flavor == Flavor::posix) {
    return lastPiece(shell, "/");
  }
  std::string name = lastPiece(shell, "\\/");
  std::string lower = asciiLowercased(name);
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
    name.erase(name.size() - 4);
  }
  return name;
}

PseudoTerminalLaunch launch(const std::string &shell, const std::string &directory,
                            std::uint16_t cols, std::uint16_t rows, const Environment &environment,
                            Flavor flavor) {
  std::string name = title(shell, flavor);
  std::vector<std::string> arguments{name};
  if (flavor == Flavor::posix) {
    arguments.push_back("-l");
  } else if (std::string lower = asciiLowercased(name); lower == "pwsh" || lower == "powershell") {
    arguments.push_back("-NoLogo");
  }
  return PseudoTerminalLaunch{shell, std::move(arguments), directory, environment, cols, rows};
}

Environment environment(const Environment &base, const std::string &shell, Flavor flavor) {
  Environment result;
  if (flavor == Flavor::windows) {
    for (const auto &[name, value] : base) {
      std::string upper = asciiUppercased(name);
      if (!upper.starts_with("KESTRO_") && upper != "TERM" && upper != "COLORTERM") {
        result.emplace(name, value);
      }
    }
    result["TERM"] = "xterm-256color";
    result["COLORTERM"] = "truecolor";
    return result;
  }
  for (const auto &[name, value] : base) {
    if (!name.starts_with("KESTRO_")) {
      result.emplace(name, value);
    }
  }
  result["TERM"] = "xterm-256color";
  result["COLORTERM"] = "truecolor";
  result["SHELL"] = shell;
  for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto found = result.find(name);
    if (found == result.end() || found->second.empty()) {
      continue;
    }
    if (isUTF8Locale(found->second)) {
      return result;
    }
    break;
  }
  for (const char *name : {"LC_ALL", "LC_CTYPE"}) {
    if (auto found = result.find(name); found != result.end() && !isUTF8Locale(found->second)) {
      result.erase(found);
    }
  }
  result["LANG"] = "C.UTF-8";
  return result;
}

bool isUTF8Locale(std::string_view locale) {
  std::string lower = asciiLowercased(locale);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

} // namespace TerminalShell

namespace PTYTrampoline {

namespace {
std::mutex installedLock;
bool installed = false;
} // namespace

void runIfRequested(int argc, char **argv) {
  {
    std::lock_guard lock(installedLock);
    installed = true;
  }
  if (argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == subcommand) {
    std::_Exit(64);
  }
}

bool isInstalled() {
  std::lock_guard lock(installedLock);
  return installed;
}

} // namespace PTYTrampoline
} // namespace kestro
