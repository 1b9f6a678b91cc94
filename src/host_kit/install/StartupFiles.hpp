#pragma once

// The texts of the files that bring the host back at logon and list it among the user's
// applications: the systemd user unit that runs the daemon, the XDG autostart entry that starts
// the tray, and the applications entry that opens the home window. Pure text; every inserted
// path or argument is quoted by the rules of the file it goes into, so that blanks, quotes, "$"
// and "%" in it reach the program as they stand.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::StartupFiles {

// Whether systemd takes `path` as the program of an ExecStart= line: not empty and free of
// quotes, backslashes and control characters, which it refuses there.
bool unitProgramIsValid(std::string_view path);

// The program of an ExecStart= line (valid as above): in double quotes unless it holds only
// letters, digits and "/._-+,:=@"; "%" is written "%%". The program is never searched for
// variables, so "$" stays as it is.
std::string unitProgram(std::string_view path);

// An argument of an ExecStart= line: unchanged when it holds only letters, digits and
// "/._-+,:=@"; otherwise in double quotes with "\" and "\"" escaped and control characters as C
// escapes. "%" is written "%%" and "$" "$$" either way, so that systemd expands neither.
std::string unitCommandWord(std::string_view word);

// One argument of a desktop entry's Exec key, before the key's own string escaping: in double
// quotes, with "\"", "`", "$" and "\" escaped by a backslash, when it is empty or holds a
// reserved character (blank, tab, line feed, quotes, "\", "<", ">", "~", "|", "&", ";", "$",
// "*", "?", "#", "(", ")", "`"); "%" is written "%%".
std::string desktopExecArgument(std::string_view argument);

// A desktop entry string value: "\" as "\\", line feed, tab and carriage return as "\n", "\t"
// and "\r".
std::string desktopString(std::string_view value);

// The user unit that runs `command arguments…` at logon and again a minute after it fails;
// `command` must be a valid unit program. `homePage` is named in the description. A non-empty
// `environmentFile` (a valid unit program path too) is read for the daemon's environment when it
// exists.
std::string serviceUnit(std::string_view command, const std::vector<std::string> &arguments,
                        std::string_view homePage, std::string_view environmentFile = {});

// An environment file for a unit: one NAME="value" line per entry, the value's "\", "\"", "$"
// and "`" escaped by a backslash. Entries whose value holds a line break are left out.
std::string environmentFile(const std::vector<std::pair<std::string, std::string>> &entries);

// The autostart entry that runs `<windowedBinary> tray` at logon.
std::string trayAutostartEntry(std::string_view windowedBinary);

// The applications entry that runs `<windowedBinary> tray --home` in `folder`.
std::string applicationEntry(std::string_view windowedBinary, std::string_view folder);

} // namespace kestro::StartupFiles
