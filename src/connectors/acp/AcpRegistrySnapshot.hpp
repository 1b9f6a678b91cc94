#pragma once

// The built-in table of known ACP agents: for each, its connector id, display name, the program
// names it is installed under, the arguments that put it into ACP mode, whether it is on by
// default and the npm package its program must come from. Discovery offers a row only when one
// of its programs is found on this computer (and lies inside its package, when it names one).

#include <optional>
#include <string>
#include <vector>

namespace kestro::acp {

struct AcpRegistryEntry {
  std::string id;
  std::string name;
  // Program names in order of preference.
  std::vector<std::string> binaries;
  std::vector<std::string> args;
  bool defaultEnabled = true;
  std::optional<std::string> npmPackage;
  // Always an https address.
  std::optional<std::string> website;

  // `website` is kept only when it reads as a URL whose scheme is exactly "https".
  static AcpRegistryEntry make(std::string id, std::string name, std::vector<std::string> binaries,
                               std::vector<std::string> args, bool defaultEnabled,
                               std::optional<std::string> npmPackage,
                               std::optional<std::string> website);

  bool operator==(const AcpRegistryEntry &) const = default;
};

namespace AcpRegistrySnapshot {

// The table, built once on first use (from any thread) and never changed.
const std::vector<AcpRegistryEntry> &entries();

} // namespace AcpRegistrySnapshot

} // namespace kestro::acp
