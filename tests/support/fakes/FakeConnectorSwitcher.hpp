#pragma once

// The host's connector switch for dispatcher tests: refuses connectors the store's registry does
// not list and switches the store's, as the host does, without settings; answers with a scripted
// failure or outcome instead when one is set.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "connector_kit/dispatch/services/ConnectorSwitching.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro::testing {

class FakeConnectorSwitcher : public ConnectorSwitching {
public:
  std::shared_ptr<TaskStore> store;
  std::vector<ConnectorRef> switched;
  std::exception_ptr failure;
  std::optional<ConnectorSwitchOutcome> outcome;

  Awaitable<ConnectorSwitchOutcome> switchConnector(ConnectorRef ref, bool enabled) override {
    switched.push_back(ref);
    if (failure) {
      std::rethrow_exception(failure);
    }
    if (outcome) {
      co_return *outcome;
    }
    const auto &registry = store->connectors();
    if (ref.kind() == ConnectorKind::acp) {
      const auto ids = registry->acpIds();
      if (!ref.id() || std::find(ids.begin(), ids.end(), *ref.id()) == ids.end()) {
        co_return ConnectorSwitchOutcome::unknownConnector;
      }
      store->setAcpConnectorEnabled(*ref.id(), enabled);
      co_return ConnectorSwitchOutcome::switched;
    }
    const auto &kinds = registry->kinds();
    if (std::find(kinds.begin(), kinds.end(), ref.kind()) == kinds.end()) {
      co_return ConnectorSwitchOutcome::unknownConnector;
    }
    store->setConnectorEnabled(ref.kind(), enabled);
    co_return ConnectorSwitchOutcome::switched;
  }
};

} // namespace kestro::testing
