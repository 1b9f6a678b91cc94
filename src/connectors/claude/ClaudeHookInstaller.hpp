#pragma once

// Claude Code's hooks for sessions started on the desktop: one command entry per lifecycle event
// in Claude Code's user settings, each running our hook script with `sh`. The script (in the
// support folder, beside the hook server's port and secret files) forwards the event's payload to
// the loopback hook server and prints the server's answer back to Claude Code.
//
// Only the settings' "hooks" member is changed; every other member is written back with the same
// content. Our entries are recognised by the marker in their command, so entries written by an
// older version (another path, the earlier PowerShell script) are replaced or removed too.
//
// All operations are blocking file work.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "connectors/claude/ClaudeHookEvent.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Error.hpp"

namespace kestro::ClaudeHookInstaller {

inline constexpr std::string_view marker = "kestro-claude-hook";
inline constexpr std::string_view scriptName = "kestro-claude-hook.sh";
inline constexpr int permissionTimeoutSeconds = 1810;
inline constexpr auto events = allCases<ClaudeHookEvent::Kind>();

// The settings file holds JSON that is not an object; it is left as it is.
class Failure : public Error {
public:
  explicit Failure(std::filesystem::path settingsFile);
  const std::filesystem::path &settingsFile() const { return settingsFile_; }

private:
  std::filesystem::path settingsFile_;
};

// The script's text (format 2): POSIX sh, lines ending in LF, no LF after the last line.
const std::string &script();
std::filesystem::path scriptPath(const std::filesystem::path &supportDirectory);
// The command of our entries: `/bin/sh '<script path>'`, single quotes in the path escaped.
// The same text is written and compared.
std::string hookCommand(const std::filesystem::path &scriptPath);

// Writes the script, backs the settings up once, and puts our group last under each event.
// Throws Failure, DecodingError for a settings file that is not JSON, and file errors; the
// script is written before the settings are read.
void install(const ClaudePaths &paths, const std::filesystem::path &supportDirectory);
// Removes our entries (and groups and events left empty) and deletes the script.
void uninstall(const ClaudePaths &paths, const std::filesystem::path &supportDirectory);
// Brings an installation that has any entry of ours up to date; true when something was
// rewritten. Where no entry of ours exists nothing is installed.
bool upgradeIfNeeded(const ClaudePaths &paths, const std::filesystem::path &supportDirectory);
// Every event holds an entry with exactly the current command; false on any read problem.
bool isInstalled(const ClaudePaths &paths, const std::filesystem::path &supportDirectory);

// The settings-object rules on their own.
bool isInstalled(const Json &settings, const std::filesystem::path &scriptPath);
// Some event holds an entry of ours, of this version or an older one.
bool hasAnyOfOurs(const Json &settings);
Json merged(Json settings, const std::filesystem::path &scriptPath);
Json removed(Json settings);

// A missing or empty file reads as an empty object.
Json loadSettings(const std::filesystem::path &file);
// Pretty-printed with sorted keys, written atomically where a link at `file` points, keeping the
// file's mode (0600 for a new file).
void writeSettings(const Json &settings, const std::filesystem::path &file);

} // namespace kestro::ClaudeHookInstaller
