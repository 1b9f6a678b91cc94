#pragma once

// The phone's way to this computer's files and terminals. The service listens nowhere itself:
// starting remote control shares it as an in-process preview, whose tunnel connections each get
// a WorkspaceTunnelHandler over the route table; stopping ends those previews and drops every
// permission. It owns the sealing, the arm, the route table and, when the platform has one, the
// screen server (this system has none). `start`, `stop`, `stopIfIdle` and `stopSession` run one
// at a time, in arrival order.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/remote_control/RemoteControlSealing.hpp"
#include "agent_core/remote_control/WorkspaceArm.hpp"
#include "agent_core/remote_control/WorkspaceScreen.hpp"
#include "agent_core/services/HostWorkspace.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "agent_core/services/TerminalSessionCounting.hpp"
#include "agent_core/workspace/WorkspaceEndpoints.hpp"
#include "agent_core/workspace/WorkspaceSettings.hpp"
#include "agent_core/workspace/files/WorkspaceFileAccess.hpp"
#include "agent_core/workspace/files/WorkspaceGitMarking.hpp"
#include "agent_core/workspace/files/WorkspaceUploading.hpp"
#include "agent_core/workspace/terminals/TerminalSessionManaging.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "util/Error.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class WorkspaceService : public HostWorkspace,
                         public RemoteControlling,
                         public std::enable_shared_from_this<WorkspaceService> {
public:
  static constexpr std::string_view noPairingMessage =
      "远程操作需要端到端加密的配对，请在电脑上重新配对手机";
  // A live preview of the task is handed out again only while it has longer than this left.
  static constexpr std::chrono::seconds reuseMargin{600};

  class Failure : public Error {
  public:
    explicit Failure(const std::string &message)
        : Error("workspace channel refused: " + message, message) {}
  };

  using ScreenMaker = std::function<std::shared_ptr<WorkspaceScreen>(
      std::shared_ptr<RemoteControlSealing>, std::shared_ptr<WorkspaceArm>)>;

  // The roles the route table reaches; each may be none (its paths then answer 501).
  struct Roles {
    std::shared_ptr<WorkspaceFileAccess> files;
    std::shared_ptr<WorkspaceUploading> uploads;
    std::shared_ptr<WorkspaceGitMarking> git;
    std::shared_ptr<TerminalSessionManaging> terminals;
  };

  struct Parts {
    Executor executor;
    // Required.
    std::shared_ptr<Clock> clock;
    std::shared_ptr<PreviewSharing> previews;
    ScreenMaker makeScreen;
    Roles roles;
    std::string home;
    AgentPlatform platform{AgentPlatformCase::linux};
    std::function<bool()> screenCaptureAuthorized;
  };

  static std::shared_ptr<WorkspaceService> create(Parts parts);
  // As the host builds it: the screen flag decides whether a screen server is made.
  static std::shared_ptr<WorkspaceService>
  fromSettings(Executor executor, WorkspaceSettings settings, Roles roles = {});

  static bool defaultScreenCaptureAuthorized() { return false; }

  // The status record of "/status" and "/arm".
  static WorkspaceStatus makeStatus(const WorkspaceArm &arm, const WorkspaceScreen *screen,
                                    bool hasTerminal, const std::string &home,
                                    const AgentPlatform &platform);

  const std::shared_ptr<RemoteControlSealing> &sealing() const { return sealing_; }
  const std::shared_ptr<WorkspaceArm> &arm() const { return arm_; }
  const std::shared_ptr<WorkspaceEndpoints> &endpoints() const { return endpoints_; }
  WorkspaceStatus currentStatus() const;

  // ---- HostWorkspace ----
  void setArmed(bool armed) override;
  void updateSealing(std::optional<std::string> agentId, std::optional<PairKey> key) override;
  Awaitable<Artifact> start(std::string taskId, std::optional<std::string> title) override;
  Awaitable<void> endTerminals() override;
  Awaitable<void> stopIfIdle() override;
  Awaitable<void> stop() override;
  std::shared_ptr<TerminalSessionCounting> terminals() override;
  std::shared_ptr<RemoteControlling> remoteControl() override;

  // ---- RemoteControlling ----
  Awaitable<Artifact> startSession() override;
  Awaitable<void> stopSession() override;

private:
  explicit WorkspaceService(Parts parts);

  Awaitable<void> acquire();
  void release();
  Awaitable<std::optional<Artifact>> reusableArtifact(const std::string &taskId);
  Awaitable<std::vector<std::string>> liveWorkspacePreviewIds();
  Awaitable<void> tearDown(bool endTerminals);
  Awaitable<Artifact> startHeld(std::string taskId, std::optional<std::string> title);

  Executor executor_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RemoteControlSealing> sealing_;
  std::shared_ptr<WorkspaceArm> arm_;
  std::shared_ptr<TerminalSessionManaging> terminals_;
  std::shared_ptr<PreviewSharing> previews_;
  std::shared_ptr<WorkspaceScreen> screen_;
  std::shared_ptr<WorkspaceUploading> uploads_;
  std::shared_ptr<WorkspaceEndpoints> endpoints_;
  std::function<bool()> screenCaptureAuthorized_;
  std::string home_;
  AgentPlatform platform_;
  std::optional<std::string> sharedPreviewId_;
  std::map<std::string, Artifact> sharedArtifacts_;
  bool busy_ = false;
  std::deque<OneShot<void>> waiters_;
  PlatformLogger log_;
};

} // namespace kestro
