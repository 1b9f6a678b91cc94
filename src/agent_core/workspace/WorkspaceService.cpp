#include "agent_core/workspace/WorkspaceService.hpp"

#include <algorithm>

#include "agent_core/remote_control/RemoteControlServer.hpp"
#include "agent_core/workspace/WorkspaceTunnelHandler.hpp"
#include "agent_core/workspace/terminals/TerminalSessions.hpp"
#include "platform/PlatformPath.hpp"
#include "protocol/workspace/WorkspacePath.hpp"

namespace kestro {

namespace {

// Releases the service's lock however the holder leaves.
struct Release {
  std::function<void()> release;
  ~Release() { release(); }
};

} // namespace

std::shared_ptr<WorkspaceService> WorkspaceService::create(Parts parts) {
  auto files = parts.roles.files;
  auto git = parts.roles.git;
  auto service = std::shared_ptr<WorkspaceService>(new WorkspaceService(std::move(parts)));
  // The route table lives as long as the service; it asks the service for the status.
  WorkspaceEndpoints::Parts routes;
  routes.sealing = service->sealing_;
  routes.arm = service->arm_;
  routes.files = std::move(files);
  routes.uploads = service->uploads_;
  routes.git = std::move(git);
  routes.executor = std::make_shared<WorkspaceBlockingExecutor>(service->clock_);
  routes.terminals = service->terminals_;
  auto arm = service->arm_;
  auto screen = service->screen_;
  const bool hasTerminal = service->terminals_ != nullptr;
  auto home = service->home_;
  auto platform = service->platform_;
  routes.status = [arm, screen, hasTerminal, home, platform] {
    return makeStatus(*arm, screen.get(), hasTerminal, home, platform);
  };
  service->endpoints_ = std::make_shared<WorkspaceEndpoints>(std::move(routes));
  return service;
}

std::shared_ptr<WorkspaceService>
WorkspaceService::fromSettings(Executor executor, WorkspaceSettings settings, Roles roles) {
  Parts parts;
  parts.executor = std::move(executor);
  parts.clock = Clock::required(std::move(settings.clock), "WorkspaceService");
  parts.previews = std::move(settings.previews);
  if (settings.screen) {
    auto probe = std::function<bool()>(defaultScreenCaptureAuthorized);
    parts.makeScreen = [probe](std::shared_ptr<RemoteControlSealing> sealing,
                               std::shared_ptr<WorkspaceArm> arm) {
      return std::make_shared<RemoteControlServer>(std::make_shared<ScreenStreamEncoder>(),
                                                   std::move(sealing), std::move(arm), probe);
    };
  }
  // The host's pseudo-terminals, when it has them, give the workspace its terminal sessions.
  if (!roles.terminals && settings.terminals) {
    TerminalSessions::Dependencies terminals;
    terminals.factory = std::move(settings.terminals);
    terminals.clock = parts.clock;
    terminals.executor = parts.executor;
    roles.terminals = TerminalSessions::make(std::move(terminals));
  }
  parts.roles = std::move(roles);
  parts.home = PlatformPath::canonical(settings.home);
  parts.platform = std::move(settings.platform);
  parts.screenCaptureAuthorized = defaultScreenCaptureAuthorized;
  return create(std::move(parts));
}

WorkspaceService::WorkspaceService(Parts parts)
    : executor_(std::move(parts.executor)),
      clock_(Clock::required(std::move(parts.clock), "WorkspaceService")),
      sealing_(std::make_shared<RemoteControlSealing>(clock_)),
      arm_(std::make_shared<WorkspaceArm>(clock_)), terminals_(std::move(parts.roles.terminals)),
      previews_(std::move(parts.previews)), uploads_(parts.roles.uploads),
      screenCaptureAuthorized_(parts.screenCaptureAuthorized
                                   ? std::move(parts.screenCaptureAuthorized)
                                   : std::function<bool()>(defaultScreenCaptureAuthorized)),
      home_(std::move(parts.home)), platform_(std::move(parts.platform)),
      log_(PlatformLogger::agent("workspace")) {
  if (parts.makeScreen) {
    screen_ = parts.makeScreen(sealing_, arm_);
  }
}

WorkspaceStatus WorkspaceService::makeStatus(const WorkspaceArm &arm, const WorkspaceScreen *screen,
                                             bool hasTerminal, const std::string &home,
                                             const AgentPlatform &platform) {
  WorkspaceStatus status;
  const auto state = arm.state();
  status.armed = state.armed;
  if (state.armed && state.until) {
    status.armedUntil =
        std::chrono::duration_cast<std::chrono::milliseconds>(state.until->time_since_epoch())
            .count();
  }
  std::vector<std::string> features{std::string(WorkspaceFeature::files)};
  if (hasTerminal) {
    features.emplace_back(WorkspaceFeature::terminal);
  }
  if (screen) {
    features.emplace_back(WorkspaceFeature::screen);
    features.emplace_back(WorkspaceFeature::pointer);
  }
  status.features = std::move(features);
  status.home = home;
  status.platform = platform.rawValue();
  if (screen) {
    const auto screenStatus = screen->currentStatus();
    status.accessibility = screenStatus.accessibility;
    status.screenCapture = screenStatus.screenCapture;
    status.secureInput = screenStatus.secureInput;
    status.streaming = screenStatus.streaming;
    status.frontmost = screenStatus.frontmost;
    std::vector<WorkspaceStatus::Display> displays;
    for (const auto &display : screenStatus.displays) {
      displays.push_back({display.id, display.x, display.y, display.width, display.height});
    }
    status.displays = std::move(displays);
  }
  return status;
}

WorkspaceStatus WorkspaceService::currentStatus() const {
  return makeStatus(*arm_, screen_.get(), terminals_ != nullptr, home_, platform_);
}

void WorkspaceService::setArmed(bool armed) { arm_->set(armed); }

void WorkspaceService::updateSealing(std::optional<std::string> agentId,
                                     std::optional<PairKey> key) {
  sealing_->update(std::move(agentId), std::move(key));
}

std::shared_ptr<TerminalSessionCounting> WorkspaceService::terminals() { return terminals_; }

std::shared_ptr<RemoteControlling> WorkspaceService::remoteControl() { return shared_from_this(); }

Awaitable<void> WorkspaceService::acquire() {
  auto self = shared_from_this();
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  OneShot<void> turn;
  waiters_.push_back(turn);
  try {
    co_await turn.value();
  } catch (...) {
    // A waiter that gave up leaves the queue; if the lock was already handed to it, it passes
    // the lock on.
    auto found = std::find_if(waiters_.begin(), waiters_.end(),
                              [&](const OneShot<void> &each) { return each == turn; });
    if (found != waiters_.end()) {
      waiters_.erase(found);
    } else {
      release();
    }
    throw;
  }
}

void WorkspaceService::release() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next.resume();
}

