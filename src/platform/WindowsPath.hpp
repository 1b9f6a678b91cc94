#pragma once

// Windows path rules as pure text operations: drive letters, "\" and "/" as separators, letter
// case ignored, ";" between search-path entries. Used wherever the host has to reason about a
// Windows path; the host's own paths go through PlatformPath.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/FileSystemAccess.hpp"

namespace kestro::WindowsPath {

inline constexpr char separator = '\\';
inline constexpr char listSeparator = ';';

// A drive path ("C:\", "c:/x") or a network path ("\\server", "//server/share").
bool isAbsolute(std::string_view path);
// "/" becomes "\"; trailing "\" are removed while the text is longer than 3 characters.
std::string normalized(std::string_view path);
// Absolute paths normalised with an upper-case drive letter; relative paths unchanged.
std::string canonical(std::string_view path);
// Equal after normalising, ignoring letter case.
bool same(std::string_view a, std::string_view b);
// The part of `path` strictly below `root`; absent for the root itself or a path outside it.
std::optional<std::string> relativePath(std::string_view path, std::string_view root);
bool isInside(std::string_view path, std::string_view root);
// A drive root ("C:", "C:\") or a bare server or share of a network path.
bool isRoot(std::string_view path);
// Split at "\" and "/", empty parts dropped.
std::vector<std::string> components(std::string_view path);
// The base without one trailing "\", "\", then the component with "/" turned into "\".
std::string join(std::string_view base, std::string_view component);

// The name under which the environment holds the search path: its first key equal to "PATH"
// ignoring case, else "Path".
std::string pathKey(const Environment &environment);
std::optional<std::string> searchPath(const Environment &environment);
std::vector<std::string> splitSearchPath(std::string_view value);
std::string joinSearchPath(const std::vector<std::string> &folders);
// Leaves exactly one search-path key, holding `value`.
void setSearchPath(const std::string &value, Environment &environment);

// The file names tried for a program: the name itself when it has an extension, else the name
// with ".exe", ".cmd", ".bat" and last the bare name.
std::vector<std::string> executableFileNames(std::string_view name);
// An existing non-folder whose extension is exe, cmd, bat or com (any letter case).
bool isExecutableFile(const std::string &path, const FileSystemAccess &files);
// The first executable candidate, folder by folder.
std::optional<std::string> findExecutable(std::string_view name,
                                          const std::vector<std::string> &folders,
                                          const FileSystemAccess &files);

} // namespace kestro::WindowsPath
