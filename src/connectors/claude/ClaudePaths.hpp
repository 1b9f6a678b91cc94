#pragma once

// Where Claude Code keeps its files on this computer and which `claude` program to run.
//
// The Claude home holds `settings.json` and the session transcripts; it is CLAUDE_CONFIG_DIR
// when that names an absolute path, else ~/.claude. The desktop app keeps its per-session
// records in "claude-code-sessions" and its own copies of Claude Code in
// "claude-code/<version>/claude" below its data folder, ${XDG_CONFIG_HOME:-~/.config}/Claude.
//
// Detection may run a candidate with "--version" (at most 3 seconds each) and blocks the calling
// thread meanwhile: from the main context call `detect`, which runs it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/process/AgentPaths.hpp"

namespace kestro {

// How programs are found and asked for their version.
struct ClaudeProgramDetection {
  AgentBinary::Context context = AgentBinary::Context::current();
  // Required for a "--version" run: what its time limit runs on.
  std::shared_ptr<Clock> clock;
  // A "--version" run still going after this long is killed and gives no version.
  Duration versionTimeLimit = std::chrono::seconds(3);
};

struct ClaudePaths {
  // Major, minor, patch (a versioned folder name may have any number of parts). Compared element
  // by element; a list that is a prefix of the other is the older one.
  using Version = std::vector<std::int64_t>;
  using Detection = ClaudeProgramDetection;

  std::filesystem::path claudeHome;
  // The desktop app's "claude-code-sessions" folders, in search order.
  std::vector<std::filesystem::path> desktopSessionsDirectories;

  // Without a folder list: the default desktop folders when `claudeHome` is the default home,
  // none otherwise (a Claude home of its own never looks at the desktop app's sessions).
  explicit ClaudePaths(std::filesystem::path claudeHome,
                       std::optional<std::vector<std::filesystem::path>> desktopSessions = {},
                       const AgentBinary::Context &context = AgentBinary::Context::current());

  std::filesystem::path settingsFile() const { return claudeHome / "settings.json"; }
  std::filesystem::path backupFile() const { return claudeHome / "settings.json.kestro.bak"; }
  std::filesystem::path projectsDirectory() const { return claudeHome / "projects"; }

  bool operator==(const ClaudePaths &) const = default;

  static std::filesystem::path
  defaultClaudeHome(const AgentBinary::Context &context = AgentBinary::Context::current());
  static std::vector<std::filesystem::path> defaultDesktopSessionsDirectories(
      const AgentBinary::Context &context = AgentBinary::Context::current());

  // The desktop app's data folders (not checked for existence).
  static std::vector<std::string>
  desktopDataRoots(const AgentBinary::Context &context = AgentBinary::Context::current());
  // The same folders as a Windows host builds them, as text: the roaming folder's "Claude", then
  // one per packaged installation ("Claude_" entries of the packages folder, sorted).
  // `packageNames` is the listing of <local folder>\Packages.
  static std::vector<std::string>
  windowsDesktopDataRoots(const std::string &home, const Environment &environment,
                          const std::vector<std::string> &packageNames);
  // Each data folder + "claude-code": where the desktop app keeps its copies of Claude Code.
  static std::vector<std::string>
  desktopClaudeCodeRoots(const AgentBinary::Context &context = AgentBinary::Context::current());

  // The `claude` found by the program lookup first, then the newest copy of each desktop folder.
  static std::vector<std::string>
  installedBinaries(const AgentBinary::Context &context = AgentBinary::Context::current());
  // The executable of the newest versioned subfolder (names such as 2.1.3 or 10) that holds one,
  // directly or one level further down (then the most recently modified copy).
  static std::optional<std::string> newestVersionedBinary(const std::string &folder,
                                                          const std::string &executable);

  // The program to run: the only candidate, or the one with the newest known version (earlier
  // candidates win ties; one without a version never displaces one with a version). Blocking.
  static std::optional<std::string> detectClaudeBinary(const Detection &detection);
  // `detectClaudeBinary` on the blocking pool.
  static Awaitable<std::optional<std::string>> detect(Detection detection);

  // The version in the program's resolved path, else the one its "--version" prints, which is
  // remembered per path, size and modification time for the life of the process. Blocking.
  static std::optional<Version> version(const std::string &binary, const Detection &detection);
  // The first of the path's last six components, from the end, that reads as a version.
  static std::optional<Version> versionInPath(std::string_view path);
  // The first word of the text when it is exactly three "."-separated integers.
  static std::optional<Version> parseVersion(std::string_view text);
  // Runs the program with "--version" (no cache); none for a failure to start, a non-zero exit,
  // an unreadable output or a run past the time limit (the program is then killed).
  static std::optional<Version> runVersion(const std::string &binary, const Detection &detection);
};

} // namespace kestro
