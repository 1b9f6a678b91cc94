// Looking for an operating-system permission dialog that holds up an agent, so that the phone
// can be told about it: the store and the dispatcher ask through the inspector installed here,
// one look runs at a time, and a dialog already reported is not photographed and uploaded again.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/RandomId.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

// The inspector: one look through the host `ref` names, nothing once it is gone.
Awaitable<std::optional<SystemPermissionNotice>> inspectThrough(std::shared_ptr<WeakHostRef> ref) {
  auto host = ref->model.lock();
  if (!host) {
    co_return std::nullopt;
  }
  co_return co_await host->inspectSystemPermission();
}

bool sameRelayIdentity(const RelayCredentials &a, const RelayCredentials &b) {
  return a.agentId == b.agentId && a.agentToken == b.agentToken && a.relayURL == b.relayURL;
}

} // namespace

Awaitable<void> AgentHost::configureSystemPermissionInspection() {
  auto self = shared_from_this();
  const std::int64_t generation = ++permissionInspectionGeneration_;
  if (permissionInspection_) {
    permissionInspection_->task.cancel();
    permissionInspection_.reset();
  }
  permissionNotices_.clear();

  SystemPermissionInspector inspector;
  if (!state_->isShuttingDown.get() && state_->credentials.get() &&
      dependencies_.systemPermissionCapture) {
    inspector = [ref = weakRef_] { return inspectThrough(ref); };
  }
  // The store first, then the dispatcher, so that an older configuration never overwrites a
  // newer one in the dispatcher.
  store_->setSystemPermissionInspector(inspector);
  if (permissionInspectionGeneration_ != generation) {
    co_return;
  }
  dispatcher_->setSystemPermissionInspector(inspector);
}

Awaitable<std::optional<SystemPermissionNotice>> AgentHost::inspectSystemPermission() {
  auto self = shared_from_this();
  const std::optional<RelayCredentials> credentials = state_->credentials.get();
  if (state_->isShuttingDown.get() || !credentials || !dependencies_.systemPermissionCapture) {
    co_return std::nullopt;
  }
  // Callers that come while a look runs share its answer.
  if (permissionInspection_ && !permissionInspection_->task.isFinished()) {
    PermissionInspection running = *permissionInspection_;
    co_await running.task.join();
    co_return *running.result;
  }

  const std::int64_t generation = permissionInspectionGeneration_;
  auto result = std::make_shared<std::optional<SystemPermissionNotice>>();
  std::weak_ptr<AgentHost> weak = weak_from_this();
  PermissionInspection inspection;
  inspection.result = result;
  inspection.task =
      spawn("permission inspection", [weak, generation, credentials, result]() -> Awaitable<void> {
        *result = co_await runPermissionInspection(weak, generation, *credentials);
        // The look is over: the next caller starts a new one.
        if (auto host = weak.lock()) {
          if (host->permissionInspectionGeneration_ == generation && host->permissionInspection_ &&
              host->permissionInspection_->result == result) {
            host->permissionInspection_.reset();
          }
        }
      });
  permissionInspection_ = inspection;
  co_await inspection.task.join();
  co_return *result;
}

bool AgentHost::permissionInspectionIsCurrent(std::int64_t generation,
                                              const RelayCredentials &credentials) const {
  const auto current = state_->credentials.get();
  return !state_->isShuttingDown.get() && current && sameRelayIdentity(*current, credentials) &&
         permissionInspectionGeneration_ == generation;
}

Awaitable<std::optional<SystemPermissionNotice>>
AgentHost::runPermissionInspection(std::weak_ptr<AgentHost> weak, std::int64_t generation,
                                   RelayCredentials credentials) {
  // The look itself does not keep the host alive: only what it calls is held.
  AgentHostDependencies::SystemPermissionCaptureService capture;
  AgentHostDependencies::PermissionScreenshotUpload upload;
  std::shared_ptr<Clock> clock;
  if (auto host = weak.lock()) {
    capture = host->dependencies_.systemPermissionCapture;
    upload = host->dependencies_.permissionScreenshotUpload;
    clock = host->clock_;
  }
  if (!capture) {
    co_return std::nullopt;
  }

  const std::optional<SystemPermissionCapture> found = co_await capture();
  if (!found) {
    co_return std::nullopt;
  }
  {
    auto host = weak.lock();
    if (!host || !host->permissionInspectionIsCurrent(generation, credentials)) {
      co_return std::nullopt;
    }
    const SteadyTime now = clock->now();
    const Duration lifetime = permissionNoticeLifetime;
    std::erase_if(host->permissionNotices_,
                  [&](const auto &entry) { return now - entry.second.at >= lifetime; });
    const auto known = host->permissionNotices_.find(found->id);
    if (known != host->permissionNotices_.end() &&
        (known->second.notice.screenshot || !found->png)) {
      co_return known->second.notice;
    }
  }

  SystemPermissionNotice notice;
  notice.id = found->id;
  notice.detectedAt = found->detectedAt;
  notice.dialogText = text::prefix(found->dialogText, permissionDialogTextLimit);
  if (found->png && !found->png->empty() && found->png->size() <= permissionScreenshotLimit) {
    const std::string artifactId = RandomId::base64url(16);
    try {
      ArtifactUploadResponse answer = co_await upload(credentials, artifactId, *found->png, clock);
      Artifact screenshot;
      screenshot.id = artifactId;
      screenshot.kind = ArtifactKind::image;
      screenshot.title = std::string(permissionScreenshotTitle);
      screenshot.createdAt = found->detectedAt;
      screenshot.contentType = "image/png";
      screenshot.size = answer.size;
      screenshot.expiresAt = answer.expiresAt;
      notice.screenshot = std::move(screenshot);
    } catch (...) {
      if (isCancellation(std::current_exception())) {
        throw;
      }
      // The notice goes without a picture; a later look at the same dialog tries again.
    }
  }

  auto host = weak.lock();
  if (!host || !host->permissionInspectionIsCurrent(generation, credentials)) {
    co_return std::nullopt;
  }
  auto &notices = host->permissionNotices_;
  if (notices.size() >= maxPermissionNotices) {
    const auto oldest =
        std::min_element(notices.begin(), notices.end(),
                         [](const auto &a, const auto &b) { return a.second.at < b.second.at; });
    notices.erase(oldest);
  }
  notices[notice.id] = RememberedNotice{notice, clock->now()};
  co_return notice;
}

} // namespace kestro
