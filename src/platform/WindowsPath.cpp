/*
 * Treats Windows paths as plain text; only isExecutableFile and findExecutable ask about real
 * files, through the FileSystemAccess they are given. Comparisons first bring both paths to
 * backslash form with normalized and then fold case, and isInside rests on relativePath, so the
 * two cannot disagree. Reading and setting the search path both choose their variable through
 * pathKey. Nothing is kept between calls.
 */
#include "platform/WindowsPath.hpp"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/Text.hpp"

namespace kestro::WindowsPath {

namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Full case folding can match strings of different lengths, such as "ß" and "ss", so comparing
// sizes first would be wrong.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  icu::UnicodeString left = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size()));
  icu::UnicodeString right = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size()));
  return left.caseCompare(right, U_FOLD_CASE_DEFAULT) == 0;
}

// The extension of the last component: the text after its last dot, when that dot does not
// start the component; empty otherwise.
std::string extension(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return {};
  }
  return std::string(last.substr(dot + 1));
}

} // namespace

// A drive needs its separator: C:\a passes, while C:a, which depends on the drive's current
// folder, does not.
bool isAbsolute(std::string_view path) {
  if (path.size() >= 3 && isASCIILetter(path[0]) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  return path.starts_with("\\\\") || path.starts_with("//");
}

std::string normalized(std::string_view path) {
  std::string result(path);
  std::replace(result.begin(), result.end(), '/', '\\');
  std::size_t count = text::characterCount(result);
  // Stopping at three characters keeps the separator of a drive root: C:/ becomes C:\, while
  // C:/Work// becomes C:\Work.
  while (count > 3 && result.ends_with('\\')) {
    result.pop_back();
    --count;
  }
  return result;
}

std::string canonical(std::string_view path) {
  if (!isAbsolute(path)) {
    return std::string(path);
  }
  std::string result = normalized(path);
  // Only the drive letter changes case; the rest keeps its spelling, so use same to compare two
  // paths.
  if (result.size() >= 2 && isASCIILetter(result[0]) && result[1] == ':' && result[0] >= 'a') {
    result[0] = text::asciiUpper(result[0]);
  }
  return result;
}

bool same(std::string_view a, std::string_view b) {
  return equalsIgnoringCase(normalized(a), normalized(b));
}

std::optional<std::string> relativePath(std::string_view path, std::string_view root) {
  std::string normalPath = normalized(path);
  std::string normalRoot = normalized(root);
  // The closing separator makes the match end at a component boundary; without it C:\Work2 would
  // count as inside C:\Work.
  if (!normalRoot.ends_with('\\')) {
    normalRoot += '\\';
  }
  icu::UnicodeString fullPath = icu::UnicodeString::fromUTF8(normalPath);
  icu::UnicodeString fullRoot = icu::UnicodeString::fromUTF8(normalRoot);
  int32_t rootLength = fullRoot.countChar32();
  // The root itself is not inside: C:\Work has 7 code points against 8 for C:\Work\.
  if (rootLength >= fullPath.countChar32()) {
    return std::nullopt;
  }
  // Lengths are in code points but substrings need UTF-16 offsets. For C:\Work\a.txt under c:\work
  // the cut is 8 and the rest is a.txt, in the path's own spelling.
  int32_t cut = fullPath.moveIndex32(0, rootLength);
  icu::UnicodeString head = fullPath.tempSubString(0, cut);
  if (head.caseCompare(fullRoot, U_FOLD_CASE_DEFAULT) != 0) {
    return std::nullopt;
  }
  std::string rest;
  fullPath.tempSubString(cut).toUTF8String(rest);
  return rest;
}

bool isInside(std::string_view path, std::string_view root) {
  return relativePath(path, root).has_value();
}

bool isRoot(std::string_view path) {
  std::string normal = normalized(path);
  if (text::characterCount(normal) <= 3 && normal.size() >= 2 && normal[1] == ':') {
    return true;
  }
  if (normal.starts_with("\\\\")) {
    // A server and share alone form a root: \\server\share has two components, \\server\share\docs
    // has three.
    return components(normal).size() < 3;
  }
  return false;
}

std::vector<std::string> components(std::string_view path) {
  return text::splitDroppingEmpty(path, "\\/");
}

std::string join(std::string_view base, std::string_view component) {
  std::string result(base);
  if (result.ends_with('\\')) {
    result.pop_back();
  }
  result += '\\';
  std::string tail(component);
  std::replace(tail.begin(), tail.end(), '/', '\\');
  return result + tail;
}

// Returns the spelling already in the environment, so that a lookup or write reaches the existing
// entry; the fallback applies only when no spelling is present.
std::string pathKey(const Environment &environment) {
  for (const auto &[name, value] : environment) {
    if (text::asciiEqualsIgnoringCase(name, "PATH")) {
      return name;
    }
  }
  return "Path";
}

std::optional<std::string> searchPath(const Environment &environment) {
  auto found = environment.find(pathKey(environment));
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
  std::string key = pathKey(environment);
  // Other spellings are removed so that a single entry carries the value. The key is a copy, so
  // erasing cannot invalidate it.
  std::erase_if(environment, [&](const auto &entry) {
    return entry.first != key && text::asciiEqualsIgnoringCase(entry.first, "PATH");
  });
  environment[key] = value;
}

std::vector<std::string> executableFileNames(std::string_view name) {
  if (!extension(name).empty()) {
    return {std::string(name)};
  }
  std::string bare(name);
  return {bare + ".exe", bare + ".cmd", bare + ".bat", bare};
}

bool isExecutableFile(const std::string &path, const FileSystemAccess &files) {
  if (files.kind(path) != EntryKind::file) {
    return false;
  }
  const std::string ext = text::asciiLowercased(extension(path));
  return ext == "exe" || ext == "cmd" || ext == "bat" || ext == "com";
}

std::optional<std::string> findExecutable(std::string_view name,
                                          const std::vector<std::string> &folders,
                                          const FileSystemAccess &files) {
  auto names = executableFileNames(name);
  // Folder order outranks extension order: tool.bat in the first folder wins over tool.exe in the
  // second.
  for (const auto &folder : folders) {
    for (const auto &candidate : names) {
      std::string path = join(folder, candidate);
      if (isExecutableFile(path, files)) {
        return path;
      }
    }
  }
  return std::nullopt;
}

} // namespace kestro::WindowsPath
