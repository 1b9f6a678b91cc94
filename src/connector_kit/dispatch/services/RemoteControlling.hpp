#pragma once

// The phone's session on this computer's files and terminals, started and ended on command.
// Optional: without it remote-control commands are refused. Awaited on the main context.

#include "async/Async.hpp"
#include "protocol/records/Artifact.hpp"

namespace kestro {

class RemoteControlling {
public:
  virtual ~RemoteControlling() = default;
  // Starts the phone's session on this computer; the artifact that describes it. Throws.
  virtual Awaitable<Artifact> startSession() = 0;
  // Ends the session if one runs. Never throws.
  virtual Awaitable<void> stopSession() = 0;
};

} // namespace kestro
