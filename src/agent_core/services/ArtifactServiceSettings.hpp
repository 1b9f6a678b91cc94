#pragma once

// What the host gives the artifact service it makes.

#include <memory>

#include "agent_core/services/RelayUploader.hpp"

namespace kestro {

class TaskStore;

struct ArtifactServiceSettings {
  std::shared_ptr<TaskStore> store;
  RelayUploader uploader;
};

} // namespace kestro
