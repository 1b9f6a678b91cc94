#pragma once

// The coding agents the desktop windows offer: the agents the host has a connector of its own
// for (built in), a short list of recommended ACP agents (featured) and every other agent of the
// built-in ACP registry table, each with its web site and, where one is known, the command that
// installs it. A plain value.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connectors/acp/AcpRegistrySnapshot.hpp"
#include "host_kit/admin/HostStatus.hpp"

namespace kestro {

struct AgentCatalog {
  struct Entry {
    std::string key; // the connector key the daemon reports: a kind, or "acp:" + registry id
    std::string name;
    std::optional<std::string> website;
    std::optional<std::string> installCommand;

    bool operator==(const Entry &) const = default;
  };

  std::vector<Entry> builtIn;
  std::vector<Entry> featured; // by name
  std::vector<Entry> others;   // by name

  // Registry entries are sorted by name in the user's locale with letter case ignored; entries
  // whose names compare equal keep their table order.
  AgentCatalog(const std::vector<acp::AcpRegistryEntry> &registry,
               const std::set<std::string> &featuredIds);

  // builtIn, featured, others, in that order.
  std::vector<Entry> all() const;

  // The connector standing for an entry when it is available: the first status with the
  // entry's key whose `available` is true.
  static std::optional<ConnectorStatus> installed(const Entry &entry,
                                                  const std::vector<ConnectorStatus> &statuses);

  static const std::set<std::string> &featuredIds();
  static const std::vector<Entry> &builtInEntries();

  bool operator==(const AgentCatalog &) const = default;
};

} // namespace kestro
