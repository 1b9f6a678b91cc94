#pragma once

// A Codex connector for host tests: keeps what the host made it with, serves a fake task
// connector, counts its starts, stops, hand-offs and registrations (telling `onStart` and
// `onStop` of each, when set), reports itself ready on start when `reportsReady`, and refuses a
// hand-off while `busy`.

#include <functional>
#include <memory>
#include <utility>

#include "connector_kit/roles/HostCodexConnector.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro::testing {

class FakeHostCodexConnector : public HostCodexConnector {
public:
  explicit FakeHostCodexConnector(CodexConnectorSettings given = {})
      : settings(std::move(given)) {}

  CodexConnectorSettings settings;
  std::shared_ptr<FakeTaskConnector> task =
      std::make_shared<FakeTaskConnector>(ConnectorKind::codex);
  bool reportsReady = false;
  bool busy = false;
  int starts = 0;
  int stops = 0;
  int handoffs = 0;
  int registrations = 0;
  std::function<void()> onStart;
  std::function<void()> onStop;

  std::shared_ptr<TaskConnector> connector() override {
    ++registrations;
    return task;
  }
  Awaitable<void> start() override {
    ++starts;
    if (onStart) {
      onStart();
    }
    if (reportsReady && settings.statusObserver) {
      settings.statusObserver({CodexServerStatus::Phase::ready, "app-server：就绪"});
    }
    co_return;
  }
  Awaitable<void> stop() override {
    ++stops;
    if (onStop) {
      onStop();
    }
    co_return;
  }
  Awaitable<bool> prepareForDesktopHandoff() override {
    ++handoffs;
    co_return !busy;
  }
};

} // namespace kestro::testing
