#pragma once

// This host's path rules (POSIX): "/" separates components, letter case matters, ":" separates
// search-path entries. Pure text operations except the executable lookups, which ask the file
// system through FileSystemAccess. No operation resolves ".", ".." or links.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/FileSystemAccess.hpp"

namespace kestro::PlatformPath {

inline constexpr char separator = '/';
inline constexpr char listSeparator = ':';

bool isAbsolute(std::string_view path);
// Trailing "/" removed while the text is longer than 1 character ("/" stays).
std::string normalized(std::string_view path);
// Absolute paths normalised; relative paths unchanged.
std::string canonical(std::string_view path);
// Equal after normalising (letter case matters).
bool same(std::string_view a, std::string_view b);
// The part of `path` strictly below `root`, on a component boundary; absent for the root itself
// or a path outside it.
std::optional<std::string> relativePath(std::string_view path, std::string_view root);
bool isInside(std::string_view path, std::string_view root);
bool isRoot(std::string_view path);
// Split at "/", empty parts dropped.
std::vector<std::string> components(std::string_view path);
// The base without one trailing "/", "/", then the component.
std::string join(std::string_view base, std::string_view component);

// Environment variable names are exact here: the search path is always "PATH".
std::string pathKey(const Environment &environment);
std::optional<std::string> searchPath(const Environment &environment);
std::vector<std::string> splitSearchPath(std::string_view value);
std::string joinSearchPath(const std::vector<std::string> &folders);
void setSearchPath(const std::string &value, Environment &environment);

// The file names tried for a program: just the name (no extensions are implied here).
std::vector<std::string> executableFileNames(std::string_view name);
// An existing non-folder this user may execute.
bool isExecutableFile(const std::string &path,
                      const FileSystemAccess &files = FileSystemAccess::live());
// The first executable candidate, folder by folder; relative folders are skipped.
std::optional<std::string> findExecutable(std::string_view name,
                                          const std::vector<std::string> &folders,
                                          const FileSystemAccess &files = FileSystemAccess::live());

} // namespace kestro::PlatformPath
