/*
 * Runs what a paired phone can reach on this computer: previews, the workspace with its terminals,
 * and the local HTTP server that answers agents' tool requests. Wiring builds the preview manager
 * first, because the workspace is carried by its previews; the tool server comes later and hands
 * shared previews back here. The preview manager is the authority on what is live, and the
 * observable list is a copy that refreshSharing() renews from an upkeep loop and after previews
 * are shared or end. Callbacks given to these services hold the host weakly and post to its
 * executor before changing its state. Teardown goes the other way: loops, previews, workspace,
 * then the server and its tools configuration.
 */
#include "agent_core/host/HostSharing.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <filesystem>

#include "platform/Console.hpp"
#include "platform/FileSystemAccess.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

// The text an agent's task tool gets when this build has no tool API to answer it.
constexpr std::string_view toolAPIUnavailable = "本机工具接口尚未启用";

// Stands in when the dependencies have no tool API factory, so the server can still listen. Its
// handler answers 503 to whatever it is given, while the error responder keeps the status and
// message passed to it.
ToolAPIRoutes unavailableToolAPI() {
  ToolAPIRoutes routes;
  routes.handler = [](LocalHookServer::Request) -> Awaitable<LocalHookServer::Reply> {
    co_return LocalHookServer::Response::text(503, toolAPIUnavailable);
  };
  routes.errorResponder = [](int status, const std::string &message) {
    return LocalHookServer::Response::text(status, message);
  };
  return routes;
}

// Uses the overload that reports through an error code, so a missing path gives false instead of
// an exception. A regular file with mode 0755 passes; one with mode 0644 fails, and so does a
// directory, whatever its permission bits.
bool isExecutableFile(const std::string &path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::is_regular_file(status) &&
         (status.permissions() & std::filesystem::perms::owner_exec) !=
             std::filesystem::perms::none;
}

} // namespace

// Construction takes two steps because wire() calls weak_from_this(), which yields an empty
// pointer until a shared_ptr owns the object. Done in the constructor, the terminal observer would
// hold a dead reference and its counts would be dropped.
std::shared_ptr<HostSharing> HostSharing::make(Executor executor, Configuration configuration) {
  std::shared_ptr<HostSharing> sharing(
      new HostSharing(std::move(executor), std::move(configuration)));
  sharing->wire();
  return sharing;
}

HostSharing::HostSharing(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), state_(std::move(configuration.state)),
      store_(std::move(configuration.store)), taskContexts_(std::move(configuration.taskContexts)),
      toolsConfiguration_(std::move(configuration.toolsConfiguration)),
      inbox_(std::move(configuration.inbox)), credentials_(std::move(configuration.credentials)),
      uploader_(std::move(configuration.uploader)),
      connectorUpkeep_(std::move(configuration.connectorUpkeep)),
      clock_(std::move(configuration.clock)), dependencies_(std::move(configuration.dependencies)),
      log_(PlatformLogger::agent("model")) {}

// The order matters: both the offered preview service and the workspace are given previewTunnels_.
// Without a transport or a preview manager there is no workspace either, and the methods below
// treat a null workspace_ as a feature that is off.
void HostSharing::wire() {
  if (dependencies_.previewTunnelTransport) {
    if (auto transport = dependencies_.previewTunnelTransport()) {
      previewTunnels_ = makePreviewTunnels(std::move(transport));
    }
  }
  const auto &capabilities = dependencies_.host.capabilities;
  // Absent capabilities count as full support. On a host that declares no preview support,
  // previewSharing_ stays null, so agents are offered no previews, yet previewTunnels_ still
  // exists to carry the workspace.
  if (!capabilities || capabilities->supportsPreviews()) {
    previewSharing_ = previewTunnels_;
  }
  if (previewTunnels_ && dependencies_.workspace) {
    WorkspaceSettings settings;
    settings.previews = previewTunnels_;
    settings.screen = !capabilities || capabilities->supportsRemoteControl();
    settings.home = dependencies_.home;
    settings.platform = dependencies_.host.platform;
    settings.terminals = dependencies_.terminalFactory;
    settings.clock = clock_;
    workspace_ = dependencies_.workspace(std::move(settings));
  }
  if (!workspace_) {
    return;
  }
  // No credentials yet: remote-control requests can be opened by nobody.
  workspace_->updateSealing(std::nullopt, std::nullopt);
  if (auto terminals = workspace_->terminals()) {
    std::weak_ptr<HostSharing> weak = weak_from_this();
    Executor main = executor_;
    // The terminals keep this observer, and this object owns the workspace they belong to, so a
    // strong capture would form a cycle and neither would be freed.
    auto observer = [weak, main](std::int64_t count) {
      boost::asio::post(main, [weak, count] {
        if (auto sharing = weak.lock()) {
          sharing->terminalSessionCount_.set(count);
        }
      });
    };
    spawn("terminal observer", [terminals, observer]() -> Awaitable<void> {
      co_await terminals->setObserver(observer);
    });
  }
}

