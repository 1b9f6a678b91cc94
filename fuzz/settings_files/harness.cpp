// The files the daemon reads its own state from, fed as file contents. The first byte picks:
//   0  the daemon's settings.json;
//   1  the JSON of the relay credentials record, saved through the credentials file;
//   2  the credentials file itself;
//   3  an ACP manifest in the manifest folder.
// Settings read from any file and written back read again as the same settings; credentials
// that read are saved and load again as themselves; a credentials file that does not open
// loads as a failure with a reason, never as credentials; a manifest that reads writes and
// reads back as itself, and one the discovery takes is a valid ACP agent of its own id.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_core/relay/RelayCredentials.hpp"
#include "agent_core/settings/AgentSettings.hpp"
#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "connectors/acp/AcpDiscovery.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "host_kit/daemon/FileCredentialStore.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "util/Text.hpp"

namespace {

using namespace kestro;

std::shared_ptr<Clock> clock() {
  static const auto fixed = std::make_shared<fuzz::FixedClock>(1714555800000);
  return fixed;
}

struct SettingsValues {
  bool claudeDesktopSync;
  WallTime claudeDesktopSyncSince;
  std::string relayURL;
  bool developerMode;
  std::string codexHome;
  Duration pollInterval;
  std::string projectsRoot;
  std::map<ConnectorKind, bool> connectors;
  std::map<std::string, bool> acp;
  bool operator==(const SettingsValues &) const = default;
};

SettingsValues valuesOf(const AgentSettings &settings) {
  return {settings.claudeDesktopSyncEnabled.get(),
          settings.claudeDesktopSyncSince.get(),
          settings.relayURLString.get(),
          settings.developerMode.get(),
          settings.codexHomePath.get(),
          settings.pollInterval.get(),
          settings.projectsRootPath.get(),
          settings.connectorStates.get(),
          settings.acpEnabledOverrides.get()};
}

void settingsFile(std::string_view bytes) {
  const auto file = fuzz::scratchFolder() / "config" / "settings.json";
  std::filesystem::remove_all(file.parent_path());
  fuzz::writeFile(file, bytes);
  SettingsValues first{};
  {
    AgentSettings settings(std::make_shared<JSONFileKeyValueStore>(file), clock(), "/home/user");
    first = valuesOf(settings);
    if (first.pollInterval < Duration::zero()) {
      fuzz::fail();
    }
    settings.persist();
    settings.persistAcpEnabled(first.acp);
  }
  AgentSettings again(std::make_shared<JSONFileKeyValueStore>(file), clock(), "/home/user");
  if (valuesOf(again) != first) {
    fuzz::fail();
  }
}

FileCredentialStore credentialStore() {
  const auto folder = fuzz::scratchFolder() / "credentials";
  return FileCredentialStore(folder / "credentials.dat", folder / "key" / "credentials.key");
}

void credentialsRecord(std::string_view json) {
  std::optional<RelayCredentials> credentials;
  try {
    credentials = ProtocolJSON::decode<RelayCredentials>(json);
  } catch (const DecodingError &) {
    return;
  }
  fuzz::decodesAndRoundTrips<RelayCredentials>(json);
  FileCredentialStore store = credentialStore();
  store.save(*credentials);
  const CredentialLoad loaded = store.load();
  if (loaded.kind() != CredentialLoad::Kind::credentials || loaded.credentials() != credentials) {
    fuzz::fail();
  }
}

void credentialsFile(std::string_view bytes) {
  FileCredentialStore store = credentialStore();
  // A key of the store's own, made by a first save.
  if (!std::filesystem::exists(store.keyURL())) {
    store.save(RelayCredentials{"https://relay.example", "a", "t"});
  }
  fuzz::writeFile(store.fileURL(), bytes);
  const CredentialLoad loaded = store.load();
  if (loaded.kind() == CredentialLoad::Kind::credentials ||
      (loaded.kind() == CredentialLoad::Kind::failed && loaded.failure().empty())) {
    fuzz::fail();
  }
}

void acpManifest(std::string_view bytes) {
  try {
    const auto manifest = acp::AcpManifest::decode(std::string(bytes));
    if (acp::AcpManifest::decode(manifest.encode()) != manifest) {
      fuzz::fail();
    }
  } catch (const std::exception &) {
  }
  const auto folder = fuzz::scratchFolder() / "agents";
  std::filesystem::remove_all(folder);
  const auto file = folder / "agent.json";
  fuzz::writeFile(file, bytes);
  const acp::AcpDiscovery::Locate locate = [](const std::string &name) {
    return std::optional<std::string>("/usr/bin/" + name);
  };
  const auto loaded =
      acp::AcpDiscovery::loadManifest(file, locate, FileSystemAccess::live(), "/home/user");
  if (const auto *spec = std::get_if<acp::AcpAgentSpec>(&loaded)) {
    const auto manifest = acp::AcpManifest::decode(std::string(bytes));
    if (spec->id != manifest.id || !ConnectorRef::isValidAcpId(spec->id) ||
        spec->origin != acp::AcpAgentSpec::Origin::manifest ||
        text::characterCount(spec->name) > acp::AcpDiscovery::nameLimit) {
      fuzz::fail();
    }
  } else if (std::get<acp::AcpManifestProblem>(loaded).reason.empty()) {
    fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(settings_files) {
  const fuzz::Input input(data, size);
  switch (input.selector % 4) {
  case 0:
    settingsFile(input.rest);
    break;
  case 1:
    credentialsRecord(input.rest);
    break;
  case 2:
    credentialsFile(input.rest);
    break;
  default:
    acpManifest(input.rest);
    break;
  }
  return 0;
}
