#pragma once

// A session connector (Pi, Hermes) for host tests: serves a fake task connector of its kind,
// keeps what the host made it with, and counts its stops (telling `onStop` of each, when set).

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "connector_kit/roles/HostSessionConnector.hpp"
#include "connector_kit/roles/SessionConnectorSettings.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro::testing {

class FakeHostSessionConnector : public HostSessionConnector {
public:
  explicit FakeHostSessionConnector(ConnectorKind kind, SessionConnectorSettings given = {})
      : task(std::make_shared<FakeTaskConnector>(kind)), settings(std::move(given)) {}

  std::shared_ptr<TaskConnector> connector() override { return task; }
  Awaitable<void> stop() override {
    ++stops;
    if (onStop) {
      onStop();
    }
    co_return;
  }

  std::shared_ptr<FakeTaskConnector> task;
  SessionConnectorSettings settings;
  std::atomic<int> stops = 0;
  std::function<void()> onStop;
};

} // namespace kestro::testing
