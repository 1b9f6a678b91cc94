#pragma once

// The services of the host that other parts of the system provide: the preview service, the
// workspace channel with its terminals, the artifact service, the task tools' request handling
// and the attachment inbox. The host drives each through the small interface here and makes it
// through a factory in its dependencies (AgentHostDependencies.hpp); a factory left empty
// switches the feature off, so the host never pretends to offer a service it does not have.
//
// Every interface is used on the main context, like the host itself, unless it says otherwise.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/relay/RelayCredentials.hpp"
#include "agent_core/workspace/PseudoTerminal.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/dispatch/DispatcherServices.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/net/PreviewTunnelTransport.hpp"
#include "protocol/AgentInfo.hpp"
#include "protocol/Artifact.hpp"
#include "protocol/PairKey.hpp"
#include "protocol/RelayBodies.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

class TaskStore;
class TaskContextRegistry;

// The host's current relay credentials, read on the main context; none once the host is gone.
using CredentialsProvider = std::function<Awaitable<std::optional<RelayCredentials>>()>;

// ---- previews -----------------------------------------------------------------------------

class PreviewFrameSink;
class PreviewTunnelHandler;

// What a preview serves: a local port, a static folder, a command that starts a dev server, or
// a handler inside this process named by its key (the workspace channel is one).
struct PreviewOrigin {
  enum class Kind { port, directory, command, inProcess };
  // Makes the handler of one tunnel connection of an in-process origin; any thread.
  using HandlerFactory =
      std::function<std::shared_ptr<PreviewTunnelHandler>(std::shared_ptr<PreviewFrameSink>)>;

  Kind kind = Kind::port;
  // `port` and `command`.
  std::optional<std::int64_t> port{};
  // `directory`: the folder's path.
  std::optional<std::string> directory{};
  // `command`: the command line, the folder it runs in and the path handed to the launcher.
  std::optional<std::string> command{};
  // `inProcess`: the target's identity and the maker of its handlers.
  std::string key{};
  std::optional<std::string> cwd{};
  std::optional<std::string> path{};
  HandlerFactory makeHandler{};

  static PreviewOrigin forPort(std::int64_t port) {
    PreviewOrigin origin;
    origin.port = port;
    return origin;
  }
  static PreviewOrigin forDirectory(std::string directory) {
    PreviewOrigin origin;
    origin.kind = Kind::directory;
    origin.directory = std::move(directory);
    return origin;
  }
  static PreviewOrigin forCommand(std::string command, std::string cwd, std::int64_t port,
                                  std::optional<std::string> path = std::nullopt) {
    PreviewOrigin origin;
    origin.kind = Kind::command;
    origin.command = std::move(command);
    origin.cwd = std::move(cwd);
    origin.port = port;
    origin.path = std::move(path);
    return origin;
  }
  static PreviewOrigin inProcess(std::string key, HandlerFactory makeHandler = {}) {
    PreviewOrigin origin;
    origin.kind = Kind::inProcess;
    origin.key = std::move(key);
    origin.makeHandler = std::move(makeHandler);
    return origin;
  }
  // Same case and the same payload of that case; an in-process origin by its key alone.
  friend bool operator==(const PreviewOrigin &a, const PreviewOrigin &b) {
    if (a.kind != b.kind) {
      return false;
    }
    switch (a.kind) {
    case Kind::port:
      return a.port == b.port;
    case Kind::directory:
      return a.directory == b.directory;
    case Kind::command:
      return a.command == b.command && a.cwd == b.cwd && a.port == b.port && a.path == b.path;
    case Kind::inProcess:
      return a.key == b.key;
    }
    return false;
  }
};

// One live preview.
struct ActivePreview {
  std::string previewId{};
  std::string taskId{};
  std::string title{};
  PreviewOrigin origin{};
  WallTime expiresAt{};
  bool connected = false;

  bool operator==(const ActivePreview &) const = default;
};

// A preview an agent shared through the task tools.
struct PreviewShareEvent {
  std::string taskId{};
  Artifact artifact{};
  PreviewOrigin origin{};
};

class PreviewSharing {
public:
  virtual ~PreviewSharing() = default;
  // Shares the origin as a preview of the task; its artifact. Throws.
  virtual Awaitable<Artifact> share(std::string taskId, PreviewOrigin origin,
                                    std::optional<std::string> title) = 0;
  // Ends one preview. Never throws.
  virtual Awaitable<void> stop(std::string previewId) = 0;
  // The previews whose expiry lies ahead. Never throws.
  virtual Awaitable<std::vector<ActivePreview>> active() = 0;
  // Refuses new shares from now on and ends every preview. Never throws.
  virtual Awaitable<void> stopAll() = 0;
};

