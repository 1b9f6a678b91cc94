#pragma once

// A preview service for tests: answers the previews the test lists (optionally held at a gate),
// records stops, and keeps the settings the host made it with. It shares only when told how
// (`sharing`): each share is then the artifact "<prefix><n>", recorded and, unless told not to,
// listed as live. Also a tunnel transport that is never asked to connect, for hosts that need one
// to make their preview service.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/services/PreviewManagerSettings.hpp"
#include "agent_core/services/PreviewOrigin.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "async/Clock.hpp"
#include "support/TestGate.hpp"
#include "util/Error.hpp"

namespace kestro::testing {

// How a FakePreviewSharing shares.
struct FakePreviewShares {
  std::string idPrefix = "p-";
  // The title of a share that names none.
  std::string untitled = "Preview";
  std::optional<std::string> createdAt = "2024-05-01T09:30:00Z";
  // The artifact's address is this followed by its id; none without it.
  std::optional<std::string> urlBase;
  // Each share joins `live`.
  bool listed = true;
  // Listed previews expire an hour after this clock's now, and show as connected.
  std::shared_ptr<Clock> clock;
};

class FakePreviewSharing : public PreviewSharing {
public:
  using Sharing = FakePreviewShares;

  std::vector<ActivePreview> live;
  std::vector<std::string> stopped;
  int activeCalls = 0;
  int stopAllCalls = 0;
  // When set, `active` waits here before it answers.
  std::shared_ptr<TestGate> activeGate;
  PreviewManagerSettings settings;
  // Without it `share` throws, as a service that shares nothing.
  std::optional<Sharing> sharing;
  // When set, `share` throws it.
  std::exception_ptr failure;
  int shares = 0;
  // The origins shared, in order.
  std::vector<PreviewOrigin> shared;

  Awaitable<Artifact> share(std::string taskId, PreviewOrigin origin,
                            std::optional<std::string> title) override {
    if (failure) {
      std::rethrow_exception(failure);
    }
    if (!sharing) {
      throw Error("the fake preview service shares nothing");
    }
    shared.push_back(origin);
    Artifact artifact;
    artifact.id = sharing->idPrefix + std::to_string(++shares);
    artifact.kind = ArtifactKind::preview;
    artifact.title = title.value_or(sharing->untitled);
    if (sharing->createdAt) {
      artifact.createdAt = *sharing->createdAt;
    }
    if (sharing->urlBase) {
      artifact.url = *sharing->urlBase + artifact.id;
    }
    artifact.port = origin.port;
    if (sharing->listed) {
      ActivePreview active;
      active.previewId = artifact.id;
      active.taskId = std::move(taskId);
      active.title = artifact.title;
      active.origin = std::move(origin);
      if (sharing->clock) {
        active.expiresAt = sharing->clock->wallNow() + std::chrono::hours(1);
        active.connected = true;
      }
      live.push_back(std::move(active));
    }
    co_return artifact;
  }
  Awaitable<void> stop(std::string previewId) override {
    stopped.push_back(previewId);
    std::erase_if(live, [&](const ActivePreview &each) { return each.previewId == previewId; });
    co_return;
  }
  Awaitable<std::vector<ActivePreview>> active() override {
    ++activeCalls;
    if (activeGate) {
      co_await activeGate->wait();
    }
    co_return live;
  }
  Awaitable<void> stopAll() override {
    ++stopAllCalls;
    live.clear();
    co_return;
  }
};

class UnusedPreviewTunnelTransport : public PreviewTunnelTransport {
public:
  boost::asio::awaitable<std::shared_ptr<PreviewTunnelConnection>>
  connect(std::string, WebSocketHeaders) override {
    throw Error("the test's tunnel transport connects nowhere");
  }
};

} // namespace kestro::testing
