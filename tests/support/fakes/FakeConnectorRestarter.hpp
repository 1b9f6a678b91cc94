#pragma once

// The host's connector restarter for dispatcher tests: records restarts, answers with a scripted
// failure, can hold a restart or a control query at a gate, and says whether it is controlling a
// connector.

#include <exception>
#include <memory>
#include <set>
#include <vector>

#include "connector_kit/dispatch/services/ConnectorRestarting.hpp"
#include "support/TestGate.hpp"

namespace kestro::testing {

class FakeConnectorRestarter : public ConnectorRestarting {
public:
  std::vector<ConnectorRef> restarted;
  std::exception_ptr failure;
  std::shared_ptr<TestGate> gate;
  std::shared_ptr<TestGate> queryGate;
  std::set<ConnectorRef> controlling;

  Awaitable<void> restartConnector(ConnectorRef ref) override {
    restarted.push_back(ref);
    if (auto held = gate) {
      co_await held->wait();
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  Awaitable<bool> isControllingConnector(ConnectorRef ref) override {
    if (auto held = queryGate) {
      co_await held->wait();
    }
    co_return controlling.contains(ref);
  }
};

// A restarter that keeps the interface's default answer to the control query.
class FakePlainRestarter : public ConnectorRestarting {
public:
  Awaitable<void> restartConnector(ConnectorRef) override { co_return; }
};

} // namespace kestro::testing
