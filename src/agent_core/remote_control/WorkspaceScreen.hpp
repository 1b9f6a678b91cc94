#pragma once

// A screen server as the workspace service holds it: started when remote control starts,
// stopped when it ends, its loopback port handed to the tunnel handler for the requests the
// route table does not serve, and its status merged into the workspace status.

#include <cstdint>
#include <optional>

#include "agent_core/remote_control/RemoteControlServerStatus.hpp"
#include "async/Async.hpp"

namespace kestro {

class WorkspaceScreen {
public:
  virtual ~WorkspaceScreen() = default;
  // Starts serving; the loopback port. Throws.
  virtual Awaitable<std::uint16_t> start() = 0;
  virtual Awaitable<void> stop() = 0;
  // The port while serving.
  virtual std::optional<std::uint16_t> currentPort() const = 0;
  virtual RemoteControlServerStatus currentStatus() const = 0;
};

} // namespace kestro
