#pragma once

// The Windows forms of the logon registrations, as pure text: the scheduled task's definition
// (and the bytes of the file it is registered from), its author, and the PowerShell command that
// makes the Start-menu shortcut. The host running here registers through StartupFiles; these
// are kept so that the Windows rules stay written down and tested.

#include <string>
#include <string_view>
#include <vector>

#include "platform/Environment.hpp"

namespace kestro::WindowsStartupFiles {

// The scheduled task's name.
inline constexpr std::string_view taskName = "Kestro";

// XML content escaping: "&", "<", ">" and the double quote; apostrophes stay.
std::string xmlEscaped(std::string_view text);

// "USERDOMAIN\USERNAME", or USERNAME alone when USERDOMAIN is absent or empty (an absent
// variable counts as empty).
std::string taskAuthor(const Environment &environment);

// The task definition: started at the logon of `author`, run with that user's interactive token
// (`userId`, normally the SID; the author when none is known) and the least privilege, never
// stopped by a time limit, restarted a minute after a failure. `command` runs with `arguments`,
// each quoted as a Windows command-line argument. Lines end in a line feed; the last has none.
std::string taskXML(std::string_view command, const std::vector<std::string> &arguments,
                    std::string_view userId, std::string_view author, std::string_view homePage);

// The bytes of the file `schtasks /Create /XML` reads: every line feed made CR LF, encoded as
// UTF-16 little-endian after the byte-order mark FF FE.
std::string taskFileBytes(std::string_view definition);

// The shortcut file: "Microsoft\Windows\Start Menu\Programs\Kestro.lnk" under the roaming
// folder, which is the first variable named APPDATA in any letter case, else
// `home`\AppData\Roaming.
std::string startMenuShortcut(const Environment &environment, std::string_view home);

// A PowerShell single-quoted string: every "'" doubled.
std::string powerShellQuoted(std::string_view text);

// The PowerShell command that creates the shortcut at `shortcut`, starting `target` with
// `arguments` in `directory`, with the target's first icon.
std::string shortcutCommand(std::string_view shortcut, std::string_view target,
                            std::string_view arguments, std::string_view directory);

// The program and arguments that run `command`: Windows PowerShell under SystemRoot
// ("C:\Windows" when unset), without profile or prompts, with the execution policy bypassed.
std::vector<std::string> shortcutInvocation(const Environment &environment,
                                            std::string_view command);

} // namespace kestro::WindowsStartupFiles
