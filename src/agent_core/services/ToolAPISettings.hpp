#pragma once

// What the host gives the request handling of the task tools' server it makes, and how that
// handling answers.

#include <functional>
#include <memory>

#include "agent_core/services/ArtifactSharing.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/LocalHookServer.hpp"

namespace kestro {

class TaskStore;
class TaskContextRegistry;

struct ToolAPISettings {
  std::shared_ptr<TaskContextRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<ArtifactSharing> artifacts;
  // The preview service offered to agents; none when the host is gone or offers none.
  std::function<std::shared_ptr<PreviewSharing>()> previews;
  std::function<bool()> isPaired;
  std::function<void(PreviewShareEvent)> previewShared;
  // How long a request with a token not known yet waits for it before it is refused.
  Duration resolveWait = std::chrono::seconds(5);
  // Where a request's work runs: it may outlast the request (a late upload still reaches its
  // task), not the owner of this scope, whose shutdown cancels it.
  std::shared_ptr<TaskScope> work;
};

// How the tool server answers: its request handler, the response to a malformed request, and
// which request heads come from callers it serves (their connections keep their place when the
// connections run out; absent: every whole head).
struct ToolAPIRoutes {
  LocalHookServer::Handler handler;
  LocalHookServer::ErrorResponder errorResponder;
  std::function<bool(const LocalHookServer::Request &head)> vouchesFor;
};

} // namespace kestro