// Passes the current pairing on to the workspace. With no credentials both values go out empty,
// which withdraws the earlier key; credentials may also carry an agent id without a key.
void HostSharing::credentialsChanged() {
  if (!workspace_) {
    return;
  }
  const auto &current = state_->credentials.get();
  std::optional<std::string> agentId;
  std::optional<PairKey> key;
  if (current) {
    agentId = current->agentId;
    key = current->key();
  }
  workspace_->updateSealing(std::move(agentId), std::move(key));
}

// Looks for the command-line tool beside the running program: /opt/app/bin/daemon gives
// /opt/app/bin/kestro. When the program's own path is unknown, the bare name is returned.
std::string HostSharing::embeddedCLIPath() {
  const auto program = System::runningProgramPath();
  if (!program) {
    return "kestro";
  }
  return (std::filesystem::path(*program).parent_path() / "kestro").string();
}

// Makes the server at once and starts it in a task. A set toolServer_ makes a repeated call return
// early, and nothing is launched once shutdown has begun.
void HostSharing::launchToolServer() {
  if (toolServer_ || state_->isShuttingDown.get()) {
    return;
  }
  // Made before the tool API settings, which carry it. previewDidShare() also needs it to store
  // thumbnails; without a factory it stays null and thumbnails are skipped.
  if (dependencies_.artifactService) {
    ArtifactServiceSettings artifacts;
    artifacts.store = store_;
    artifacts.uploader = uploader_;
    artifactService_ = dependencies_.artifactService(std::move(artifacts));
  }

  std::weak_ptr<HostSharing> weak = weak_from_this();
  Executor main = executor_;
  ToolAPISettings api;
  api.registry = taskContexts_;
  api.store = store_;
  api.artifacts = artifactService_;
  // Looked up at each call through the weak pointer. The server owns the handler and this object
  // owns the server, so a strong capture here would keep all of them alive.
  api.previews = [weak]() -> std::shared_ptr<PreviewSharing> {
    auto host = weak.lock();
    return host ? host->previewSharing_ : nullptr;
  };
  api.isPaired = [weak] {
    auto host = weak.lock();
    return host && host->state_->isPaired();
  };
  // The event is moved into a posted job, so previewDidShare() runs from the host's executor and
  // not inside the tool API's call.
  api.previewShared = [weak, main](PreviewShareEvent event) {
    boost::asio::post(main, [weak, event = std::move(event)] {
      if (auto host = weak.lock()) {
        host->previewDidShare(event);
      }
    });
  };
  api.resolveWait = toolAPIResolveWait;
  // The tool API shares this object with shutdown(), which shuts it down after the server.
  api.work = toolWork_;
  ToolAPIRoutes routes =
      dependencies_.toolAPI ? dependencies_.toolAPI(std::move(api)) : unavailableToolAPI();

  // No port file and no secret: agents learn the address only from the tools configuration
  // their connector gives them, and the tool API checks each request's task token.
  LocalHookServer::Options options;
  options.supportDirectory = LocalHookServer::defaultSupportDirectory();
  options.maxBodyBytes = toolServerMaxBodyBytes;
  options.errorResponder = std::move(routes.errorResponder);
  options.vouchesFor = std::move(routes.vouchesFor);
  options.clock = clock_;
  // Kept at once, before it listens, so that a second call finds it.
  toolServer_ =
      std::make_shared<LocalHookServer>(executor_, std::move(options), std::move(routes.handler));

  auto server = toolServer_;
  auto configuration = toolsConfiguration_;
  auto cliPath = dependencies_.toolsCLIPath;
  PlatformLogger log = log_;
  spawn("tool server start", [weak, server, configuration, cliPath, log]() -> Awaitable<void> {
    // Shutdown may have taken the server back before this task first ran.
    if (auto host = weak.lock(); !host || host->toolServer_ != server) {
      co_return;
    }
    std::uint16_t port = 0;
    try {
      port = server->start();
    } catch (const std::exception &failure) {
      log.error(LogMessage() << "本机工具服务器起不来：" << logPublic(failure.what()));
      co_return;
    }
    const std::string path = cliPath ? *cliPath : embeddedCLIPath();
    AgentToolsConfiguration tools;
    tools.cliPath = path;
    tools.toolsURL = "http://127.0.0.1:" + std::to_string(port);
    configuration->set(tools);
    log.info(LogMessage() << "本机工具服务器已监听 127.0.0.1:" << logPublic(port));
    // This check affects the log alone: the configuration has already been set, with the same
    // path.
    if (!isExecutableFile(path)) {
      log.info(LogMessage() << "app 里没有嵌入 kestro CLI，手机任务不会注入 agent 工具");
    }
  });
}

