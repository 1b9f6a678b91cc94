#pragma once

// What the host shares with the phones and keeps up for them: the loopback server of the task
// tools, the upkeep loops of what is shared and of the attachment inbox, previews and the phone's
// terminals, and remote control started for a task at a password prompt. It owns the preview
// service, the workspace and the tool server, and what it publishes about them (the live
// previews, the number of terminals).
//
//   auto sharing = HostSharing::make(mainExecutor, configuration);  // makes previews, workspace
//   sharing->launchToolServer();           // at the host's start
//   sharing->stopAllSharing();             // when the pairing ends
//   co_await sharing->shutdown();          // at the host's shutdown, in its place in the order
//   co_await sharing->endTasks();          // the host's last step
//
// A serialised object on the main context. It reads the host's life and credentials from the
// shared AgentHostState and writes none of them; every coroutine re-checks the shutting-down flag
// after each wait before it publishes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/host/AgentHostDependencies.hpp"
#include "agent_core/host/AgentHostState.hpp"
#include "agent_core/services/ArtifactSharing.hpp"
#include "agent_core/services/AttachmentInboxing.hpp"
#include "agent_core/services/CredentialsProvider.hpp"
#include "agent_core/services/HostWorkspace.hpp"
#include "agent_core/services/PreviewOrigin.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "agent_core/services/RelayUploader.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/LockedValue.hpp"
#include "async/Observable.hpp"
#include "async/ObservableView.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class HostSharing : public std::enable_shared_from_this<HostSharing> {
public:
  struct Configuration {
    std::shared_ptr<AgentHostState> state;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<TaskContextRegistry> taskContexts;
    // Published once the tool server listens; emptied at shutdown.
    std::shared_ptr<LockedValue<std::optional<AgentToolsConfiguration>>> toolsConfiguration;
    // The attachment inbox the daily clean-up walks; none without one.
    std::shared_ptr<AttachmentInboxing> inbox;
    // The host's current credentials, for the preview service.
    CredentialsProvider credentials;
    // Uploads through the relay for the artifact service.
    RelayUploader uploader;
    // Runs first in every upkeep round: the connectors follow what changed on this computer.
    std::function<Awaitable<void>()> connectorUpkeep;
    std::shared_ptr<Clock> clock;
    // The makers and settings of the shared services.
    AgentHostDependencies dependencies;
  };

  static constexpr Duration sharingRefreshInterval = std::chrono::seconds(15);
  static constexpr Duration inboxCleanupInterval = std::chrono::seconds(86400);
  // How long the tool API waits for a task token it does not know yet.
  static constexpr Duration toolAPIResolveWait = std::chrono::seconds(5);
  static constexpr std::size_t toolServerMaxBodyBytes = 65536;
  static constexpr std::string_view remoteControlTitle = "电脑屏幕";

  // Makes the preview service and the workspace (with what the host identity allows) and starts
  // following the terminal count; starts nothing that talks to the relay.
  static std::shared_ptr<HostSharing> make(Executor executor, Configuration configuration);

  HostSharing(const HostSharing &) = delete;
  HostSharing &operator=(const HostSharing &) = delete;

  // ---- tool server and upkeep loops -------------------------------------------------------------
  // The task-tools program installed beside the running one.
  static std::string embeddedCLIPath();
  // Makes the loopback server of the task tools once and has it listen; listening completes in a
  // task of its own, which then publishes the tools configuration.
  void launchToolServer();
  // (Re)starts the loop that runs `refreshSharing` at once and then every 15 s.
  void startSharingMaintenance();
  // (Re)starts the daily clean-up of the attachment inbox, when there is an inbox.
  void startInboxCleanup();
  // Runs the connectors' upkeep, prunes expired artifacts and mirrors the live previews into
  // `activePreviews`.
  Awaitable<void> refreshSharing();
  const std::shared_ptr<LocalHookServer> &toolServer() const { return toolServer_; }
  const std::shared_ptr<ArtifactSharing> &artifactService() const { return artifactService_; }
  // The live previews, latest expiry first.
  ObservableView<std::vector<ActivePreview>> activePreviews() const {
    return ObservableView(activePreviews_);
  }

  // ---- previews and terminals -------------------------------------------------------------------
  // The preview service itself; none without a tunnel transport and a preview manager.
  const std::shared_ptr<PreviewSharing> &previewTunnels() const { return previewTunnels_; }
  // The same service when agents may share previews on this computer, else none.
  const std::shared_ptr<PreviewSharing> &previewSharing() const { return previewSharing_; }
  const std::shared_ptr<HostWorkspace> &workspace() const { return workspace_; }
  // An agent shared a preview: refresh the list, and make a thumbnail when that is offered.
  void previewDidShare(PreviewShareEvent event);
  // A preview ended: the workspace goes when its last preview did (its terminals stay).
  Awaitable<void> previewDidEnd(PreviewOrigin origin);
  // Ends one listed preview and removes its artifact; completes in a task.
  void stopSharing(const std::string &previewId);
  // Ends everything the phones were given: previews, the workspace and its terminals.
  void stopAllSharing();
  void endAllTerminals();
  Awaitable<void> endAllTerminalsAndWait();
  Awaitable<void> refreshTerminalSessionCount();
  ObservableView<std::int64_t> terminalSessionCount() const {
    return ObservableView(terminalSessionCount_);
  }
  // The title of a preview's thumbnail: the preview's title cut so that with " 截图" it stays
  // within 80 characters.
  static std::string thumbnailTitle(const std::string &title);

  // ---- what the host tells it -------------------------------------------------------------------
  // The credentials changed: the workspace seals for the current ones.
  void credentialsChanged();
  // Installs (or removes) the store's password-prompt probe and its trigger.
  Awaitable<void> configureRemoteControlAutoStart();
  // Shares the computer's screen with the phone for the task, when remote control is allowed.
  Awaitable<void> autoStartRemoteControl(std::string taskId);

  // ---- shutdown ---------------------------------------------------------------------------------
  // Ends the upkeep loops and everything shared with the phones (previews and their artifacts,
  // then the workspace with its terminals), then the tool server and the work of its requests;
  // no tools configuration is published from then on.
  Awaitable<void> shutdown();
  // Cancels whatever this object still runs and waits for it; the host's last step.
  Awaitable<void> endTasks();

