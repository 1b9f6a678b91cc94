#pragma once

// Everything the agent host takes from the platform: relay clients and transports, where the
// stored credentials go, the files of its services, the folders of the agents it drives, this
// computer's identity, and the clock, so that the host runs against substitute relays,
// transports and clocks and in temporary folders.
//
// A plain value: the daemon fills one at start and hands it to the host, which keeps its own copy
// for its life. Every member but the clock has a default; the defaults are computed when the record
// is made (a record made before the support folder exists still holds its locations), but for the
// relay client and the transports, which the host makes on its clock when they are left empty. An
// absent optional member switches the feature it serves off.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/host/families/FamilyDependencies.hpp"
#include "agent_core/relay/RelayAPI.hpp"
#include "agent_core/relay/RelayCredentials.hpp"
#include "agent_core/services/ArtifactServiceSettings.hpp"
#include "agent_core/services/ArtifactSharing.hpp"
#include "agent_core/services/AttachmentInboxing.hpp"
#include "agent_core/services/CredentialsProvider.hpp"
#include "agent_core/services/HostWorkspace.hpp"
#include "agent_core/services/PreviewManagerSettings.hpp"
#include "agent_core/services/PreviewOrigin.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "agent_core/services/RelayUploader.hpp"
#include "agent_core/services/SystemPermissionCapture.hpp"
#include "agent_core/services/ToolAPISettings.hpp"
#include "agent_core/workspace/WorkspaceSettings.hpp"
#include "async/Clock.hpp"
#include "async/LockedValue.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/dispatch/services/FileFetching.hpp"
#include "connector_kit/dispatch/services/MessageAttachmentResolving.hpp"
#include "connector_kit/net/PreviewTunnelTransport.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connector_kit/system/AgentIdentity.hpp"

namespace kestro {

struct AgentHostDependencies {
  using APIFactory = std::function<RelayAPI(const std::string &relayURL)>;
  using TransportFactory = std::function<std::shared_ptr<WebSocketTransport>()>;
  using PreviewTunnelTransportFactory = std::function<std::shared_ptr<PreviewTunnelTransport>()>;
  using PreviewThumbnail = std::function<Awaitable<Bytes>(PreviewOrigin)>;
  using SystemPermissionCaptureService =
      std::function<Awaitable<std::optional<SystemPermissionCapture>>()>;
  using PermissionScreenshotUpload = std::function<Awaitable<ArtifactUploadResponse>(
      RelayCredentials credentials, std::string id, Bytes data, std::shared_ptr<Clock> clock)>;

  // The pace of the relay session: pings, reconnection delays (a doubling delay drawn from
  // [jitterLow, jitterHigh] times the base) and the retry while a pairing waits for its phone.
  struct RelayTiming {
    Duration pingInterval = std::chrono::seconds(30);
    Duration initialBackoff = std::chrono::seconds(1);
    Duration maxBackoff = std::chrono::seconds(60);
    double backoffJitterLow = 0.5;
    double backoffJitterHigh = 1.5;
    Duration awaitingClaimRetryInterval = std::chrono::seconds(5);
  };

  // Makes the relay HTTP client for a relay base URL; the host's own relay calls use it
  // (registration, invitations, revocations, the paired phones).
  APIFactory api;
  // Makes the transport of the relay WebSocket session.
  TransportFactory transport;
  // Makes the transport for WebSocket peers on this computer (agent gateways).
  TransportFactory localWebSocketTransport;
  // Stores the relay credentials; throws when it cannot. The default has no store and always
  // throws UnconfiguredCredentialStoreError.
  std::function<void(const RelayCredentials &)> saveCredentials;
  // Forgets the stored relay credentials; never fails. The default does nothing.
  std::function<void()> deleteCredentials;

  // Files and folders of the host's services.
  std::optional<std::filesystem::path> artifactsURL;
  std::optional<std::filesystem::path> phoneTasksURL;
  std::optional<std::filesystem::path> autoApproveURL;
  std::optional<std::filesystem::path> attachmentIndexURL;
  std::optional<std::filesystem::path> attachmentInboxRoot;
  std::optional<std::filesystem::path> fileFetchIndexURL;
  std::optional<std::filesystem::path> worktreesURL;
  std::optional<std::filesystem::path> kestroWorktreesURL;
  std::optional<std::filesystem::path> hiddenTasksURL;
  // The relay session's commands, results and outbox, kept across restarts.
  std::optional<std::filesystem::path> relayCommandsURL;
  // The program agents call as their task tool; none: the installed one.
  std::optional<std::string> toolsCLIPath;

