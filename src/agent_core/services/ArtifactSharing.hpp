#pragma once

// The artifact service as the task tools use it: image data shared as an artifact of a task.
// Used on the main context.

#include <string>

#include "async/Async.hpp"
#include "protocol/records/Artifact.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

class ArtifactSharing {
public:
  virtual ~ArtifactSharing() = default;
  // Stores image data as an image artifact of the task, uploads it and returns it. Throws.
  virtual Awaitable<Artifact> shareImageData(std::string taskId, Bytes data, std::string title) = 0;
};

} // namespace kestro