private:
  HostSharing(Executor executor, Configuration configuration);

  template <typename F> TaskHandle spawn(std::string label, F function) {
    return tasks_.spawn(executor_, std::move(function), std::move(label));
  }

  // Makes the preview service, the workspace and the terminal observer.
  void wire();
  std::shared_ptr<PreviewSharing>
  makePreviewTunnels(std::shared_ptr<PreviewTunnelTransport> transport);
  // Remote control is allowed: not shutting down, a workspace, and a 32-byte pair key (and,
  // when `checkCapability`, the host identity does not rule it out).
  bool remoteControlAllowed(bool checkCapability) const;

  // ---- fixed at construction --------------------------------------------------------------------
  Executor executor_;
  std::shared_ptr<AgentHostState> state_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<TaskContextRegistry> taskContexts_;
  std::shared_ptr<LockedValue<std::optional<AgentToolsConfiguration>>> toolsConfiguration_;
  std::shared_ptr<AttachmentInboxing> inbox_;
  CredentialsProvider credentials_;
  RelayUploader uploader_;
  std::function<Awaitable<void>()> connectorUpkeep_;
  std::shared_ptr<Clock> clock_;
  AgentHostDependencies dependencies_;
  PlatformLogger log_;

  // ---- the shared services ----------------------------------------------------------------------
  std::shared_ptr<PreviewSharing> previewTunnels_;
  std::shared_ptr<PreviewSharing> previewSharing_;
  std::shared_ptr<HostWorkspace> workspace_;
  std::shared_ptr<LocalHookServer> toolServer_;
  // The work of the tool server's requests, which may outlast each request.
  std::shared_ptr<TaskScope> toolWork_ = std::make_shared<TaskScope>();
  std::shared_ptr<ArtifactSharing> artifactService_;
  Observable<std::vector<ActivePreview>> activePreviews_;
  Observable<std::int64_t> terminalSessionCount_{0};
  TaskHandle sharingTask_;
  TaskHandle inboxCleanupTask_;
  // A configuration overtaken by a newer one stops between its two calls to the store.
  std::int64_t remoteControlAutoStartGeneration_ = 0;

  TaskScope tasks_;
};

} // namespace kestro
