/*
 * Path and PATH handling for POSIX, done on the text alone except for the executable checks, which
 * ask the given FileSystemAccess. Comparisons and containment first drop trailing slashes; "..",
 * repeated inner slashes and links are not resolved. The executable search goes through the
 * folders in order and returns the first match.
 */
#include "platform/PlatformPath.hpp"

#include "util/Text.hpp"

namespace kestro::PlatformPath {

bool isAbsolute(std::string_view path) { return path.starts_with('/'); }

std::string normalized(std::string_view path) {
  std::string result(path);
  // The size check keeps "/" from becoming empty.
  while (result.size() > 1 && result.ends_with('/')) {
    result.pop_back();
  }
  return result;
}

// A relative path is returned unchanged, trailing slashes included.
std::string canonical(std::string_view path) {
  return isAbsolute(path) ? normalized(path) : std::string(path);
}

bool same(std::string_view a, std::string_view b) { return normalized(a) == normalized(b); }

std::optional<std::string> relativePath(std::string_view path, std::string_view root) {
  std::string normalPath = normalized(path);
  std::string normalRoot = normalized(root);
  // The slash makes the match end at a whole component: "/ab" is not inside "/a", while "/a/b"
  // gives "b". The root "/" already has it.
  if (!normalRoot.ends_with('/')) {
    normalRoot += '/';
  }
  // The size test also rules out the root itself, so a path is not inside itself.
  if (normalRoot.size() >= normalPath.size() || !normalPath.starts_with(normalRoot)) {
    return std::nullopt;
  }
  return normalPath.substr(normalRoot.size());
}

bool isInside(std::string_view path, std::string_view root) {
  return relativePath(path, root).has_value();
}

bool isRoot(std::string_view path) { return normalized(path) == "/"; }

std::vector<std::string> components(std::string_view path) {
  return text::splitDroppingEmpty(path, "/");
}

// One trailing slash is dropped first, so "/" and "bin" give "/bin".
std::string join(std::string_view base, std::string_view component) {
  std::string result(base);
  if (result.ends_with('/')) {
    result.pop_back();
  }
  return result + '/' + std::string(component);
}

std::string pathKey(const Environment &) { return "PATH"; }

std::optional<std::string> searchPath(const Environment &environment) {
  auto found = environment.find("PATH");
  if (found == environment.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::vector<std::string> splitSearchPath(std::string_view value) {
  return text::splitDroppingEmpty(value, std::string_view(&listSeparator, 1));
}

std::string joinSearchPath(const std::vector<std::string> &folders) {
  return text::joined(folders, listSeparator);
}

void setSearchPath(const std::string &value, Environment &environment) {
  environment["PATH"] = value;
}

std::vector<std::string> executableFileNames(std::string_view name) { return {std::string(name)}; }

// The kind is checked too, because folders commonly have execute permission.
bool isExecutableFile(const std::string &path, const FileSystemAccess &files) {
  return files.kind(path) == EntryKind::file && files.isExecutable(path);
}

std::optional<std::string> findExecutable(std::string_view name,
                                          const std::vector<std::string> &folders,
                                          const FileSystemAccess &files) {
  if (name.empty()) {
    return std::nullopt;
  }
  for (const auto &folder : folders) {
    // A relative folder is one only against the current folder, which is not the one the
    // program then starts in: what was checked would not be what runs.
    if (!folder.starts_with('/')) {
      continue;
    }
    for (const auto &candidate : executableFileNames(name)) {
      std::string path = join(folder, candidate);
      if (isExecutableFile(path, files)) {
        return path;
      }
    }
  }
  return std::nullopt;
}

} // namespace kestro::PlatformPath