// Calling this again cancels the running loop and starts a new one, so two loops don't refresh
// side by side. The first refresh comes at once, before any sleep.
void HostSharing::startSharingMaintenance() {
  if (sharingTask_) {
    sharingTask_.cancel();
  }
  std::weak_ptr<HostSharing> weak = weak_from_this();
  auto clock = clock_;
  sharingTask_ = spawn("sharing upkeep", [weak, clock]() -> Awaitable<void> {
    const Duration interval = sharingRefreshInterval;
    for (;;) {
      // The strong reference ends with this block, before the sleep, so a waiting loop does not
      // keep the host alive between refreshes.
      if (auto host = weak.lock()) {
        co_await host->refreshSharing();
      }
      // A cancelled sleep ends the loop.
      co_await clock->sleepFor(interval);
    }
  });
}

// Runs the connector upkeep, drops expired artifacts and renews the preview list. Shutdown can
// begin while this is suspended, so the flag is read again after each wait; otherwise a late
// result could refill the list that shutdown() has just cleared.
Awaitable<void> HostSharing::refreshSharing() {
  auto self = shared_from_this();
  if (state_->isShuttingDown.get()) {
    co_return;
  }
  if (connectorUpkeep_) {
    co_await connectorUpkeep_();
    if (state_->isShuttingDown.get()) {
      co_return;
    }
  }
  store_->pruneExpiredArtifacts();
  if (auto previews = previewSharing_) {
    std::vector<ActivePreview> live = co_await previews->active();
    if (state_->isShuttingDown.get()) {
      co_return;
    }
    // Latest expiry first, with ties kept in the manager's order. Expiries of 10:00, 12:00 and
    // 10:00 become 12:00 followed by the two 10:00 entries as they came.
    std::stable_sort(live.begin(), live.end(), [](const ActivePreview &a, const ActivePreview &b) {
      return a.expiresAt > b.expiresAt;
    });
    activePreviews_.set(std::move(live));
  } else if (!activePreviews_.get().empty()) {
    activePreviews_.set({});
  }
}

// Cleans once at the start and then after every interval; a repeated call replaces the loop.
// Without an inbox there is nothing to do.
void HostSharing::startInboxCleanup() {
  if (!inbox_) {
    return;
  }
  if (inboxCleanupTask_) {
    inboxCleanupTask_.cancel();
  }
  auto inbox = inbox_;
  auto clock = clock_;
  // The clean-up walks the file system, so it runs on the pool; the loop does not look at the
  // host, and shutdown cancels it.
  inboxCleanupTask_ = spawn("inbox clean-up", [inbox, clock]() -> Awaitable<void> {
    const Duration interval = inboxCleanupInterval;
    for (;;) {
      // The job holds its own reference, so the inbox outlives a clean-up still running on the
      // pool.
      auto job = [inbox] { inbox->cleanUp(); };
      co_await runBlocking(std::move(job));
      co_await clock->sleepFor(interval);
    }
  });
}

// ---- previews and terminals ---------------------------------------------------------------------
//
// What the host does with previews and phone terminals: it makes the preview manager, reacts
// when a preview is shared or ends, ends what was shared with the phones, and counts terminals.

