/*
 * Fills the host's dependency record with defaults in two stages. Construction settles what needs
 * no clock: file locations, credential callbacks, host identity and family defaults. Once the
 * clock is set, fillClockedDefaults adds the relay client factory and the two WebSocket transport
 * factories where the caller left them empty. The default screenshot upload takes its clock with
 * each call and opens its own HTTP session.
 */
#include "agent_core/host/AgentHostDependencies.hpp"

#include "agent_core/relay/CredentialStore.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

AgentHostDependencies::AgentHostDependencies()
    : AgentHostDependencies(System::defaultSupportDirectory(), System::homeDirectory()) {}

AgentHostDependencies AgentHostDependencies::defaults(const std::filesystem::path &supportDirectory,
                                                      const std::string &home) {
  return AgentHostDependencies(supportDirectory, home);
}

// Both public ways of making a record end here. Makers not named in the list, such as
// previewManager or toolAPI, stay empty, which leaves their features off.
AgentHostDependencies::AgentHostDependencies(const std::filesystem::path &support,
                                             const std::string &homeFolder)
    : saveCredentials([](const RelayCredentials &) { throw UnconfiguredCredentialStoreError(); }),
      deleteCredentials([] {}), artifactsURL(support / "artifacts.json"),
      phoneTasksURL(support / "phone-tasks.json"), autoApproveURL(support / "auto-approve.json"),
      worktreesURL(support / "worktrees.json"),
      kestroWorktreesURL(support / "kestro-worktrees.json"),
      hiddenTasksURL(support / "hidden-tasks.json"),
      relayCommandsURL(support / "relay-commands.json"), secureInputWaiting([] { return false; }),
      host(defaultHost()), previewTunnelTransport(defaultPreviewTunnelTransport()),
      permissionScreenshotUpload(uploadPermissionScreenshot),
      families(FamilyDependencies::defaults(support, homeFolder)), supportDirectory(support),
      home(homeFolder) {
  // The folder of the artifacts file holds the attachment and fetch files.
  const std::filesystem::path artifactsFolder = artifactsURL->parent_path();
  // Derived from the artifacts file: with support folder /s, artifactsURL is /s/artifacts.json and
  // the inbox root becomes /s/attachments. Changing artifactsURL afterwards does not move these
  // three.
  attachmentIndexURL = artifactsFolder / "attachment-index.json";
  attachmentInboxRoot = artifactsFolder / "attachments";
  fileFetchIndexURL = artifactsFolder / "fetch-index.json";
}

HostIdentity AgentHostDependencies::defaultHost() { return HostIdentity::linux(); }

Awaitable<ArtifactUploadResponse>
AgentHostDependencies::uploadPermissionScreenshot(RelayCredentials credentials, std::string id,
                                                  Bytes data, std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "PermissionScreenshotUpload");
  // A session of its own, so that a slow relay holds up nothing else.
  auto session = std::make_shared<BeastHTTPClient>(clock);
  RelayAPI api(credentials.relayURL, session);
  auto upload = api.uploadArtifact(std::move(id), std::move(data),
                                   std::string(RelayAPI::sealedContentType), credentials);
  // The limit and the HTTP session run on the same clock. An empty answer means the limit passed
  // first: a reply after 2 seconds is returned, one due after 4 becomes a timedOut error. The
  // permission inspection catches that and sends its notice without a picture.
  std::optional<ArtifactUploadResponse> answer =
      co_await withTimeout(*clock, std::move(upload), permissionScreenshotUploadTimeout);
  if (!answer) {
    throw HTTPClientError(HTTPClientError::Kind::timedOut, "screenshot upload timed out");
  }
  co_return *answer;
}

// The returned factory holds one session, so the clients it makes share it, whatever their relay
// URL.
AgentHostDependencies::APIFactory AgentHostDependencies::defaultAPI(std::shared_ptr<Clock> clock) {
  auto session = std::make_shared<BeastHTTPClient>(Clock::required(std::move(clock), "RelayAPI"));
  return [session](const std::string &relayURL) { return RelayAPI(relayURL, session); };
}

// Leaves factories that are already set alone, so substitutes survive and a second call changes
// nothing.
void AgentHostDependencies::fillClockedDefaults() {
  // Demanded even when all three factories are given.
  auto onClock = Clock::required(clock, "AgentHostDependencies");
  if (!api) {
    api = defaultAPI(onClock);
  }
  if (!transport) {
    // Unlike the API factory's shared session, each call makes a new transport.
    transport = [onClock] { return std::make_shared<BeastWebSocketTransport>(onClock); };
  }
  if (!localWebSocketTransport) {
    // Peers here are agent gateways on this computer, not the relay, so the relay version check is
    // turned off.
    localWebSocketTransport = [onClock] {
      BeastWebSocketTransport::Settings settings;
      settings.checksRelayVersion = false;
      settings.clock = onClock;
      return std::make_shared<BeastWebSocketTransport>(settings);
    };
  }
}

} // namespace kestro
