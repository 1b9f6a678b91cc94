/*
 * Turns a project folder and path strings into real, checked files. projectRoot() resolves the
 * folder and refuses one that is too broad; resolve() and validate() then pass each path with that
 * root to validateInRoot(), which checks it as text, resolves it on disk, checks it again and
 * opens it. Both sides of a comparison must be real paths, so Places::current() and broadRoots()
 * resolve links in their folders too. A failed check gives an empty optional, and resolve() skips
 * that candidate and goes on.
 */
#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"

// Checking candidates against a project folder on disk.

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "connector_kit/files/MediaType.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/RegularFile.hpp"
#include "platform/SocketSupport.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/WindowsPath.hpp"
#include "util/Text.hpp"

namespace kestro::TranscriptFileRefs {
namespace {

std::string lastComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text after the last "." of the last component; empty when it has none.
std::string extensionOf(std::string_view path) {
  // Cut from the last component, so a dot in a folder name does not count: "/a.b/notes" has no
  // extension.
  std::string name = lastComponent(path);
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool hasAcceptedExtension(std::string_view path) {
  std::string extension = text::asciiLowercased(extensionOf(path));
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// ".", ".." and doubled separators resolved as text, without asking the disk.
std::string lexicallyNormal(const std::string &path) {
  // A path that climbs out shows it here: with the root "/p/app", "/p/app/../x.png" becomes
  // "/p/x.png" and fails the inside check.
  return PlatformPath::normalized(std::filesystem::path(path).lexically_normal().string());
}

struct ValidatedFile {
  std::string path;
  std::int64_t size = 0;
};

// One candidate against an accepted (real) root.
std::optional<ValidatedFile> validateInRoot(std::string_view candidate, const std::string &root,
                                            const Places &places) {
  std::string trimmed = text::trimmed(candidate);
  // System calls end a path at a NUL, so the file opened could differ from the text checked.
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string path;
  if (trimmed.starts_with("~/")) {
    if (places.home.empty()) {
      return std::nullopt;
    }
    // Drops only the "~" and keeps the slash: with the home "/home/u", "~/app/a.png" becomes
    // "/home/u/app/a.png". The result must still lie inside the root.
    path = PlatformPath::normalized(places.home) + trimmed.substr(1);
  } else if (trimmed.starts_with("~")) {
    return std::nullopt;
  } else if (PlatformPath::isAbsolute(trimmed)) {
    path = trimmed;
  } else {
    path = PlatformPath::join(root, trimmed);
  }
  // Nothing outside the root is looked at on disk.
  if (!PlatformPath::isInside(lexicallyNormal(path), root)) {
    return std::nullopt;
  }
  auto real = realPath(path);
  if (!real) {
    return std::nullopt;
  }
  // A link can lead out of the root although the text stays inside it, so the real path is checked
  // against the root as well.
  auto relative = PlatformPath::relativePath(*real, root);
  if (!relative) {
    return std::nullopt;
  }
  // Only the part below the root counts, so a root that itself lies under a hidden folder still
  // works. Because the path is the real one, a link "pics" to ".cache" does not hide the dot.
  for (const auto &component : PlatformPath::components(*relative)) {
    if (component.starts_with(".")) {
      return std::nullopt;
    }
  }
  // Judged by the real name: a link "a.png" to "notes.txt" is refused.
  if (!hasAcceptedExtension(*real)) {
    return std::nullopt;
  }
  auto file = System::openRegularFile(*real);
  // The file opened must be the one checked, not one a swapped folder link leads to.
  if (!file || file->finalPath != *real) {
    return std::nullopt;
  }
  return ValidatedFile{*real, static_cast<std::int64_t>(file->size)};
}

bool isDirectory(const std::string &path) {
  try {
    return System::entryStatus(path).kind == System::EntryStatus::Kind::directory;
  } catch (...) {
    return false;
  }
}

bool isAcceptableWindowsRoot(std::string_view path, std::string_view home,
                             const std::vector<std::string> &broadRoots) {
  if (!WindowsPath::isAbsolute(path)) {
    return false;
  }
  std::string normalized = WindowsPath::normalized(path);
  // A drive root: "C:" or "C:\" has two or three characters, while even the shortest folder below
  // it, such as "C:\a", has four.
  if (normalized.size() <= 3 && normalized.size() >= 2 && normalized[1] == ':') {
    return false;
  }
  if (normalized.starts_with("\\\\") && WindowsPath::components(normalized).size() < 3) {
    return false;
  }
  std::vector<std::string> folders{std::string(home)};
  folders.insert(folders.end(), broadRoots.begin(), broadRoots.end());
  for (const auto &folder : folders) {
    if (folder.empty()) {
      continue;
    }
    if (WindowsPath::same(path, folder) || WindowsPath::isInside(folder, path)) {
      return false;
    }
  }
  return true;
}

bool isAcceptablePosixRoot(std::string_view path, std::string_view home,
                           const std::vector<std::string> &broadRoots) {
  if (!PlatformPath::isAbsolute(path) || PlatformPath::isRoot(path)) {
    return false;
  }
  std::vector<std::string> folders{std::string(home)};
  folders.insert(folders.end(), broadRoots.begin(), broadRoots.end());
  for (const auto &folder : folders) {
    if (folder.empty()) {
      continue;
    }
    // Refuses the listed folder itself and whatever contains it, but not what lies below: with the
    // home "/home/u", both "/home" and "/home/u" are refused, while "/home/u/app" passes this
    // test.
    if (PlatformPath::same(path, folder) || PlatformPath::isInside(folder, path)) {
      return false;
    }
  }
  return true;
}

} // namespace

std::vector<std::string> broadRoots(PathStyle style, const Environment &environment) {
  auto value = [&](const char *name) -> std::string {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  };
  std::vector<std::string> roots;
  auto addVariable = [&](const char *name) {
    if (std::string folder = value(name); !folder.empty()) {
      roots.push_back(std::move(folder));
    }
  };
  if (style == PathStyle::windows) {
    std::string drive = value("SystemDrive");
    if (drive.empty()) {
      drive = "C:";
    }
    for (const char *folder :
         {"\\Users", "\\Windows", "\\Program Files", "\\Program Files (x86)", "\\ProgramData"}) {
      roots.push_back(drive + folder);
    }
    for (const char *name : {"TEMP", "TMP", "APPDATA", "LOCALAPPDATA"}) {
      addVariable(name);
    }
    return roots;
  }
  roots = {"/home", "/root", "/usr",   "/etc", "/var",    "/opt",
           "/srv",  "/mnt",  "/media", "/tmp", "/var/tmp"};
  addVariable("TMPDIR");
  std::string home = value("HOME");
  auto addHomeFolder = [&](const char *name, const char *fallback) {
    // A relative or unset variable gives way to the folder under HOME: XDG_CONFIG_HOME="conf" with
    // HOME="/home/u" adds "/home/u/.config". If HOME is not absolute either, nothing is added.
    if (std::string folder = value(name); PlatformPath::isAbsolute(folder)) {
      roots.push_back(std::move(folder));
    } else if (PlatformPath::isAbsolute(home)) {
      roots.push_back(PlatformPath::join(home, fallback));
    }
  };
  addHomeFolder("XDG_CONFIG_HOME", ".config");
  addHomeFolder("XDG_DATA_HOME", ".local/share");
  return roots;
}

// Built once, on first use, so later changes to the environment or to links have no effect. A
// folder that does not resolve keeps its listed text.
const std::vector<std::string> &broadRoots() {
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> listed = broadRoots(PathStyle::posix, System::currentEnvironment());
    // Compared with real paths, so compare their real paths too.
    for (auto &root : listed) {
      if (auto real = realPath(root)) {
        root = std::move(*real);
      }
    }
    return listed;
  }();
  return roots;
}

Places Places::current() {
  std::string home = System::homeDirectory();
  // Project roots are compared after their links are resolved, so a home folder reached through a
  // link must be resolved too, or it would not match.
  if (auto real = realPath(home)) {
    home = std::move(*real);
  }
  return {std::move(home), TranscriptFileRefs::broadRoots()};
}

std::vector<MessageFileRef> resolve(const std::vector<std::string> &candidates,
                                    std::string_view projectPath, const Places &places) {
  std::vector<MessageFileRef> references;
  if (candidates.empty()) {
    return references;
  }
  auto root = projectRoot(projectPath, places);
  if (!root) {
    return references;
  }
  std::unordered_set<std::string> met;
  for (const auto &candidate : candidates) {
    // Counts files accepted, not candidates tried; once the limit is reached, the remaining
    // candidates cost no disk access.
    if (references.size() == maxFilesPerMessage) {
      break;
    }
    auto file = validateInRoot(candidate, *root, places);
    // The set holds real paths, so "a.png", "./a.png" and a link to that file give one reference,
    // at the place of the first.
    if (!file || !met.insert(file->path).second) {
      continue;
    }
    std::string extension = extensionOf(file->path);
    MessageFileRef reference;
    reference.path = file->path;
    reference.name = lastComponent(file->path);
    reference.contentType =
        extension.empty()
            ? "application/octet-stream"
            : MediaType::portableContentType(extension).value_or("application/octet-stream");
    reference.size = file->size;
    references.push_back(std::move(reference));
  }
  return references;
}

std::optional<std::string> validate(std::string_view path, std::string_view projectPath,
                                    const Places &places) {
  auto root = projectRoot(projectPath, places);
  if (!root) {
    return std::nullopt;
  }
  auto file = validateInRoot(path, *root, places);
  if (!file) {
    return std::nullopt;
  }
  return file->path;
}

std::optional<std::string> projectRoot(std::string_view path, const Places &places) {
  std::string trimmed = text::trimmed(path);
  if (!PlatformPath::isAbsolute(trimmed)) {
    return std::nullopt;
  }
  auto real = realPath(trimmed);
  // Judged by the real path: a link "/work/app" that points to the home folder would otherwise
  // pass under its own name.
  if (!real || !isAcceptableProjectRoot(*real, places.home, places.broadRoots) ||
      !isDirectory(*real)) {
    return std::nullopt;
  }
  return real;
}

std::optional<std::string> realPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return System::finalPath(std::string(path));
}

std::optional<std::int64_t> regularFileSize(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto file = System::openRegularFile(std::string(path));
  if (!file) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(file->size);
}

bool isAcceptableProjectRoot(std::string_view path, std::string_view home,
                             const std::vector<std::string> &broadRoots, PathStyle style) {
  // Both variants compare the paths as given, without resolving links here, so the caller passes
  // real ones, as projectRoot() does.
  return style == PathStyle::windows ? isAcceptableWindowsRoot(path, home, broadRoots)
                                     : isAcceptablePosixRoot(path, home, broadRoots);
}

} // namespace kestro::TranscriptFileRefs
