#pragma once

// What a path from the phone means on this computer: an absolute POSIX path, made canonical
// lexically and never resolved against anything. Only the canonical text is ever opened.
//
//   canonical("/a//b/./c/../d") == "/a/b/d"     canonical("/../x") == "/x"

#include <optional>
#include <string>
#include <string_view>

namespace kestro::PosixPathSyntax {

// Empty and "." components dropped, ".." removing the last one (and stopping at "/"), every
// other component valid; letter case and bytes kept as they are. Relative paths, NUL and
// invalid components fail with WorkspaceFailure `invalid` (no detail).
std::string canonical(std::string_view path);

// 1 to 255 bytes, not "." or "..", without "/", NUL or control characters (below 0x20, 0x7F).
bool isValidComponent(std::string_view name);

// "/" alone.
bool isRoot(std::string_view path);
// The containing folder of a canonical path; nothing for "/".
std::optional<std::string> parent(std::string_view path);
// The folder, "/" unless it already ends with one, then the name.
std::string join(std::string_view folder, std::string_view name);

} // namespace kestro::PosixPathSyntax
