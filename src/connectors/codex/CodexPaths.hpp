#pragma once

// Where Codex keeps its data (the newest numbered SQLite files of its home folder) and which
// `codex` program the host runs. Reads the file system only, never writes, never fails: whatever
// cannot be read counts as not found.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector_kit/process/AgentPaths.hpp"
#include "platform/FileSystemAccess.hpp"

namespace kestro::codex {

struct CodexPaths {
  // The file-system questions of these searches, injected so that tests can answer them from a
  // made-up tree: the path lookups' own, plus listing a folder and an entry's modification time.
  struct Files {
    FileSystemAccess access;
    // The names directly inside a folder, in listing order; nothing when it cannot be listed.
    std::function<std::optional<std::vector<std::string>>(const std::string &folder)> contents;
    // Nothing when the entry's attributes cannot be read.
    std::function<std::optional<std::filesystem::file_time_type>(const std::string &path)>
        modificationTime;

    static const Files &live();
  };

  // How paths are joined and which files count as executable.
  enum class PathStyle { posix, windows };

  std::filesystem::path codexHome;

  // "<prefix>_<N>.sqlite" in the home folder with the highest N (a signed 64-bit decimal, sign
  // allowed); among equal numbers the one listed first.
  std::optional<std::filesystem::path> latestDatabase(std::string_view prefix,
                                                      const Files &files = Files::live()) const;
  std::optional<std::filesystem::path> stateDatabase(const Files &files = Files::live()) const {
    return latestDatabase("state", files);
  }
  std::optional<std::filesystem::path> historyDatabase(const Files &files = Files::live()) const {
    return latestDatabase("thread_history", files);
  }

  // The `codex` program of this computer: the usual install folders, then the PATH.
  static std::optional<std::string>
  detectCodexBinary(const Files &files = Files::live(),
                    const AgentBinary::Context &context = AgentBinary::Context::current());

  // The search a Windows host makes (pure text over the injected file system): npm's vendored
  // executable under the roaming data folder, then the agent search for "codex", then the newest
  // "codex.exe" in the version folders of "<local data>\OpenAI\Codex\bin".
  static std::optional<std::string> detectWindowsCodexBinary(const Files &files,
                                                             const AgentBinary::Context &context);

  // The newest `executable` inside the direct subfolders of `folder`, by modification time, then
  // by path; an entry whose time cannot be read counts as the earliest.
  static std::optional<std::string> newestBinary(const std::string &folder,
                                                 const std::string &executable, const Files &files,
                                                 PathStyle style = PathStyle::posix);

  // The program inside an application bundle ("Contents/Resources/codex-cli/bin/codex", then
  // "Contents/Resources/codex").
  static std::optional<std::string> detectCodexBinary(const std::filesystem::path &bundle,
                                                      const Files &files);

  // Where the desktop app bundles carry the program on a Mac; no search here reads it.
  static constexpr std::array<std::string_view, 4> knownBinaries{
      "/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex",
      "/Applications/ChatGPT.app/Contents/Resources/codex",
      "/Applications/Codex.app/Contents/Resources/codex-cli/bin/codex",
      "/Applications/Codex.app/Contents/Resources/codex",
  };

  bool operator==(const CodexPaths &) const = default;
};

} // namespace kestro::codex
