/*
 * Compares a working folder, purely as text, with the folders that are never projects. `contains`
 * brings the home folder and the working folder into one spelling with `normalized`, then compares
 * the result with each candidate through the platform helper that fits the path style. Home is
 * normalized first because a leading "~" in the other paths is expanded with it. The system
 * folders come from the process environment, unless the caller hands in a list.
 */
#include "connector_kit/files/OutsideProjectRule.hpp"

#include <filesystem>

#include "platform/PlatformPath.hpp"
#include "platform/WindowsPath.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

bool sameFolder(std::string_view a, std::string_view b, PathStyle style) {
  return style == PathStyle::windows ? WindowsPath::same(a, b) : PlatformPath::same(a, b);
}

} // namespace

std::vector<std::string> OutsideProjectRule::systemDirectories(PathStyle style,
                                                               const Environment &environment) {
  std::vector<std::string> folders;
  auto addVariable = [&](const char *name) {
    // An empty variable adds nothing. Home is passed as empty, so a "~" in a variable's value
    // stays as it is.
    if (auto found = environment.find(name); found != environment.end() && !found->second.empty()) {
      folders.push_back(normalized(found->second, "", style));
    }
  };
  if (style == PathStyle::windows) {
    auto drive = environment.find("SystemDrive");
    folders.push_back((drive != environment.end() ? drive->second : std::string("C:")) + "\\");
    addVariable("TEMP");
    addVariable("TMP");
  } else {
    folders = {"/", "/tmp", "/var/tmp"};
    addVariable("TMPDIR");
  }
  return folders;
}

const std::vector<std::string> &OutsideProjectRule::systemDirectories(PathStyle style) {
  // The first call builds both lists, whichever style it asks for; later changes to the
  // environment are not seen.
  static const std::vector<std::string> posix =
      systemDirectories(PathStyle::posix, System::currentEnvironment());
  static const std::vector<std::string> windows =
      systemDirectories(PathStyle::windows, System::currentEnvironment());
  return style == PathStyle::windows ? windows : posix;
}

std::string OutsideProjectRule::normalized(std::string_view path, std::string_view home,
                                           PathStyle style) {
  std::string text = text::trimmed(path);
  if (!home.empty()) {
    if (text == "~" || text.starts_with("~/")) {
      // Dropping just the "~" keeps the separator after it: with home "/home/me", "~/work" becomes
      // "/home/me/work". A form such as "~bob" is left alone.
      text = std::string(home) + text.substr(1);
    }
    if (style == PathStyle::windows && text.starts_with("~\\")) {
      text = std::string(home) + text.substr(1);
    }
  }
  if (style == PathStyle::windows) {
    return text.empty() ? text : WindowsPath::normalized(text);
  }
  // The folder a path leads to decides, however it is spelt: the system reads a path up to its
  // first NUL, and "." and ".." steps and doubled separators lead elsewhere than their text says
  // ("/home/me/." is the home folder). Nothing on disk is consulted.
  if (const auto end = text.find('\0'); end != std::string::npos) {
    text.resize(end);
  }
  // A text that starts with NUL is empty by now, and `contains` counts an empty path as outside.
  if (text.empty()) {
    return text;
  }
  // A relative path keeps its "." and ".." steps, as there is no folder here to resolve them
  // against.
  if (text.starts_with('/')) {
    text = std::filesystem::path(text).lexically_normal().string();
  }
  return PlatformPath::normalized(text);
}

bool OutsideProjectRule::contains(std::string_view workingDirectory) const {
  return contains(workingDirectory, systemDirectories(style));
}

bool OutsideProjectRule::contains(std::string_view workingDirectory,
                                  const std::vector<std::string> &systemFolders) const {
  const std::string home = normalized(homeDirectory, "", style);
  const std::string path = normalized(workingDirectory, home, style);
  if (path.empty()) {
    return true;
  }
  // These folders are compared as given, without a pass through `normalized`.
  for (const auto &folder : systemFolders) {
    if (sameFolder(folder, path, style)) {
      return true;
    }
  }
  if (!home.empty()) {
    if (sameFolder(home, path, style)) {
      return true;
    }
    const char separator = style == PathStyle::windows ? '\\' : '/';
    // A home that is itself a root keeps its separator; without this step "/" would give
    // "//Desktop" instead of "/Desktop".
    std::string base = home;
    if (base.ends_with(separator)) {
      base.pop_back();
    }
    for (auto name : homeSubdirectories) {
      if (sameFolder(base + separator + std::string(name), path, style)) {
        return true;
      }
    }
  }
  std::vector<std::string> candidates;
  if (projectsRoot) {
    candidates.push_back(*projectsRoot);
  }
  for (const auto &[source, folder] : agentWorkspaces) {
    candidates.push_back(folder);
  }
  for (const auto &candidate : candidates) {
    if (!candidate.empty() && sameFolder(normalized(candidate, home, style), path, style)) {
      return true;
    }
  }
  return false;
}

} // namespace kestro