// What the host gives the preview manager it makes.
struct PreviewManagerSettings {
  // Seconds each call of the relay's preview API may take.
  double apiTimeout = 15;
  // The host's current relay credentials; none once the host is gone.
  std::function<Awaitable<std::optional<RelayCredentials>>()> credentials;
  std::shared_ptr<PreviewTunnelTransport> transport;
  struct DevServers {
    std::optional<std::string> shellPath{};
    double startupTimeout = 60;
    double terminationGrace = 5;
    double pollInterval = 0.25;
  } devServers{};
  std::size_t maxActive = 5;
  struct Tunnel {
    double pingInterval = 30;
    double initialBackoff = 1;
    double maxBackoff = 60;
  } tunnel{};
  double connectWaitTimeout = 5;
  // Called with the task id, the preview id and the origin when the manager ends a preview.
  std::function<void(std::string taskId, std::string previewId, PreviewOrigin origin)> onEnded;
  std::shared_ptr<Clock> clock;
};

// ---- workspace channel and terminals ------------------------------------------------------

// The phone's terminals on this computer, as far as the host counts them.
class TerminalSessionCounting {
public:
  virtual ~TerminalSessionCounting() = default;
  virtual Awaitable<std::int64_t> liveCount() = 0;
  // Stores the observer and calls it at once with the current count, then whenever the count
  // changes.
  virtual Awaitable<void> setObserver(std::function<void(std::int64_t)> observer) = 0;
};

// The phone's channel to this computer's files, terminals and screen, carried by a preview.
class HostWorkspace {
public:
  // The key of the in-process preview that carries the channel.
  static constexpr std::string_view originKey = "workspace";
  static bool isWorkspacePreview(const PreviewOrigin &origin) {
    return origin.kind == PreviewOrigin::Kind::inProcess && origin.key == originKey;
  }

  virtual ~HostWorkspace() = default;
  // Arms remote control for a while (true) or disarms it at once (false); any thread.
  virtual void setArmed(bool armed) = 0;
  // Replaces the agent id and pair key remote-control requests are opened with; any thread.
  virtual void updateSealing(std::optional<std::string> agentId, std::optional<PairKey> key) = 0;
  // Shares the workspace as a preview of the task (reusing its live one); its artifact. Throws.
  virtual Awaitable<Artifact> start(std::string taskId, std::optional<std::string> title) = 0;
  // Ends every terminal session.
  virtual Awaitable<void> endTerminals() = 0;
  // Tears the workspace down without ending its terminals when no workspace preview is live.
  virtual Awaitable<void> stopIfIdle() = 0;
  // Disarms and tears the workspace down with its terminals. Never throws.
  virtual Awaitable<void> stop() = 0;
  // None when the workspace has no terminals.
  virtual std::shared_ptr<TerminalSessionCounting> terminals() = 0;
  // The dispatcher's way to start and end the phone's session; may be none.
  virtual std::shared_ptr<RemoteControlling> remoteControl() = 0;
};

// What the host gives the workspace it makes.
struct WorkspaceSettings {
  std::shared_ptr<PreviewSharing> previews;
  // Whether the screen is offered for remote control.
  bool screen = false;
  std::string home;
  AgentPlatform platform{AgentPlatformCase::linux};
  // Starts the phone's terminals; empty: the workspace offers none.
  PseudoTerminalFactory terminals{};
};

// ---- artifacts ----------------------------------------------------------------------------

// Uploads plaintext bytes as the artifact with the id; the relay's answer. Throws.
using RelayUploader = std::function<Awaitable<ArtifactUploadResponse>(std::string id, Bytes data,
                                                                      std::string contentType)>;

class ArtifactSharing {
public:
  virtual ~ArtifactSharing() = default;
  // Stores image data as an image artifact of the task, uploads it and returns it. Throws.
  virtual Awaitable<Artifact> shareImageData(std::string taskId, Bytes data, std::string title) = 0;
};

struct ArtifactServiceSettings {
  std::shared_ptr<TaskStore> store;
  RelayUploader uploader;
};

// ---- the task tools' request handling -----------------------------------------------------

struct ToolAPISettings {
  std::shared_ptr<TaskContextRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<ArtifactSharing> artifacts;
  // The preview service offered to agents; none when the host is gone or offers none.
  std::function<std::shared_ptr<PreviewSharing>()> previews;
  std::function<bool()> isPaired;
  std::function<void(PreviewShareEvent)> previewShared;
  // Seconds a request with a token not known yet waits for it before it is refused.
  double resolveWait = 5;
};

// How the tool server answers: its request handler and the response to a malformed request.
struct ToolAPIRoutes {
  LocalHookServer::Handler handler;
  LocalHookServer::ErrorResponder errorResponder;
};

// ---- attachment inbox -----------------------------------------------------------------------

// The files the phone attaches to prompts.
class AttachmentInboxing : public AttachmentReceiving {
public:
  // Deletes the entries last modified more than seven days ago. Blocks; any thread.
  virtual void cleanUp() = 0;
};

// ---- system-permission dialogs --------------------------------------------------------------

// One operating-system permission dialog on screen.
struct SystemPermissionCapture {
  // Identifies the dialog: the same dialog seen again has the same id.
  std::string id{};
  std::string detectedAt{};
  std::string dialogText{};
  // A PNG picture of the dialog.
  std::optional<Bytes> png{};
};

} // namespace kestro
