#pragma once

// The role the DeepSeek harness connector plays for the host's supervision, below both sides: the
// family's folder of src/connectors fills it, the host calls it, and neither includes the other.

#include <cstdint>
#include <memory>
#include <optional>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"

namespace kestro {

// The DeepSeek harness connector as the supervisor sees it.
class HostDshConnector {
public:
  virtual ~HostDshConnector() = default;
  // The harness's local web port, none while it reports none.
  virtual Awaitable<std::optional<std::int64_t>> webPort() = 0;
  virtual Awaitable<void> reannounceHealth() = 0;
  // Starts the run loop that reads the harness's sessions, unless it runs.
  virtual Awaitable<void> start() = 0;
  // Ends the run loop and the link to the harness's web service.
  virtual Awaitable<void> stop() = 0;
  // Ends the agent processes the connector started; the run loop keeps running.
  virtual Awaitable<void> stopSubprocesses() = 0;
  // Ends the connector for good: what `stop` and `stopSubprocesses` end, and the connector's own
  // timers and streams; the last call.
  virtual Awaitable<void> shutdown() {
    co_await stop();
    co_await stopSubprocesses();
  }
  // The connector the dispatcher takes for phone commands of kind dsh.
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  // Its transcript reader, registered with the dispatcher once; none: the phone reads nothing.
  virtual std::shared_ptr<MessageReader> reader() { return nullptr; }
};

} // namespace kestro