Awaitable<std::vector<std::string>> WorkspaceService::liveWorkspacePreviewIds() {
  auto previews = previews_;
  auto active = co_await previews->active();
  std::vector<std::string> ids;
  for (const auto &preview : active) {
    if (isWorkspacePreview(preview.origin)) {
      ids.push_back(preview.previewId);
    }
  }
  co_return ids;
}

Awaitable<std::optional<Artifact>> WorkspaceService::reusableArtifact(const std::string &taskId) {
  auto self = shared_from_this();
  auto previews = previews_;
  auto active = co_await previews->active();
  std::vector<ActivePreview> workspace;
  for (auto &preview : active) {
    if (isWorkspacePreview(preview.origin)) {
      workspace.push_back(std::move(preview));
    }
  }
  std::erase_if(sharedArtifacts_, [&](const auto &entry) {
    return std::none_of(workspace.begin(), workspace.end(),
                        [&](const ActivePreview &each) { return each.previewId == entry.first; });
  });
  const auto threshold = clock_->wallNow() + reuseMargin;
  for (const auto &preview : workspace) {
    if (preview.taskId == taskId && preview.expiresAt > threshold) {
      if (auto found = sharedArtifacts_.find(preview.previewId); found != sharedArtifacts_.end()) {
        co_return found->second;
      }
      co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

Awaitable<Artifact> WorkspaceService::start(std::string taskId, std::optional<std::string> title) {
  auto self = shared_from_this();
  co_await acquire();
  Release guard{[self] { self->release(); }};
  co_return co_await startHeld(std::move(taskId), std::move(title));
}

Awaitable<Artifact> WorkspaceService::startHeld(std::string taskId,
                                                std::optional<std::string> title) {
  auto self = shared_from_this();
  if (!sealing_->isAvailable()) {
    throw Failure(std::string(noPairingMessage));
  }
  auto screen = screen_;
  if (screen && screenCaptureAuthorized_() && !screen->currentPort()) {
    try {
      co_await screen->start();
    } catch (...) {
      log_.error(LogMessage() << "起不了屏幕服务："
                              << logPublic(describeForLog(std::current_exception())));
    }
  }
  if (auto reused = co_await reusableArtifact(taskId)) {
    sharedPreviewId_ = reused->id;
    co_return *reused;
  }
  auto routes = std::static_pointer_cast<const WorkspaceRouting>(endpoints_);
  auto executor = executor_;
  auto clock = clock_;
  WorkspaceTunnelHandler::ScreenPort screenPort = [screen]() -> std::optional<std::uint16_t> {
    return screen ? screen->currentPort() : std::nullopt;
  };
  auto makeHandler =
      [executor, clock, routes, screenPort](
          std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
    return WorkspaceTunnelHandler::create(executor, clock, std::move(sink), routes, screenPort);
  };
  auto origin = PreviewOrigin::inProcess(std::string(originKey), std::move(makeHandler));
  auto previews = previews_;
  Artifact artifact;
  std::exception_ptr failure;
  try {
    artifact = co_await previews->share(taskId, std::move(origin), std::move(title));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (screen) {
      auto live = co_await liveWorkspacePreviewIds();
      if (live.empty()) {
        co_await screen->stop();
      }
    }
    std::rethrow_exception(failure);
  }
  artifact.remoteControl = true;
  sharedPreviewId_ = artifact.id;
  sharedArtifacts_[artifact.id] = artifact;
  co_return artifact;
}

Awaitable<void> WorkspaceService::tearDown(bool endTerminals) {
  auto self = shared_from_this();
  auto ids = co_await liveWorkspacePreviewIds();
  if (sharedPreviewId_ && std::find(ids.begin(), ids.end(), *sharedPreviewId_) == ids.end()) {
    ids.push_back(*sharedPreviewId_);
  }
  auto previews = previews_;
  for (const auto &id : ids) {
    co_await previews->stop(id);
  }
  sharedPreviewId_.reset();
  sharedArtifacts_.clear();
  arm_->set(false);
  if (endTerminals && terminals_) {
    auto terminals = terminals_;
    co_await terminals->endAll();
  }
  if (uploads_) {
    uploads_->cancelAllInBackground();
  }
  if (auto screen = screen_) {
    co_await screen->stop();
  }
}

Awaitable<void> WorkspaceService::stop() {
  auto self = shared_from_this();
  // Disarmed at once, even while another operation holds the lock.
  arm_->set(false);
  co_await acquire();
  Release guard{[self] { self->release(); }};
  co_await tearDown(true);
}

Awaitable<void> WorkspaceService::stopIfIdle() {
  auto self = shared_from_this();
  co_await acquire();
  Release guard{[self] { self->release(); }};
  auto live = co_await liveWorkspacePreviewIds();
  if (live.empty()) {
    co_await tearDown(false);
  }
}

Awaitable<void> WorkspaceService::endTerminals() {
  if (auto terminals = terminals_) {
    co_await terminals->endAll();
  }
}

Awaitable<Artifact> WorkspaceService::startSession() {
  auto self = shared_from_this();
  std::string taskId;
  std::optional<std::string> title;
  co_return co_await start(std::move(taskId), std::move(title));
}

Awaitable<void> WorkspaceService::stopSession() {
  auto self = shared_from_this();
  co_await stop();
}

} // namespace kestro
