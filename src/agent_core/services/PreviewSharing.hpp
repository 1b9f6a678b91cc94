#pragma once

// The preview service as the host, the workspace and the task tools use it: sharing an origin as
// a preview of a task, ending previews and listing the live ones. Used on the main context.

#include <optional>
#include <string>
#include <vector>

#include "agent_core/services/PreviewOrigin.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "protocol/records/Artifact.hpp"

namespace kestro {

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

} // namespace kestro