  // Whether a password prompt on this computer waits for input; any thread. Always false by
  // default.
  std::function<bool()> secureInputWaiting;
  // This computer as the phone sees it.
  HostIdentity host;
  // Makes the transport of preview tunnels; absent: no previews and no workspace.
  PreviewTunnelTransportFactory previewTunnelTransport;
  // Starts the phone's terminals (handed to the workspace); absent: no terminals.
  PseudoTerminalFactory terminalFactory;

  // Renders a thumbnail of a shared preview, on the main context; absent: no thumbnails.
  PreviewThumbnail previewThumbnail;
  // Captures an operating-system permission dialog on screen, from any thread; absent: the host
  // never looks for one.
  SystemPermissionCaptureService systemPermissionCapture;
  // Uploads the screenshot of a permission dialog as a relay artifact, on the host's clock; any
  // thread.
  PermissionScreenshotUpload permissionScreenshotUpload;

  // The makers of services other parts of the system provide (agent_core/services/). Each one left
  // empty switches its feature off.
  // The preview manager, made when a preview tunnel transport is given too.
  std::function<std::shared_ptr<PreviewSharing>(PreviewManagerSettings)> previewManager;
  // The workspace channel over the preview manager.
  std::function<std::shared_ptr<HostWorkspace>(WorkspaceSettings)> workspace;
  // The artifact service the task tools share files with.
  std::function<std::shared_ptr<ArtifactSharing>(ArtifactServiceSettings)> artifactService;
  // The request handling of the tool server; without it the server refuses every request.
  std::function<ToolAPIRoutes(ToolAPISettings)> toolAPI;
  // The uploader of transcript images over `attachmentIndexURL`, with the host's relay uploader.
  std::function<std::shared_ptr<MessageAttachmentResolving>(std::filesystem::path indexURL,
                                                            RelayUploader uploader)>
      messageAttachments;
  // The inbox of phone attachments under `attachmentInboxRoot`; `attachments` is what
  // `messageAttachments` made (none without it), told of every image the phone sends.
  std::function<std::shared_ptr<AttachmentInboxing>(
      std::filesystem::path root, CredentialsProvider credentials,
      std::shared_ptr<MessageAttachmentResolving> attachments)>
      attachmentInbox;
  // The file fetches of the phone over `fileFetchIndexURL`, with the host's relay uploader and
  // the credentials it uploads with (an upload counts only for the computer it was made for).
  std::function<std::shared_ptr<FileFetching>(
      std::filesystem::path indexURL, RelayUploader uploader, CredentialsProvider credentials)>
      fileFetch;

  // The built-in connector kinds the registry lists, in display order, when the families give
  // no catalogue. Empty by default.
  std::vector<ConnectorDescriptor> connectorDescriptors;
  // The makers and folders of the connector families the host supervises, and their catalogue.
  FamilyDependencies families;
  // The per-user support folder, where the families keep the files agents and desktop apps
  // look for (a hook server's port and secret, a desktop bridge's record).
  std::filesystem::path supportDirectory;
  // The user's home folder, for the folders of the agents and the defaults of the settings.
  std::string home;
  // Every sleep and time stamp of the host and the services it makes. Required: the program's
  // root hands it.
  std::shared_ptr<Clock> clock;
  RelayTiming relayTiming;

  // The defaults for the current user: the support folder and home folder of this process.
  AgentHostDependencies();
  // The defaults with every service file under `supportDirectory` and every agent folder under
  // `home`.
  static AgentHostDependencies defaults(const std::filesystem::path &supportDirectory,
                                        const std::string &home);

  static HostIdentity defaultHost();
  // None is built in on this platform.
  static PreviewTunnelTransportFactory defaultPreviewTunnelTransport() { return {}; }
  // Relay clients over one HTTP session of their own on `clock`.
  static APIFactory defaultAPI(std::shared_ptr<Clock> clock);
  // Fills the relay client and the two transports, where they were left empty, with the defaults
  // on `clock` (which must be set by then). The host does this when it is made.
  void fillClockedDefaults();
  // Uploads over a session of its own with a 3-second limit on `clock`, sealed with the pair key.
  static Awaitable<ArtifactUploadResponse> uploadPermissionScreenshot(RelayCredentials credentials,
                                                                      std::string id, Bytes data,
                                                                      std::shared_ptr<Clock> clock);
  // How long the default screenshot upload may take.
  static constexpr Duration permissionScreenshotUploadTimeout = std::chrono::seconds(3);

private:
  AgentHostDependencies(const std::filesystem::path &supportDirectory, const std::string &home);
};

} // namespace kestro
