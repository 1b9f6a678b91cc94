#pragma once

// A preview service that shares nothing and answers each preview with an artifact of its own
// ("p-1", "p-2", …) on the port asked for; stops and lists do nothing.

#include <optional>
#include <string>
#include <vector>

#include "agent_core/services/PreviewSharing.hpp"

namespace kestro::testing {

class ProgramPreviews : public PreviewSharing {
public:
  Awaitable<Artifact> share(std::string, PreviewOrigin origin,
                            std::optional<std::string> title) override {
    Artifact artifact;
    artifact.id = "p-" + std::to_string(++count_);
    artifact.kind = ArtifactKind::preview;
    artifact.title = title.value_or("Preview");
    artifact.createdAt = "2024-05-01T09:30:00Z";
    artifact.port = origin.port;
    co_return artifact;
  }
  Awaitable<void> stop(std::string) override { co_return; }
  Awaitable<std::vector<ActivePreview>> active() override {
    co_return std::vector<ActivePreview>{};
  }
  Awaitable<void> stopAll() override { co_return; }

private:
  int count_ = 0;
};

} // namespace kestro::testing
