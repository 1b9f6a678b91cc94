#pragma once

// The role a Pi or Hermes connector plays for the host's supervision, below both sides: the
// family's folder of src/connectors fills it, the host calls it, and neither includes the other.

#include <memory>
#include <utility>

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

// The role over a connector that has no work between runs, whose `void stop()` ends the runs in
// progress at once.
template <typename Connector>
class ImmediateStopSessionConnector final : public HostSessionConnector {
public:
  explicit ImmediateStopSessionConnector(std::shared_ptr<Connector> connector)
      : connector_(std::move(connector)) {}
  std::shared_ptr<TaskConnector> connector() override { return connector_; }
  Awaitable<void> stop() override {
    connector_->stop();
    co_return;
  }

private:
  std::shared_ptr<Connector> connector_;
};

} // namespace kestro
