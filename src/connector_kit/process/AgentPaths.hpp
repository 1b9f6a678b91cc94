#pragma once

// Finding the agents' own programs where their installers put them, the environment a found
// program is started with, and the fixed locations of some agents' files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/FileSystemAccess.hpp"

namespace kestro {

namespace AgentBinary {

// Where lookups take the home folder and the environment from; `current()` is this process's.
struct Context {
  std::string home;
  Environment environment;
  static Context current();
};

// The usual install folders on this system, in search order: ~/.local/bin, the npm global
// prefix's bin (NPM_CONFIG_PREFIX, else the "prefix" of ~/.npmrc, else ~/.npm-global), Bun's
// (BUN_INSTALL or ~/.bun), Volta's (VOLTA_HOME or ~/.volta), pnpm's (PNPM_HOME or the pnpm folder
// of the data home) and /usr/local/bin.
std::vector<std::string> commonDirectories(const Context &context = Context::current());
// The node version manager's active bin folder: NVM_BIN when it is set, else none.
std::vector<std::string> nvmBinDirectories(const Context &context = Context::current());

// The same two lists as a Windows host builds them (pure text, "\" joined).
std::vector<std::string> windowsCommonDirectories(const std::string &home,
                                                  const Environment &environment);
std::vector<std::string> windowsNvmBinDirectories(const Environment &environment);

// Looks for the program in `extra` (a leading "~" means the home folder), then the common
// folders, the NVM folder and last the PATH; the first executable file wins.
std::optional<std::string> detect(const std::string &name,
                                  const std::vector<std::string> &extra = {},
                                  const FileSystemAccess &files = FileSystemAccess::live(),
                                  const Context &context = Context::current());

// The folders to put first on a child's PATH: the program's own folder, then (when different)
// the folder of the file it links to.
std::vector<std::string> pathDirectories(const std::string &executable);

// `base` with the program's folders moved to the front of its PATH, then `adding` merged in (its
// values win).
Environment environment(const std::string &executable, const Environment &adding,
                        const Environment &base);

} // namespace AgentBinary

// Where the Pi agent keeps its files.
struct PiPaths {
  std::filesystem::path agentDirectory;

  static std::filesystem::path defaultAgentDirectory(); // ~/.pi/agent
  std::filesystem::path sessionsDirectory() const { return agentDirectory / "sessions"; }
  bool hasPiHome(const FileSystemAccess &files = FileSystemAccess::live()) const;
  static std::optional<std::string>
  detectPiBinary(const FileSystemAccess &files = FileSystemAccess::live());
  bool operator==(const PiPaths &) const = default;
};

// Where the Hermes agent keeps its files.
struct HermesPaths {
  std::filesystem::path hermesHome;

  static std::filesystem::path defaultHermesHome(); // ~/.hermes
  // "state.db" in the Hermes home, when something exists there.
  std::optional<std::filesystem::path> stateDatabase() const;
  bool hasHermesHome(const FileSystemAccess &files = FileSystemAccess::live()) const;
  static std::optional<std::string>
  detectHermesBinary(const FileSystemAccess &files = FileSystemAccess::live());
  bool operator==(const HermesPaths &) const = default;
};

// Where the OpenClaw gateway keeps its state.
struct OpenClawPaths {
  std::filesystem::path stateDirectory;

  static constexpr std::uint16_t defaultGatewayPort = 18789;
  static std::filesystem::path defaultStateDirectory(); // ~/.openclaw
  std::filesystem::path configFile() const { return stateDirectory / "openclaw.json"; }
  bool hasStateDirectory(const FileSystemAccess &files = FileSystemAccess::live()) const;
  static std::optional<std::string>
  detectOpenClawBinary(const FileSystemAccess &files = FileSystemAccess::live());
  bool operator==(const OpenClawPaths &) const = default;
};

} // namespace kestro
