#pragma once

// The host's answer to the dispatcher's connector restarts: a restart of the phone's
// `restartConnector` command runs the host's restart control; the host is held weakly.

#include <memory>

#include "connector_kit/dispatch/services/ConnectorRestarting.hpp"

namespace kestro {

struct WeakHostRef;

class HostConnectorRestarter : public ConnectorRestarting {
public:
  explicit HostConnectorRestarter(std::shared_ptr<WeakHostRef> host) : host_(std::move(host)) {}
  // Unavailable once the host is gone; otherwise the host's restart and its refusals.
  Awaitable<void> restartConnector(ConnectorRef ref) override;
  // Whether a control of `ref` runs; false once the host is gone.
  Awaitable<bool> isControllingConnector(ConnectorRef ref) override;

private:
  std::shared_ptr<WeakHostRef> host_;
};

} // namespace kestro
