#pragma once

// Which ACP agents this user can use on this computer right now, and which manifest files are
// wrong. Agents come from the user's manifest folder ("~/.kestro/agents/", one "<id>.json" per
// agent), from the built-in registry table (a row counts only when its program is installed,
// and, where it names an npm package, really belongs to that package) and from the built-in
// "opencode" row. Stateless: every run lists the folder and probes the file system afresh, never
// throws, and may run on any thread.
//
// A manifest's command runs as an argv, never through a shell: an absolute command must name an
// executable file; a bare name is looked up like any agent program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "connectors/acp/AcpAgentSpec.hpp"
#include "connectors/acp/AcpRegistrySnapshot.hpp"
#include "platform/FileSystemAccess.hpp"

namespace kestro::acp {

// The content of one manifest file.
struct AcpManifest {
  std::string id;
  std::string name;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;

  // Throws on anything but an object with string "id" and "name" and, when present and not
  // null, a string "command", a list of strings "args" and an object of strings "env".
  static AcpManifest decode(const std::string &text);
  std::string encode() const;

  bool operator==(const AcpManifest &) const = default;
};

// A rejected manifest: its path and why.
struct AcpManifestProblem {
  std::string file;
  std::string reason;
  bool operator==(const AcpManifestProblem &) const = default;
};

struct AcpDiscoveryResult {
  // In display order.
  std::vector<AcpAgentSpec> agents;
  // In file-name order.
  std::vector<AcpManifestProblem> problems;
  bool operator==(const AcpDiscoveryResult &) const = default;
};

namespace AcpDiscovery {

// Program name → its full path, or nothing.
using Locate = std::function<std::optional<std::string>(const std::string &)>;

inline constexpr std::size_t nameLimit = 40;
// A manifest is a few hundred bytes: a file in the folder larger than this is no manifest and is
// not read (a data file or a sparse file left there would otherwise be read whole into memory).
inline constexpr std::uintmax_t manifestByteLimit = 1048576;

// "<home>/.kestro/agents".
std::filesystem::path defaultManifestDirectory();
// The built-in connector kinds' names and the ACP adapters of built-in agents.
const std::set<std::string> &reservedIds();
// "opencode".
const std::set<std::string> &builtinAcpIds();

// The agent program lookup every caller uses; "opencode" is looked for in OpenCode's own install
// folder first.
std::optional<std::string> defaultLocate(const std::string &name);

std::variant<AcpAgentSpec, AcpManifestProblem>
loadManifest(const std::filesystem::path &file, const Locate &locate,
             const FileSystemAccess &files = FileSystemAccess::live(), std::string home = {});

AcpDiscoveryResult discover(const std::filesystem::path &manifestDirectory,
                            const std::vector<AcpRegistryEntry> &catalog,
                            const Locate &locate = defaultLocate,
                            const FileSystemAccess &files = FileSystemAccess::live(),
                            std::string home = {});

// The row's program, verified against its npm package; nothing when the row cannot be used.
std::optional<std::string> locateVerifiedBinary(const AcpRegistryEntry &entry,
                                                const Locate &locate);
// Whether the program lies inside the npm package ("/node_modules/<package>/" in its path with
// links resolved), or is a small script (at most 64 KiB, starting with "#!") that names that
// folder, the form a package manager may expose a package's program in.
bool belongs(const std::string &path, const std::string &package);

} // namespace AcpDiscovery

} // namespace kestro::acp
