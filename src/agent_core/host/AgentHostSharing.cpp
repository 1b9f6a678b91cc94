// The host's local services that need no relay: the loopback server of the task tools, the
// upkeep loops of what is shared with the phones and of the attachment inbox, and the ACP hub.

#include "agent_core/host/AgentHost.hpp"

#include <algorithm>
#include <filesystem>

#include "agent_core/services/ArtifactUpload.hpp"
#include "platform/Console.hpp"
#include "platform/FileSystemAccess.hpp"

namespace kestro {
namespace {

// The text an agent's task tool gets when this build has no tool API to answer it.
constexpr std::string_view toolAPIUnavailable = "本机工具接口尚未启用";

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

bool isExecutableFile(const std::string &path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::is_regular_file(status) &&
         (status.permissions() & std::filesystem::perms::owner_exec) !=
             std::filesystem::perms::none;
}

} // namespace

RelayUploader AgentHost::relayUploader(CredentialsProvider credentials) const {
  ArtifactUpload::APIFactory api = dependencies_.api;
  if (!api) {
    api = AgentHostDependencies::defaultAPI;
  }
  return ArtifactUpload::relayUploader(std::move(credentials), std::move(api));
}

std::string AgentHost::embeddedCLIPath() {
  const auto program = System::runningProgramPath();
  if (!program) {
    return "kestro";
  }
  return (std::filesystem::path(*program).parent_path() / "kestro").string();
}

void AgentHost::startToolServer() {
  if (toolServer_ || isShuttingDown_.get()) {
    return;
  }
  if (dependencies_.artifactService) {
    ArtifactServiceSettings artifacts;
    artifacts.store = store_;
    artifacts.uploader = relayUploader(credentialsProvider(weakRef_));
    artifactService_ = dependencies_.artifactService(std::move(artifacts));
  }

  std::weak_ptr<AgentHost> weak = weak_from_this();
  Executor main = executor_;
  ToolAPISettings api;
  api.registry = taskContexts_;
  api.store = store_;
  api.artifacts = artifactService_;
  api.previews = [weak]() -> std::shared_ptr<PreviewSharing> {
    auto host = weak.lock();
    return host ? host->previewSharing_ : nullptr;
  };
  api.isPaired = [weak] {
    auto host = weak.lock();
    return host && host->isPaired();
  };
  api.previewShared = [weak, main](PreviewShareEvent event) {
    boost::asio::post(main, [weak, event = std::move(event)] {
      if (auto host = weak.lock()) {
        host->previewDidShare(event);
      }
    });
  };
  api.resolveWait = toolAPIResolveWait;
  api.work = toolWork_;
  ToolAPIRoutes routes =
      dependencies_.toolAPI ? dependencies_.toolAPI(std::move(api)) : unavailableToolAPI();

  // No port file and no secret: agents learn the address only from the tools configuration
  // their connector gives them, and the tool API checks each request's task token.
  LocalHookServer::Options options;
  options.supportDirectory = LocalHookServer::defaultSupportDirectory();
  options.maxBodyBytes = toolServerMaxBodyBytes;
  options.errorResponder = std::move(routes.errorResponder);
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
    if (!isExecutableFile(path)) {
      log.info(LogMessage() << "app 里没有嵌入 kestro CLI，手机任务不会注入 agent 工具");
    }
  });
}

void AgentHost::startSharingMaintenance() {
  if (sharingTask_) {
    sharingTask_.cancel();
  }
  std::weak_ptr<AgentHost> weak = weak_from_this();
  auto clock = clock_;
  sharingTask_ = spawn("sharing upkeep", [weak, clock]() -> Awaitable<void> {
    const Duration interval = secondsDuration(sharingRefreshIntervalSeconds);
    for (;;) {
      if (auto host = weak.lock()) {
        co_await host->refreshSharing();
      }
      // A cancelled sleep ends the loop.
      co_await clock->sleepFor(interval);
    }
  });
}

Awaitable<void> AgentHost::refreshSharing() {
  auto self = shared_from_this();
  if (isShuttingDown_.get()) {
    co_return;
  }
  // The Codex connector follows a desktop bridge that appeared, changed or went away.
  co_await reconcileCodexDesktopBridge();
  if (isShuttingDown_.get()) {
    co_return;
  }
  // A Codex home change still waiting for a command that was under way at a turn's end.
  co_await moveCodexToNewHomeIfIdle();
  if (isShuttingDown_.get()) {
    co_return;
  }
  store_->pruneExpiredArtifacts();
  if (auto previews = previewSharing_) {
    std::vector<ActivePreview> live = co_await previews->active();
    if (isShuttingDown_.get()) {
      co_return;
    }
    std::stable_sort(live.begin(), live.end(), [](const ActivePreview &a, const ActivePreview &b) {
      return a.expiresAt > b.expiresAt;
    });
    activePreviews_.set(std::move(live));
  } else if (!activePreviews_.get().empty()) {
    activePreviews_.set({});
  }
}

void AgentHost::startInboxCleanup() {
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
    const Duration interval = secondsDuration(inboxCleanupIntervalSeconds);
    for (;;) {
      auto job = [inbox] { inbox->cleanUp(); };
      co_await runBlocking(std::move(job));
      co_await clock->sleepFor(interval);
    }
  });
}

} // namespace kestro
