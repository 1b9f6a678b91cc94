#pragma once

// What a phone-opened terminal runs: the shell, its arguments, its environment and its title.
// Two flavours with one interface: the POSIX one (the user's login shell, started as a login
// shell) is what this host uses; the Windows one (PowerShell 7, Windows PowerShell, then the
// command interpreter) is kept as pure rules.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/workspace/terminals/PseudoTerminal.hpp"
#include "platform/Environment.hpp"

namespace kestro {

namespace TerminalShell {

enum class Flavor { posix, windows };

// The flavour of this host.
inline constexpr Flavor currentFlavor = Flavor::posix;

using ExecutableTest = std::function<bool(const std::string &path)>;

// The shell of this host: the login shell of the user database, else $SHELL, /bin/zsh, /bin/sh,
// tested as executable files.
std::string defaultShell();

// The first of: pwsh.exe in each absolute PATH folder, PowerShell 7 under ProgramFiles, Windows
// PowerShell under the system root, ComSpec; that passes `isExecutable`, else the system root's
// cmd.exe untested. Variable names are matched ignoring letter case; empty values count as absent.
std::string windowsShell(const Environment &environment, const ExecutableTest &isExecutable);

// The first of `passwd`, $SHELL, /bin/zsh and /bin/sh that is absolute, is not a shell that
// refuses logins (nologin, false) and passes `isExecutable`; else /bin/sh.
std::string loginShell(const std::optional<std::string> &passwd, const Environment &environment,
                       const ExecutableTest &isExecutable);

// This user's login shell from the user database, if it names one.
std::optional<std::string> passwdShell();

// The title the phone shows: the file name (Windows: less a trailing ".exe", any letter case).
std::string title(std::string_view shell, Flavor flavor);

// The launch record: the shell with the title and "-NoLogo" (PowerShell on Windows), the title
// alone (other Windows shells) or the title and "-l" (POSIX).
PseudoTerminalLaunch launch(const std::string &shell, const std::string &directory,
                            std::uint16_t cols, std::uint16_t rows, const Environment &environment,
                            Flavor flavor);

// The shell's environment: the base less the host's own KESTRO_ variables, with the terminal
// type, colour support and (POSIX) SHELL set, and (POSIX) a UTF-8 locale ensured.
Environment environment(const Environment &base, const std::string &shell, Flavor flavor);

// Whether a locale name is a UTF-8 one ("utf-8" or "utf8" in it, any letter case).
bool isUTF8Locale(std::string_view locale);

} // namespace TerminalShell

namespace PTYTrampoline {

inline constexpr const char *subcommand = "__pty-exec";

// The first thing the program's entry does: a process started with the hidden sub-command as its
// first argument ends at once with status 64 (nothing here starts terminals through it).
void runIfRequested(int argc, char **argv);

// Whether runIfRequested has run in this process.
bool isInstalled();

} // namespace PTYTrampoline
} // namespace kestro
