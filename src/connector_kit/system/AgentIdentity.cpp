#include "connector_kit/system/AgentIdentity.hpp"

#include "platform/SystemSupport.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {

AgentIdentity::AgentIdentity(std::string agentId, std::string name, std::string appVersion)
    : agentId(std::move(agentId)), name(text::prefix(name, nameLimit)),
      appVersion(text::prefix(appVersion, appVersionLimit)) {}

AgentIdentity::NameSources AgentIdentity::NameSources::current() {
  return {System::computerName(), System::prettyHostName(), System::nodeName()};
}

std::string AgentIdentity::localComputerName() { return localComputerName(NameSources::current()); }

std::string AgentIdentity::localComputerName(const NameSources &sources) {
  if (sources.hostName && !sources.hostName->empty()) {
    return *sources.hostName;
  }
  if (sources.hostDisplayName && !sources.hostDisplayName->empty()) {
    return *sources.hostDisplayName;
  }
  std::string name = sources.processHostName;
  if (name.ends_with(".local")) {
    name.resize(name.size() - 6);
  }
  return name;
}

std::string AgentIdentity::bundleVersion() { return bundleVersion(std::string(build::version)); }

std::string AgentIdentity::bundleVersion(const std::optional<std::string> &recorded) {
  return recorded ? *recorded : "0";
}

std::size_t AgentIdentity::hashValue() const {
  return WireHasher().add(agentId).add(name).add(appVersion).value();
}

const HostIdentity &HostIdentity::mac() {
  static const HostIdentity identity{AgentPlatformCase::macos};
  return identity;
}

const HostIdentity &HostIdentity::linux() {
  // Previews are offered here (the capability left absent means yes): ports, folders and their
  // WebSocket streams are all forwarded.
  static const HostIdentity identity{
      AgentPlatformCase::linux, HostCapabilities{false, std::nullopt, std::nullopt, std::nullopt},
      "3.5"};
  return identity;
}

const HostIdentity &HostIdentity::windows() {
  static const HostIdentity identity{AgentPlatformCase::windows,
                                     HostCapabilities{false, false, std::nullopt, std::nullopt},
                                     "3.5"};
  return identity;
}

} // namespace kestro