namespace {

constexpr std::string_view thumbnailSuffix = " 截图";

} // namespace

// Returns null without a manager factory, and wire() then leaves previews and workspace off.
// Settings not assigned here keep their defaults, such as at most five active previews.
std::shared_ptr<PreviewSharing>
HostSharing::makePreviewTunnels(std::shared_ptr<PreviewTunnelTransport> transport) {
  if (!dependencies_.previewManager) {
    return nullptr;
  }
  PreviewManagerSettings settings;
  settings.credentials = credentials_;
  settings.transport = std::move(transport);
  settings.clock = clock_;
  // When the manager ends a preview: its artifact goes, then the list is refreshed; and the
  // workspace goes when that was its last preview.
  auto store = store_;
  std::weak_ptr<HostSharing> weak = weak_from_this();
  Executor main = executor_;
  settings.onEnded = [store, weak, main](std::string taskId, std::string previewId,
                                         PreviewOrigin origin) {
    boost::asio::post(main, [store, weak, taskId = std::move(taskId),
                             previewId = std::move(previewId), origin = std::move(origin)] {
      // A preview's artifact carries the preview's id, so that id finds it. The store is captured
      // strongly and used before the host is looked up, so the artifact is removed even if the
      // host is gone.
      store->removeArtifact(taskId, previewId);
      if (auto host = weak.lock()) {
        // The refresh and the workspace check are separate tasks, so a slow connector upkeep does
        // not delay the teardown of an idle workspace.
        host->spawn("preview ended refresh",
                    [host]() -> Awaitable<void> { co_await host->refreshSharing(); });
        host->spawn("preview ended",
                    [host, origin]() -> Awaitable<void> { co_await host->previewDidEnd(origin); });
      }
    });
  };
  return dependencies_.previewManager(std::move(settings));
}

// Shortens the title so that the suffix still fits the artifact limit. Room is counted in
// characters, not bytes: the suffix is 3 characters but 7 bytes in UTF-8, so a title at the full
// limit loses its last 3 characters.
std::string HostSharing::thumbnailTitle(const std::string &title) {
  const std::size_t room = Artifact::maxTitleLength - text::characterCount(thumbnailSuffix);
  return text::prefix(title, room) + std::string(thumbnailSuffix);
}

// Refreshes the list and, where possible, adds a picture of the preview to the task. The two tasks
// are independent, and a failed capture or upload is only logged, so the preview itself stays
// shared.
void HostSharing::previewDidShare(PreviewShareEvent event) {
  if (state_->isShuttingDown.get()) {
    return;
  }
  auto self = shared_from_this();
  spawn("preview shared refresh", [self]() -> Awaitable<void> { co_await self->refreshSharing(); });
  if (!artifactService_ || !dependencies_.previewThumbnail) {
    return;
  }
  auto artifacts = artifactService_;
  auto capture = dependencies_.previewThumbnail;
  PlatformLogger log = log_;
  spawn("preview thumbnail",
        [artifacts, capture, log, event = std::move(event)]() -> Awaitable<void> {
          try {
            Bytes image = co_await capture(event.origin);
            const std::string title = thumbnailTitle(event.artifact.title);
            co_await artifacts->shareImageData(event.taskId, std::move(image), title);
          } catch (...) {
            log.info(LogMessage() << "预览缩略图失败："
                                  << logPrivate(describeForLog(std::current_exception())));
          }
        });
}

// Other previews need nothing more here. For a workspace preview, stopIfIdle() decides, because
// another one may still be live.
Awaitable<void> HostSharing::previewDidEnd(PreviewOrigin origin) {
  auto self = shared_from_this();
  if (!HostWorkspace::isWorkspacePreview(origin)) {
    co_return;
  }
  if (auto workspace = workspace_) {
    co_await workspace->stopIfIdle();
  }
}

