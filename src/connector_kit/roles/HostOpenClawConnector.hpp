#pragma once

// The role the OpenClaw gateway connector plays for the host's supervision, below both sides: the
// family's folder of src/connectors fills it, the host calls it, and neither includes the other.

#include <memory>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"

namespace kestro {

// The OpenClaw gateway connector as the supervisor sees it.
class HostOpenClawConnector {
public:
  virtual ~HostOpenClawConnector() = default;
  virtual Awaitable<void> reannounceHealth() = 0;
  // Starts the link to the gateway, unless it runs.
  virtual Awaitable<void> start() = 0;
  // Ends the link and its pending work; the connector can be started again.
  virtual Awaitable<void> stop() = 0;
  // The connector the dispatcher takes for phone commands of kind openclaw.
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  // Its transcript reader, registered with the dispatcher once; none: the phone reads nothing.
  virtual std::shared_ptr<MessageReader> reader() { return nullptr; }
};

} // namespace kestro
