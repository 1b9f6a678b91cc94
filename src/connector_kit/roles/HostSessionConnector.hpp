#pragma once

// The role a Pi or Hermes connector plays for the host's supervision, below both sides: the
// family's folder of src/connectors fills it, the host calls it, and neither includes the other.

#include <memory>

#include "async/Async.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"

namespace kestro {

// The Pi or Hermes connector as the supervisor sees it.
class HostSessionConnector {
public:
  virtual ~HostSessionConnector() = default;
  // The connector the dispatcher takes for phone commands of its kind.
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  // Ends every run in progress.
  virtual Awaitable<void> stop() = 0;
};

} // namespace kestro