// Takes the preview off the list at once and ends it in a task. An id that is not listed is
// ignored.
void HostSharing::stopSharing(const std::string &previewId) {
  const std::vector<ActivePreview> listed = activePreviews_.get();
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const ActivePreview &each) {
    return each.previewId == previewId;
  });
  if (found == listed.end()) {
    return;
  }
  // Copied because the task outlives this call, while the iterator points into a local list.
  const ActivePreview entry = *found;
  std::vector<ActivePreview> remaining = listed;
  std::erase_if(remaining, [&](const ActivePreview &each) { return each.previewId == previewId; });
  activePreviews_.set(std::move(remaining));

  const bool workspacePreview = HostWorkspace::isWorkspacePreview(entry.origin);
  auto tunnels = previewTunnels_;
  auto workspace = workspace_;
  auto store = store_;
  auto self = shared_from_this();
  spawn("stop preview",
        [self, tunnels, workspace, store, entry, workspacePreview]() -> Awaitable<void> {
          // The preview ends before stopIfIdle() is asked, since a live workspace preview would
          // keep the workspace up. The closing refresh then sets the list from the manager, so a
          // preview it still reports as active reappears.
          if (tunnels) {
            co_await tunnels->stop(entry.previewId);
          }
          store->removeArtifact(entry.taskId, entry.previewId);
          if (workspacePreview && workspace) {
            co_await workspace->stopIfIdle();
          }
          co_await self->refreshSharing();
        });
}

// Ends everything shared now but leaves sharing usable. Previews are stopped one at a time because
// stopAll() would also refuse new shares from then on, which is kept for shutdown().
void HostSharing::stopAllSharing() {
  auto tunnels = previewTunnels_;
  auto workspace = workspace_;
  auto store = store_;
  activePreviews_.set({});
  if (workspace) {
    // Disarmed directly, not in a task, so remote control ends without waiting for terminals or
    // previews.
    workspace->setArmed(false);
  }
  // The terminals end on their own; the previews end one by one, and then the workspace goes.
  // The two do not wait for each other.
  if (workspace) {
    spawn("end terminals",
          [workspace]() -> Awaitable<void> { co_await workspace->endTerminals(); });
  }
  if (tunnels) {
    spawn("stop all previews", [tunnels, workspace, store]() -> Awaitable<void> {
      // Asks the manager and not activePreviews_, which was just cleared and stays empty on a host
      // without preview support even while a workspace preview is live.
      std::vector<ActivePreview> live = co_await tunnels->active();
      for (const auto &preview : live) {
        co_await tunnels->stop(preview.previewId);
        store->removeArtifact(preview.taskId, preview.previewId);
      }
      // Nothing is missed by doing this inside the tunnels branch: wire() makes a workspace only
      // when there are tunnels.
      if (workspace) {
        co_await workspace->stop();
      }
    });
  }
}

void HostSharing::endAllTerminals() {
  if (auto workspace = workspace_) {
    spawn("end terminals",
          [workspace]() -> Awaitable<void> { co_await workspace->endTerminals(); });
  }
}

// Unlike endAllTerminals(), this returns after the terminals have ended and the count has been
// read afresh, so the caller need not wait for the observer's posted update.
Awaitable<void> HostSharing::endAllTerminalsAndWait() {
  auto self = shared_from_this();
  if (auto workspace = workspace_) {
    co_await workspace->endTerminals();
  }
  co_await refreshTerminalSessionCount();
}

// No workspace, or one without terminals, counts as zero.
Awaitable<void> HostSharing::refreshTerminalSessionCount() {
  auto self = shared_from_this();
  std::shared_ptr<TerminalSessionCounting> terminals;
  if (workspace_) {
    terminals = workspace_->terminals();
  }
  if (terminals) {
    const std::int64_t count = co_await terminals->liveCount();
    terminalSessionCount_.set(count);
  } else {
    terminalSessionCount_.set(0);
  }
}

// ---- shutdown -----------------------------------------------------------------------------------

