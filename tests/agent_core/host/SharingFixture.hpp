#pragma once

// A host whose preview service and workspace are the test's fakes, made through the same
// factories the daemon fills.

#include <atomic>

#include "agent_core/host/HostFixture.hpp"
#include "support/fakes/FakeHostWorkspace.hpp"
#include "support/fakes/FakePreviewSharing.hpp"

namespace kestro::testing {

class SharingFixture : public HostFixture {
protected:
  // Gives the dependencies the fakes' factories (before `make`).
  void offerPreviewsAndWorkspace() {
    // This computer's identity rules nothing out.
    dependencies.host.capabilities = std::nullopt;
    dependencies.previewTunnelTransport = [] {
      return std::make_shared<UnusedPreviewTunnelTransport>();
    };
    dependencies.previewManager = [previews = previews](PreviewManagerSettings settings) {
      previews->settings = std::move(settings);
      return previews;
    };
    dependencies.workspace = [workspace = workspace](WorkspaceSettings settings) {
      workspace->settings = std::move(settings);
      return workspace;
    };
  }

  static ActivePreview preview(std::string id, std::string taskId, int hour,
                               PreviewOrigin origin = PreviewOrigin{}) {
    ActivePreview made;
    made.previewId = std::move(id);
    made.taskId = std::move(taskId);
    made.title = "Preview";
    made.origin = std::move(origin);
    made.expiresAt = VirtualClock::wallStart() + std::chrono::hours(hour);
    return made;
  }

  static Artifact previewArtifact(std::string id) {
    Artifact artifact;
    artifact.id = std::move(id);
    artifact.kind = ArtifactKind::preview;
    artifact.title = "Preview";
    artifact.createdAt = "2024-05-01T09:30:00Z";
    artifact.url = "https://relay.example/p/" + artifact.id;
    return artifact;
  }

  std::shared_ptr<FakePreviewSharing> previews = std::make_shared<FakePreviewSharing>();
  std::shared_ptr<FakeHostWorkspace> workspace = std::make_shared<FakeHostWorkspace>();
};

} // namespace kestro::testing
