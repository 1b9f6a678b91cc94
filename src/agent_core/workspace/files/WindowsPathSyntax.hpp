#pragma once

// What a Windows path from the phone means: the canonical drive form (C:\dir\file) and share
// form (\\server\share\dir), the extended-length form handed to file calls, and the names a
// component may take. Pure text rules, kept beside the POSIX rules this host applies
// (PosixPathSyntax) so that a Windows computer's paths are understood the same way everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::WindowsPathSyntax {

// The canonical form, or WorkspaceFailure `invalid` (no detail): separators "\" and "/" in any
// mix, repeated ones collapsed, "." dropped, ".." removing the last component (never climbing
// above the root), the drive letter upper-cased; device forms (\\?\, \\.\, \??\), relative paths,
// drive-relative paths (C:x) and invalid components are refused.
std::string canonical(std::string_view path);

// "\\?\" before a drive path, "\\?\UNC\" in place of the two leading backslashes of a share path.
std::string extended(std::string_view path);

// 1 to 255 UTF-16 units, not ending in a blank or a dot, no control character and none of
// <>:"/\|?*, and a stem (the text before the first dot, trailing blanks removed) that is not a
// reserved device name in any letter case (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and
// COM/LPT with a superscript 1, 2 or 3).
bool isValidComponent(std::string_view name);
inline bool isValidName(std::string_view name) { return isValidComponent(name); }

// The upper-case drive letter of a drive path ("c:/x" gives "C"); nothing otherwise.
std::optional<std::string> driveLetter(std::string_view path);
// A drive root (C:\) or a share root (\\server, \\server\share).
bool isRoot(std::string_view path);
// The containing folder; nothing for a root or a path without a backslash.
std::optional<std::string> parent(std::string_view path);
// The folder, a backslash unless it already ends with one, then the name.
std::string join(std::string_view folder, std::string_view name);
// "\" and "/".
bool isSeparator(char c);

} // namespace kestro::WindowsPathSyntax
