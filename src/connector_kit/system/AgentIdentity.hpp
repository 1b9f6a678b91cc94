#pragma once

// Who this computer is to the phone (AgentIdentity) and what the host offers (HostIdentity).

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/records/AgentInfo.hpp"

namespace kestro {

struct AgentIdentity {
  static constexpr std::size_t nameLimit = 60;
  static constexpr std::size_t appVersionLimit = 20;

  // The id the relay gave this computer; empty until one is known.
  std::string agentId;
  // Display name on the phone.
  std::string name;
  // The host's version text.
  std::string appVersion;

  AgentIdentity() = default;
  // Keeps the first 60 characters of the name and the first 20 of the version. Fields assigned
  // later are stored as given.
  AgentIdentity(std::string agentId, std::string name, std::string appVersion);

  // Where the computer's display name comes from, first non-empty wins; the last is used even
  // when empty (without a trailing ".local").
  struct NameSources {
    std::optional<std::string> hostName;        // the DNS host name
    std::optional<std::string> hostDisplayName; // the name the host settings give for display
    std::string processHostName;                // the name the kernel reports
    static NameSources current();
  };

  // This computer's display name, read afresh on every call.
  static std::string localComputerName();
  static std::string localComputerName(const NameSources &sources);

  // The host's version text (the build's version), or "0" when the build recorded none; a
  // recorded empty text stays empty.
  static std::string bundleVersion();
  static std::string bundleVersion(const std::optional<std::string> &recorded);

  bool operator==(const AgentIdentity &) const = default;
  std::size_t hashValue() const;
};

struct HostIdentity {
  AgentPlatform platform;
  std::optional<HostCapabilities> capabilities{};
  std::optional<std::string> minClientProtocol{};

  // Shared values, made once.
  static const HostIdentity &mac();
  static const HostIdentity &linux();
  static const HostIdentity &windows();

  bool operator==(const HostIdentity &) const = default;
};

} // namespace kestro