Awaitable<void> HostSharing::shutdown() {
  auto self = shared_from_this();
  // The handle is emptied as it is taken, so a repeated shutdown finds nothing to cancel. The
  // loops go first so that no new upkeep round starts during the teardown.
  if (auto task = std::exchange(sharingTask_, TaskHandle())) {
    task.cancel();
  }
  if (auto task = std::exchange(inboxCleanupTask_, TaskHandle())) {
    task.cancel();
  }
  // Previews and their artifacts first, then the workspace with its terminals.
  if (auto tunnels = previewTunnels_) {
    // The list is read before stopAll(), because ended previews are no longer reported and their
    // task and preview ids are needed to remove the artifacts.
    std::vector<ActivePreview> live = co_await tunnels->active();
    co_await tunnels->stopAll();
    for (const auto &preview : live) {
      store_->removeArtifact(preview.taskId, preview.previewId);
    }
    activePreviews_.set({});
  }
  if (auto workspace = workspace_) {
    co_await workspace->stop();
  }
  // Clearing toolServer_ before the wait is what a start task that has not run yet checks for; it
  // then leaves without opening a port.
  if (auto server = std::exchange(toolServer_, nullptr)) {
    co_await server->shutdown();
  }
  co_await toolWork_->shutdown();
  // Withdrawn last, so the address of a closed server is not handed to later agent runs.
  toolsConfiguration_->set(std::nullopt);
}

Awaitable<void> HostSharing::endTasks() { co_await tasks_.shutdown(); }

// ---- remote control for a task at a password prompt ---------------------------------------------
//
// Remote control started by the host itself: when a task waits for input while a password
// prompt on this computer waits to be filled, the task store calls the trigger installed here,
// which shares the computer's screen with the phone for that task.

bool HostSharing::remoteControlAllowed(bool checkCapability) const {
  if (state_->isShuttingDown.get() || !workspace_) {
    return false;
  }
  const auto &capabilities = dependencies_.host.capabilities;
  // A caller can skip the capability test, but the shutdown, workspace and key tests hold for
  // both. Absent capabilities count as support, as in wire().
  if (checkCapability && capabilities && !capabilities->supportsRemoteControl()) {
    return false;
  }
  const auto credentials = state_->credentials.get();
  // Credentials alone are not enough: remote-control requests are opened with the pair key, so
  // without one the phone could not use the shared screen.
  return credentials && credentials->key().has_value();
}

// Installs or removes the store's probe and trigger to match the current state, so it has to run
// again when pairing or shutdown changes the answer. The generation lets a newer call win: if call
// 2 finishes while call 1 is between its two steps, call 1 finds 2 where it took 1 and leaves the
// newer result alone.
Awaitable<void> HostSharing::configureRemoteControlAutoStart() {
  auto self = shared_from_this();
  const std::int64_t generation = ++remoteControlAutoStartGeneration_;
  if (remoteControlAllowed(true)) {
    // On: the trigger before the probe, so the store never answers "password prompt" without
    // being able to act on it.
    std::weak_ptr<HostSharing> weak = weak_from_this();
    Executor main = executor_;
    // The store keeps this callback, so it holds the host weakly. Posting lets the store's call
    // return before any sharing begins.
    store_->setRemoteControlTrigger([weak, main](const std::string &taskId) {
      boost::asio::post(main, [weak, taskId] {
        if (auto host = weak.lock()) {
          host->spawn("remote control auto start", [host, taskId]() -> Awaitable<void> {
            co_await host->autoStartRemoteControl(taskId);
          });
        }
      });
    });
    if (remoteControlAutoStartGeneration_ != generation) {
      co_return;
    }
    store_->setRemoteControlProbe(dependencies_.secureInputWaiting);
  } else {
    // Off: the probe before the trigger.
    store_->setRemoteControlProbe(nullptr);
    if (remoteControlAutoStartGeneration_ != generation) {
      co_return;
    }
    store_->setRemoteControlTrigger(nullptr);
  }
}

Awaitable<void> HostSharing::autoStartRemoteControl(std::string taskId) {
  auto self = shared_from_this();
  // Checked again because pairing or shutdown may have changed since the trigger was installed.
  // The capability test is left out, as the trigger is installed only after it has passed.
  if (!remoteControlAllowed(false)) {
    co_return;
  }
  auto workspace = workspace_;
  Artifact artifact;
  try {
    std::optional<std::string> title{std::string(remoteControlTitle)};
    artifact = co_await workspace->start(taskId, std::move(title));
  } catch (...) {
    log_.error(LogMessage() << "自动开启远程操作失败："
                            << logPrivate(describeForLog(std::current_exception())));
    co_return;
  }
  // Reached only when the workspace started; a failure above leaves the task without a new
  // artifact. The refresh follows so that the new preview is listed without waiting for the next
  // upkeep round.
  store_->addArtifact(taskId, std::move(artifact), std::nullopt);
  co_await refreshSharing();
}

} // namespace kestro
