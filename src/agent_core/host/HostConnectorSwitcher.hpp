#pragma once

// The host's answer to the dispatcher's connector switches: the phone's `setConnectorEnabled`
// runs the supervisor's one connector switch, as the console's does; the host is held weakly.

#include <memory>

#include "connector_kit/dispatch/services/ConnectorSwitching.hpp"

namespace kestro {

struct WeakHostRef;

class HostConnectorSwitcher : public ConnectorSwitching {
public:
  explicit HostConnectorSwitcher(std::shared_ptr<WeakHostRef> host) : host_(std::move(host)) {}
  // Unavailable once the host is gone; otherwise the supervisor's switch and its failure.
  Awaitable<ConnectorSwitchOutcome> switchConnector(ConnectorRef ref, bool enabled) override;

private:
  std::shared_ptr<WeakHostRef> host_;
};

} // namespace kestro
