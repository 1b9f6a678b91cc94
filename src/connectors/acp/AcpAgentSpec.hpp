#pragma once

// One agent that speaks the Agent Client Protocol as the host knows it: its connector id, its
// display name, the program that starts it (if any) with its arguments and extra environment,
// where the description came from, and whether it is on while the user has made no choice.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Environment.hpp"
#include "util/WireEnum.hpp"

namespace kestro::acp {

struct AcpAgentSpec {
  enum class Origin { builtin, manifest, registry };

  // A valid ACP connector id (lower-case letters, digits and "-", at most 32).
  std::string id;
  std::string name;
  // Absent: the host cannot start the agent; it is reachable only over a reverse link.
  std::optional<std::string> executable;
  std::vector<std::string> arguments;
  // Extra variables for the agent's process.
  Environment environment;
  Origin origin = Origin::manifest;
  bool defaultEnabled = true;

  bool operator==(const AcpAgentSpec &) const = default;
};

} // namespace kestro::acp

template <> struct kestro::WireEnumTable<kestro::acp::AcpAgentSpec::Origin> {
  using O = kestro::acp::AcpAgentSpec::Origin;
  static constexpr std::string_view name = "AcpAgentSpec.Origin";
  static constexpr std::array<std::pair<O, std::string_view>, 3> cases{{
      {O::builtin, "builtin"},
      {O::manifest, "manifest"},
      {O::registry, "registry"},
  }};
};
