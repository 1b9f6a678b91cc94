#include "agent_core/host/AgentHostDependencies.hpp"

#include "agent_core/relay/CredentialStore.hpp"
#include "connector_kit/net/PortableWebSocketTransport.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

AgentHostDependencies::AgentHostDependencies()
    : AgentHostDependencies(System::defaultSupportDirectory(), System::homeDirectory()) {}

AgentHostDependencies AgentHostDependencies::defaults(const std::filesystem::path &supportDirectory,
                                                      const std::string &home) {
  return AgentHostDependencies(supportDirectory, home);
}

AgentHostDependencies::AgentHostDependencies(const std::filesystem::path &support,
                                             const std::string &homeFolder)
    : api(defaultAPI), transport([] { return std::make_shared<PortableWebSocketTransport>(); }),
      localWebSocketTransport([] {
        PortableWebSocketTransport::Settings settings;
        settings.checksRelayVersion = false;
        return std::make_shared<PortableWebSocketTransport>(settings);
      }),
      saveCredentials([](const RelayCredentials &) { throw UnconfiguredCredentialStoreError(); }),
      deleteCredentials([] {}), artifactsURL(support / "artifacts.json"),
      phoneTasksURL(support / "phone-tasks.json"), autoApproveURL(support / "auto-approve.json"),
      worktreesURL(support / "worktrees.json"),
      kestroWorktreesURL(support / "kestro-worktrees.json"),
      hiddenTasksURL(support / "hidden-tasks.json"), acpSessionsURL(support / "acp-sessions.json"),
      acpManifestDirectory(std::filesystem::path(homeFolder) / ".kestro" / "agents"),
      acpSocketPath(PlatformPath::join(homeFolder, ".kestro/run/acp.sock")),
      dshHome(std::filesystem::path(homeFolder) / ".dsh"),
      dshSessionsURL(support / "dsh-sessions.json"), secureInputWaiting([] { return false; }),
      host(defaultHost()), previewTunnelTransport(defaultPreviewTunnelTransport()),
      home(homeFolder), clock(Clock::system()) {
  // The folder of the artifacts file holds the attachment and fetch files.
  const std::filesystem::path artifactsFolder = artifactsURL->parent_path();
  attachmentIndexURL = artifactsFolder / "attachment-index.json";
  attachmentInboxRoot = artifactsFolder / "attachments";
  fileFetchIndexURL = artifactsFolder / "fetch-index.json";
}

HostIdentity AgentHostDependencies::defaultHost() { return HostIdentity::linux(); }

RelayAPI AgentHostDependencies::defaultAPI(const std::string &relayURL) {
  return RelayAPI(relayURL, UncachedURLSession::shared());
}

} // namespace kestro
